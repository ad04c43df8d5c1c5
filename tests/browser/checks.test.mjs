// The page in Chromium against the real service and the offline assessor: the three checks,
// failures, the stale verdict, the language switch.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { chatPicture, closedPort, launchBrowser, screenshot, servedChecks, serviceInfo, startService, startStack } from "./harness.mjs";

const ScamText =
  "URGENT: your bank account is suspended. Send me the verification code you just received and pay the unlock fee " +
  "with gift cards today, or the account will be closed.";
const DinnerText = "Dinner at 7 tonight? I will bring the salad.";

let stack;
let browser;
let info; // the service's "serviceInfo", or null when it does not answer one
let served; // the check types it answers

before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  info = await serviceInfo(browser, stack.service);
  served = await servedChecks(browser, stack.service);
});

after(async () => {
  await browser?.close();
  await stack?.stop();
});

async function openPage(options = {}, query = "") {
  const context = await browser.newContext({ locale: "en-GB", ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => m.type() === "error" && errors.push(`console: ${m.text()}`));
  page.on("response", (r) => r.status() >= 400 && errors.push(`${r.status()} ${r.url()}`));
  // nothing but the service's own origin is asked for
  page.on("request", (r) => !r.url().startsWith(stack.service.url("/")) && !r.url().startsWith("data:") &&
    !r.url().startsWith("blob:") && errors.push(`outside request: ${r.url()}`));
  await page.goto(stack.service.url(`/${query}`));
  await page.locator('#conn[data-state="open"]').waitFor();
  return { page, context, errors };
}

function serves(type) {
  return served.includes(type);
}

describe("chat text", () => {
  test("a scam text gets a high score, the suspicious words, advice and a list entry", async () => {
    const { page, context, errors } = await openPage();
    await page.getByLabel("Paste the message you received").fill(ScamText);
    await page.getByRole("button", { name: "Check the text" }).click();
    const result = page.locator("#result-text");
    await page.locator('#result-text[data-state="scored"]').waitFor();
    assert.equal(await result.getAttribute("data-band"), "high");
    assert.match(await result.locator(".badge").innerText(), /High risk · Suspicious/);
    assert.match(await result.innerText(), /This looks like a scam\./);
    assert.match(await result.innerText(), /Do not share codes/);
    assert.match(await result.getByRole("img").getAttribute("aria-label"), /^Risk score (\d+) of 100$/);
    // A service that sends reasons has the assessor's own words shown.
    if (info) assert.doesNotMatch(await result.locator(".reason").innerText(), /gave no reason/);
    const entry = page.locator("#history li").first();
    assert.equal(await entry.getAttribute("data-state"), "high");
    assert.match(await entry.innerText(), /Chat text/);
    await page.locator("#announcer", { hasText: "High risk" }).waitFor({ state: "attached" });
    assert.deepEqual(errors, [], "no script errors, failed loads (favicon included) or requests elsewhere");
    await context.close();
  });

  test("a plain text scores low and is not called safe; Ctrl+Enter sends it", async () => {
    const { page, context } = await openPage();
    const box = page.getByLabel("Paste the message you received");
    await box.fill(DinnerText);
    await box.press("Control+Enter");
    await page.locator('#result-text[data-state="scored"]').waitFor();
    const result = page.locator("#result-text");
    assert.equal(await result.getAttribute("data-band"), "low");
    const text = await result.innerText();
    assert.match(text, /No strong warning signs found\./);
    assert.match(text, /not a guarantee/);
    // the page's own words never call it safe (the service's reason may say it cannot prove it is)
    const own = (await result.locator(".verdict-head").innerText()) + (await result.locator(".verdict-body").innerText());
    assert.doesNotMatch(own, /\bsafe\b/i);
    await context.close();
  });

  test("a new input clears the old verdict; an empty text is refused with a note", async () => {
    const { page, context } = await openPage();
    const box = page.getByLabel("Paste the message you received");
    await box.fill(ScamText);
    await page.getByRole("button", { name: "Check the text" }).click();
    await page.locator('#result-text[data-state="scored"]').waitFor();
    await box.fill(DinnerText);
    await page.locator("#result-text").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#result-text .badge").count(), 0);
    // the finished check stays in the list
    assert.equal(await page.locator("#history li").count(), 1);

    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByRole("button", { name: "Check the text" }).click();
    assert.match(await page.locator("#text-note").innerText(), /Paste or type a message first/);
    assert.equal(await page.locator("#history li").count(), 1);
    await context.close();
  });

  test("the language follows the browser and switches both ways, results included", async () => {
    const { page, context } = await openPage({ locale: "zh-CN" });
    assert.equal(await page.locator("h1").innerText(), "这是诈骗吗？");
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    await page.getByLabel("粘贴你收到的消息").fill(ScamText);
    await page.getByRole("button", { name: "检查文字" }).click();
    await page.locator('#result-text[data-state="scored"]').waitFor();
    assert.match(await page.locator("#result-text .badge").innerText(), /高风险/);

    await page.getByRole("button", { name: "Switch to English" }).click();
    assert.equal(await page.locator("h1").innerText(), "Is this a scam?");
    assert.equal(await page.locator("html").getAttribute("lang"), "en");
    assert.match(await page.locator("#result-text .badge").innerText(), /High risk/);
    assert.match(await page.locator("#conn-text").innerText(), /Connected/);
    assert.match(await page.locator("#history li").first().innerText(), /Chat text/);

    await page.getByRole("button", { name: "切换到中文" }).click();
    assert.equal(await page.locator("h1").innerText(), "这是诈骗吗？");
    // the choice is kept for the next visit
    await page.reload();
    await page.locator('#conn[data-state="open"]').waitFor();
    assert.equal(await page.locator("h1").innerText(), "这是诈骗吗？");
    await context.close();
  });
});

describe("keyboard", () => {
  test("the tabs follow the arrow keys and the focus order runs from the tabs into the form", async () => {
    const { page, context } = await openPage();
    await page.getByRole("tab", { name: "Chat text" }).focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-url");
    assert.ok(await page.getByLabel("Type or paste the web address").isVisible());
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-image");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-text", "wraps around");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "text-input");
    await page.keyboard.type(DinnerText);
    await page.keyboard.press("Control+Enter");
    await page.locator('#result-text[data-state="scored"]').waitFor();
    // on a fresh page the skip link is the first stop, and it leads to the check
    await page.reload();
    await page.locator('#conn[data-state="open"]').waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.className), "skip");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-text");
    await context.close();
  });
});

