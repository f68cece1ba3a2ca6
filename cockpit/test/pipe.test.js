// SPDX-License-Identifier: MIT
// The page's long-lived tavoctl batch, against a stand-in for the bridge's
// channels that answers as tavoctl --json batch --keep-going - does:
// answers in order, a refused line as the error its command gives on its
// own, and the requests in flight when the process ends run again on their
// own (a process each).
import { test } from "node:test";
import assert from "node:assert/strict";

const spawned = [];
const acks = []; // what the page sent on its null channel
// How a run of its own of a path ends, as the bridge closes its channel.
const closes = {
  "/Gone": { "exit-status": 2, message: "tavoctl: set /Gone: no daemon answers on 127.0.0.1 port 4001\n" },
  "/Big": { "exit-status": 27, message: "tavoctl: set /Big: Value out of range: 0..9\n" },
  "/Tool": { problem: "not-found" },
};
function fakeChannel(options) {
  if (options.payload === "null") return { valid: true, send: (data) => acks.push(data) };
  const argv = options.spawn;
  const listeners = {};
  const emit = (what, ...args) => (listeners[what] || []).forEach((cb) => cb({}, ...args));
  const onData = (data) => emit("message", data);
  const proc = {
    argv,
    options,
    valid: true,
    addEventListener(what, cb) {
      (listeners[what] = listeners[what] || []).push(cb);
    },
    control() {},
    send(text) {
      let out = "";
      for (const line of text.split("\n").filter(Boolean)) {
        if (line.includes("/Lost")) {
          // The connection broke: batch ends, the status after it never runs.
          queueMicrotask(() => {
            if (out) onData(out);
            emit("close", { "exit-status": 3 });
          });
          return;
        }
        if (/^"?status"?/.test(line)) out += '{"port":{"number":1,"source":"--port"},"code":0,"text":"Success"}\n';
        else if (line.includes("/Nope")) out += 'tavoctl: line 2: describe /Nope: no such node: / has no child "Nope"\n';
        else out += JSON.stringify({ path: JSON.parse(line.split(" ")[1]) }) + "\n";
      }
      // The stream comes in pieces that cut lines anywhere.
      queueMicrotask(() => {
        for (let i = 0; i < out.length; i += 7) onData(out.slice(i, i + 7));
      });
    },
    close() {},
  };
  spawned.push(proc);
  if (!argv.includes("batch")) {
    // A process of its own answers and exits, or ends as the table says.
    const path = argv.find((w) => w in closes);
    queueMicrotask(() => {
      if (!path) onData(JSON.stringify({ path: argv[argv.length - 1], alone: true }) + "\n");
      emit("ready");
      emit("close", path ? closes[path] : { "exit-status": 0 });
    });
  }
  return proc;
}
globalThis.window = { cockpit: { channel: fakeChannel }, setTimeout, clearTimeout };

const { tavoctl, tavoJson, tavoBatch, Trouble } = await import("../src/tavoctl.js");

test("requests share one process and get their own answers in order", async () => {
  const [a, b, c, d] = await Promise.all([
    tavoJson(["describe", "/A"]),
    tavoBatch([["describe", "/B"], ["instances", "/C"]]),
    // A status of its own answers as the end of a request does.
    tavoJson(["status"]),
    tavoJson(["tree", "/D", "--depth", "1"]),
  ]);
  assert.deepEqual(a, { path: "/A" });
  assert.deepEqual(b, [{ path: "/B" }, { path: "/C" }]);
  assert.deepEqual(d, { path: "/D" });
  assert.deepEqual(c, { port: { number: 1, source: "--port" }, code: 0, text: "Success" });
  assert.equal(spawned.length, 1);
  assert.deepEqual(spawned[0].argv.slice(-4), ["--json", "batch", "--keep-going", "-"]);
  // Every piece of an answer was acknowledged at once.
  assert.ok(acks.length >= 4, `acknowledged ${acks.length} pieces`);
});

test("a refused line fails as its command alone does; the others answer", async () => {
  await assert.rejects(tavoJson(["describe", "/Nope"]), (err) => {
    assert.equal(err.kind, Trouble.REFUSED);
    assert.equal(err.text, 'describe /Nope: no such node: / has no child "Nope"');
    return true;
  });
  assert.deepEqual(await tavoBatch([["describe", "/Nope"], ["describe", "/E"]]), [{ path: "/E" }]);
  assert.equal(spawned.length, 1);
});

test("requests in flight when the process ends run again, each on its own", async () => {
  const lost = tavoJson(["describe", "/Lost"]);
  const behind = tavoJson(["describe", "/F"]);
  assert.deepEqual(await lost, { path: "/Lost", alone: true });
  assert.deepEqual(await behind, { path: "/F", alone: true });
  // The next request starts a new batch.
  assert.deepEqual(await tavoJson(["describe", "/G"]), { path: "/G" });
  assert.equal(spawned.filter((p) => p.argv.includes("batch")).length, 2);
});

test("a run of its own ends as the bridge closes its channel", async () => {
  assert.equal(await tavoctl(["set", "/Fine", "1"], { admin: true }), JSON.stringify({ path: "1", alone: true }) + "\n");
  const cases = [
    ["/Gone", Trouble.NO_DAEMON, "set /Gone: no daemon answers on 127.0.0.1 port 4001"],
    ["/Big", Trouble.REFUSED, "set /Big: Value out of range: 0..9"],
    ["/Tool", Trouble.NO_TOOL, ""],
  ];
  for (const [path, kind, text] of cases) {
    await assert.rejects(tavoctl(["set", path, "1"], { admin: true }), (err) => {
      assert.equal(err.kind, kind, path);
      assert.equal(err.text, text, path);
      return true;
    });
  }
  const admin = spawned.filter((p) => p.argv.includes("set"));
  assert.ok(admin.every((p) => p.options.superuser === "try"));
});
