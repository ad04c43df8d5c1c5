// The checks of this tab: which are still waiting, and which check a reply belongs to.

import { kindOfReply } from "./verdict.js";

export class Tracker {
  constructor() {
    this.checks = new Map(); // id -> check, in the order they were made
    this.seq = 0;
  }

  // A new check; its id goes out with the request and comes back with the reply.
  create(kind, input, payload) {
    const id = `c${++this.seq}`;
    const check = { id, kind, input, payload, startedAt: Date.now(), state: "pending", reply: null, failure: null };
    this.checks.set(id, check);
    return check;
  }

  pending() {
    return [...this.checks.values()].filter((c) => c.state === "pending");
  }

  // The check a reply answers: by its id; a reply without one (an older service) goes to
  // the oldest waiting check of its kind. A check that gave up waiting still takes a late
  // reply that names it. null when nothing fits.
  match(reply) {
    const kind = kindOfReply(reply?.type);
    if (!kind) return null;
    if (reply.id !== undefined && reply.id !== null) {
      const check = this.checks.get(String(reply.id));
      if (check && check.kind === kind && (check.state === "pending" || check.failure === "timeout")) return check;
      return null;
    }
    for (const check of this.checks.values()) {
      if (check.state === "pending" && check.kind === kind) return check;
    }
    return null;
  }

  // Marks a check answered.
  answer(check, reply) {
    check.state = "done";
    check.reply = reply;
    check.failure = null;
    check.finishedAt = Date.now();
  }

  // Marks a check as ended without an answer: "timeout", "disconnected" or "send".
  fail(check, failure) {
    check.state = "failed";
    check.failure = failure;
    check.finishedAt = Date.now();
  }

  clear() {
    for (const [id, check] of this.checks) if (check.state !== "pending") this.checks.delete(id);
  }
}
