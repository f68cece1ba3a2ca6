// SPDX-License-Identifier: MIT
// The page's long-lived tavoctl batch, against a stand-in for the bridge's
// spawn that answers as tavoctl --json batch --keep-going - does: answers
// in order, a refused line as the error its command gives on its own, and
// the requests in flight when the process ends run again on their own.
import { test } from "node:test";
import assert from "node:assert/strict";

const spawned = [];
function fakeSpawn(argv) {
  const batch = argv.includes("batch");
  let onData = null;
  let settle = null;
  const proc = {
    argv,
    stream(cb) {
      onData = cb;
      return proc;
    },
    then(ok, fail) {
      settle = { ok, fail };
      if (!batch) queueMicrotask(() => ok(JSON.stringify({ path: argv[argv.length - 1], alone: true }) + "\n"));
      return proc;
    },
    input(text) {
      let out = "";
      for (const line of text.split("\n").filter(Boolean)) {
        if (line.includes("/Lost")) {
          // The connection broke: batch ends, the status after it never runs.
          queueMicrotask(() => {
            if (out) onData(out);
            settle.fail({ exit_status: 3, message: "" });
          });
          return;
        }
        if (line === "status") out += '{"port":{"number":1,"source":"--port"},"code":0,"text":"Success"}\n';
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
  return proc;
}
globalThis.window = { cockpit: { spawn: fakeSpawn }, setTimeout, clearTimeout };

const { tavoJson, tavoBatch, Trouble } = await import("../src/tavoctl.js");

test("requests share one process and get their own answers in order", async () => {
  const [a, b, c] = await Promise.all([
    tavoJson(["describe", "/A"]),
    tavoBatch([["describe", "/B"], ["instances", "/C"]]),
    tavoJson(["tree", "/D", "--depth", "1"]),
  ]);
  assert.deepEqual(a, { path: "/A" });
  assert.deepEqual(b, [{ path: "/B" }, { path: "/C" }]);
  assert.deepEqual(c, { path: "/D" });
  assert.equal(spawned.length, 1);
  assert.deepEqual(spawned[0].argv.slice(-4), ["--json", "batch", "--keep-going", "-"]);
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