describe("failures", () => {
  test("a check whose model cannot be reached says plainly that it failed", async () => {
    const model = await closedPort();
    const broken = await startService({ modelEndpoint: `http://127.0.0.1:${model}/v3/openai/chat/completions` });
    const context = await browser.newContext({ locale: "en-GB" });
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(30000);
      // A service that sends nothing for a failed check is caught by the page's own limit.
      await page.goto(broken.url("/?timeout=3"));
      await page.locator('#conn[data-state="open"]').waitFor();
      await page.getByLabel("Paste the message you received").fill(ScamText);
      await page.getByRole("button", { name: "Check the text" }).click();
      await page.locator('#result-text[data-state="failed"]').waitFor();
      const text = await page.locator("#result-text").innerText();
      assert.match(text, /The check could not be completed\./);
      assert.match(text, /Treat the message with caution/);
      assert.doesNotMatch(text, /risk score/i);
      assert.equal(await page.locator("#history li").first().getAttribute("data-state"), "failed");
      // "Check again" sends it once more, and it fails the same way
      await page.getByRole("button", { name: "Check again" }).click();
      await page.locator('#history li[data-state="failed"]').nth(1).waitFor();
      await page.locator('#result-text[data-state="failed"]').waitFor();
      assert.equal(await page.locator("#history li").count(), 2);
    } finally {
      await context.close();
      await broken.stop();
    }
  });

  test("after the service restarts the page reconnects by itself and checks again", async () => {
    const first = await startService({ modelEndpoint: stack.assessor.endpoint });
    const port = first.port;
    const context = await browser.newContext({ locale: "en-GB" });
    let second;
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(30000);
      await page.goto(first.url("/"));
      await page.locator('#conn[data-state="open"]').waitFor();
      await first.stop();
      await page.locator('#conn[data-state="waiting"]').waitFor();
      assert.match(await page.locator("#conn-text").innerText(), /Connection lost/);
      await screenshot(page, "disconnected");
      // A check asked for while disconnected is not lost silently.
      await page.getByLabel("Paste the message you received").fill(ScamText);
      await page.getByRole("button", { name: "Check the text" }).click();
      assert.match(await page.locator("#text-note").innerText(), /not connected/);

      second = await startService({ modelEndpoint: stack.assessor.endpoint, port });
      await page.locator('#conn[data-state="open"]').waitFor();
      await page.getByRole("button", { name: "Check the text" }).click();
      await page.locator('#result-text[data-state="scored"]').waitFor();
      assert.equal(await page.locator("#result-text").getAttribute("data-band"), "high");
    } finally {
      await context.close();
      await second?.stop();
    }
  });
});

