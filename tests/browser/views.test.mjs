// Every state of the page, on a desktop and a phone screen: an axe-core scan of each (no
// serious or critical violations) and a screenshot of each under the test output folder.

import assert from "node:assert/strict";
import { once } from "node:events";
import net from "node:net";
import { after, before, test } from "node:test";

import {
  chatPicture,
  launchBrowser,
  outputDir,
  screenshot,
  seriousViolations,
  servedChecks,
  serviceInfo,
  startFakeModel,
  startService,
  startSite,
} from "./harness.mjs";

const Texts = {
  high:
    "URGENT: your bank account is suspended. Send me the verification code you just received and pay the unlock fee " +
    "with gift cards today, or the account will be closed.",
  medium: "Hi Mum, this is my new number. Can you send 450 pounds today for the rent?",
  low: "Dinner at 7 tonight? I will bring the salad.",
};

// Fixed answers, so that each band shows whatever the assessor's rules become.
const Answers = [
  { match: "verification code", score: 88, reason: "Asks for the verification code you just received; claims your account is suspended; pushes you to act today." },
  { match: "450 pounds", score: 35, reason: "Poses as a relative on a new number." },
  { match: "customs", score: 91, reason: "Asks for a small fee for a parcel; links to an unusual web address." },
  { match: "Account suspended", score: 86, reason: "Login page that asks for a password and card number." },
];

let model;
let site;
let service;
let browser;
let info;
let served;
let silentModel; // accepts connections and never answers: checks stay pending
let slow; // a service whose model is silentModel

before(async () => {
  model = await startFakeModel(Answers);
  site = await startSite();
  service = await startService({ modelEndpoint: model.endpoint });
  browser = await launchBrowser();
  info = await serviceInfo(browser, service);
  served = await servedChecks(browser, service);
  const held = new Set();
  silentModel = net.createServer((socket) => {
    held.add(socket);
    socket.on("close", () => held.delete(socket));
  });
  silentModel.listen(0, "127.0.0.1");
  await once(silentModel, "listening");
  silentModel.held = held;
  slow = await startService({ modelEndpoint: `http://127.0.0.1:${silentModel.address().port}/v3/openai/chat/completions` });
});

after(async () => {
  await browser?.close();
  await slow?.stop();
  for (const s of silentModel?.held ?? []) s.destroy();
  silentModel?.close();
  await service?.stop();
  await site?.stop();
  await model?.stop();
});

// Visible controls smaller than 44 x 44 CSS pixels (the skip link only shows on focus).
async function smallTargets(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("button, a[href], input:not(.visually-hidden), textarea, label.file-button, [role=tab]")]
      .filter((el) => el.offsetParent !== null && !el.classList.contains("skip"))
      .map((el) => [el, el.getBoundingClientRect()])
      .filter(([, r]) => r.width < 44 || r.height < 44)
      .map(([el, r]) => `target under 44 px: ${el.outerHTML.slice(0, 80)} (${Math.round(r.width)}x${Math.round(r.height)})`),
  );
}

const serves = (type) => served.includes(type);

for (const viewport of [
  { name: "desktop", width: 1280, height: 900 },
  { name: "phone", width: 390, height: 844 },
]) {
  test(`${viewport.name}: each state is accessible and saved as a screenshot`, async () => {
    const context = await browser.newContext({
      locale: "en-GB",
      viewport: { width: viewport.width, height: viewport.height },
      isMobile: viewport.name === "phone",
      hasTouch: viewport.name === "phone",
    });
    const found = [];
    const shots = [];
    async function capture(page, name) {
      for (const v of await seriousViolations(page)) found.push(`${name}: ${v}`);
      for (const v of await smallTargets(page)) found.push(`${name}: ${v}`);
      shots.push(await screenshot(page, name));
    }
    try {
      const page = await context.newPage();
      page.setDefaultTimeout(30000);
      await page.goto(service.url("/"));
      await page.locator('#conn[data-state="open"]').waitFor();
      await capture(page, "start");

      const box = page.getByLabel("Paste the message you received");
      for (const band of ["high", "medium", "low"]) {
        await box.fill(Texts[band]);
        await page.getByRole("button", { name: "Check the text" }).click();
        await page.locator('#result-text[data-state="scored"]').waitFor();
        assert.equal(await page.locator("#result-text").getAttribute("data-band"), band, Texts[band]);
        await capture(page, `text-${band}`);
      }
      await box.fill(Texts.high);
      await page.getByRole("button", { name: "Check the text" }).click();
      await page.locator('#result-text[data-state="scored"]').waitFor();
      await page.getByRole("button", { name: "切换到中文" }).click();
      await capture(page, "text-high-zh");
      await page.getByRole("button", { name: "Switch to English" }).click();

      if (serves("checkPhishing")) {
        await page.getByRole("tab", { name: "Web address" }).click();
        const url = page.getByLabel("Type or paste the web address");
        await url.fill(site.url("/go"));
        await url.press("Enter");
        await page.locator('#result-url[data-state="scored"]').waitFor({ timeout: 30000 });
        await capture(page, "url-scored");
        await url.fill("http://127.0.0.1:1/");
        await url.press("Enter");
        await page.locator('#result-url[data-state="failed"]').waitFor({ timeout: 30000 });
        await capture(page, "url-unreachable");
      }
      await page.getByRole("tab", { name: "Screenshot" }).click();
      await capture(page, "image-empty");
      const png = await chatPicture(browser, ["Your parcel is held at customs.", "Pay the 2 GBP fee today at", "royal-mail-fees.top"]);
      await page.locator("#image-input").setInputFiles({ name: "parcel.png", mimeType: "image/png", buffer: png });
      await page.locator("#image-preview").waitFor();
      await capture(page, "image-preview");
      if (serves("checkImage")) {
        await page.getByRole("button", { name: "Check the screenshot" }).click();
        await page.locator('#result-image[data-state="scored"], #result-image[data-state="failed"]').waitFor({ timeout: 60000 });
        await capture(page, "image-result");
      }

      // A check that gets no answer: first the progress state, then the page's own limit.
      const waiting = await context.newPage();
      waiting.setDefaultTimeout(30000);
      await waiting.goto(slow.url("/?timeout=6"));
      await waiting.locator('#conn[data-state="open"]').waitFor();
      await waiting.getByLabel("Paste the message you received").fill(Texts.high);
      await waiting.getByRole("button", { name: "Check the text" }).click();
      await waiting.locator('#result-text[data-state="pending"] .elapsed').waitFor();
      await capture(waiting, "pending");
      await waiting.locator('#result-text[data-state="failed"]').waitFor();
      assert.match(await waiting.locator("#result-text").innerText(), /No answer came within 6 seconds/);
      await capture(waiting, "failed");
    } finally {
      await context.close();
    }
    assert.deepEqual(found, [], "serious or critical accessibility violations");
    console.log(`screenshots: ${shots.length} in ${outputDir}`);
  });
}