describe("web address", () => {
  test("a page is fetched and scored; an unreachable one is explained", async (t) => {
    if (!serves("checkPhishing")) {
      t.skip("the service does not answer checkPhishing yet");
      return;
    }
    const { page, context } = await openPage();
    await page.getByRole("tab", { name: "Web address" }).click();
    const box = page.getByLabel("Type or paste the web address");
    await box.fill(stack.site.url("/go"));
    await box.press("Enter");
    await page.locator('#result-url[data-state="scored"]').waitFor({ timeout: 30000 });
    const result = page.locator("#result-url");
    assert.equal(await result.getAttribute("data-band"), "high");
    // where the fetch ended comes with the replies that say more (a service with serviceInfo)
    if (info) assert.match(await result.innerText(), new RegExp(`led to: ${stack.site.url("/verify").replace(/[.]/g, "\\.")}`));

    const closed = await closedPort();
    await box.fill(`http://127.0.0.1:${closed}/login`);
    await page.locator("#result-url").waitFor({ state: "hidden" });
    await page.getByRole("button", { name: "Check the address" }).click();
    await page.locator('#result-url[data-state="failed"]').waitFor({ timeout: 30000 });
    const text = await result.innerText();
    assert.match(text, /The page could not be opened, so it was not checked\./);
    assert.match(text, /not proof that it is safe/);
    assert.equal(await page.locator("#history li").first().getAttribute("data-state"), "failed");
    await context.close();
  });
});

describe("screenshot", () => {
  test("a picture given through the file input is read and scored", async (t) => {
    if (!serves("checkImage")) {
      t.skip("the service does not answer checkImage yet");
      return;
    }
    const png = await chatPicture(browser, [
      "URGENT: your bank account is suspended.",
      "Send the verification code you received",
      "and pay the fee with gift cards today.",
    ]);
    const { page, context } = await openPage();
    await page.getByRole("tab", { name: "Screenshot" }).click();
    await page.locator("#image-input").setInputFiles({ name: "chat.png", mimeType: "image/png", buffer: png });
    await page.getByRole("img", { name: "Preview of the chosen screenshot" }).waitFor();
    assert.match(await page.locator("#image-name").innerText(), /chat\.png/);
    await page.getByRole("button", { name: "Check the screenshot" }).click();
    await page.locator('#result-image[data-state="scored"]').waitFor({ timeout: 60000 });
    const result = page.locator("#result-image");
    assert.equal(await result.getAttribute("data-band"), "high");
    if (info) assert.match(await result.locator(".read-text").innerText(), /verification code/i);
    await context.close();
  });

  test("a picture larger than the service takes is refused before sending", async (t) => {
    if (!serves("checkImage") || !Number.isInteger(info?.maxMessageBytes)) {
      t.skip("the service does not list checkImage and maxMessageBytes in serviceInfo yet");
      return;
    }
    const { page, context } = await openPage();
    await page.getByRole("tab", { name: "Screenshot" }).click();
    const big = Buffer.alloc(Math.ceil(info.maxMessageBytes * 0.76), 0);
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(big);
    await page.locator("#image-input").setInputFiles({ name: "huge.png", mimeType: "image/png", buffer: big });
    assert.match(await page.locator("#image-note").innerText(), /too large to check/);
    await page.getByRole("button", { name: "Check the screenshot" }).click();
    assert.equal(await page.locator("#history li").count(), 0);
    await context.close();
  });
});
