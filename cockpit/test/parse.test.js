// SPDX-License-Identifier: MIT
// The page's reading of tavoctl's output and its value rules, without a
// browser: node --test test/
import { test } from "node:test";
import assert from "node:assert/strict";

import { batchResults, batchWord, classify, errorText, jsonValues, Trouble } from "../src/tavoctl.js";
import { checkParam, checkValue, isIpv4, limitsText } from "../src/values.js";
import { diffGroups } from "../src/diff.js";

test("JSON documents in any of tavoctl's forms", () => {
  const pretty = '{\n  "a": "x}y",\n  "b": [1, {"c": "\\"]"}]\n}\n{\n  "d": 2\n}\n';
  assert.deepEqual(jsonValues(pretty), [{ a: "x}y", b: [1, { c: '"]' }] }, { d: 2 }]);
  assert.deepEqual(jsonValues('{"a":1}\n{"b":2}\n'), [{ a: 1 }, { b: 2 }]);
  // The library's own line on standard output is passed over.
  assert.deepEqual(jsonValues('Could not send request\n{}\n'), [{}]);
  assert.deepEqual(jsonValues(""), []);
  assert.deepEqual(jsonValues("5\n"), []);
  assert.deepEqual(jsonValues('{"cut": '), []);
});

test("batch results, one document a command or one document of all", () => {
  const a = { path: "/P", instances: [0] };
  const b = { kind: "group", path: "/P" };
  for (const text of [
    JSON.stringify(a, null, 2) + "\n" + JSON.stringify(b, null, 2),
    JSON.stringify(a) + "\n" + JSON.stringify(b) + "\n",
    JSON.stringify([{ line: 1, result: a }, { line: 2, result: b }]),
    JSON.stringify({ results: [{ line: 1, ok: true, output: a }, { line: 2, ok: true, output: b }] }),
    JSON.stringify({ line: 1, ok: true, result: a }) + "\n" + JSON.stringify({ line: 2, ok: true, result: b }),
  ])
    assert.deepEqual(batchResults(text), [a, b], text);
  // A failed line as an entry of its own.
  assert.deepEqual(batchResults('{"line":1,"ok":false,"error":"no such node"}\n'), [{ error: "no such node" }]);
  // A command whose own answer is an array (persistent) stays whole.
  assert.deepEqual(batchResults('[{"tag":45,"path":"/x"}]'), [[{ tag: 45, path: "/x" }]]);
});

test("batch words are quoted for tavoctl's line parser", () => {
  assert.equal(batchWord("/Port/Network"), '"/Port/Network"');
  assert.equal(batchWord('it"s \\ x'), '"it\\"s \\\\ x"');
});

test("failures by kind", () => {
  const cases = [
    [{ exitStatus: 2, stderr: "tavoctl: get: no daemon answers on 127.0.0.1 port 1 (--port)" }, Trouble.NO_DAEMON],
    [{ exitStatus: 3, stderr: "Could not send request\ntavoctl: get /A: the connection to the daemon was lost", elapsed: 10 }, Trouble.LOST],
    [{ exitStatus: 3, stderr: "tavoctl: tree /: the connection to the daemon was lost", elapsed: 5000 }, Trouble.TIMEOUT],
    [{ exitStatus: 17, stderr: "tavoctl: set /M: Value out of range: 576 to 9000" }, Trouble.REFUSED],
    [{ problem: "not-found" }, Trouble.NO_TOOL],
    [{ problem: "disconnected" }, Trouble.BRIDGE],
  ];
  for (const [info, kind] of cases) assert.equal(classify({ timeout: 5, elapsed: 0, ...info }).kind, kind, JSON.stringify(info));
  assert.equal(errorText("tavoctl: set /M: Value out of range\n"), "set /M: Value out of range");
});

test("values checked against their type and limits", () => {
  const int = { datatype: "integer", min: 576, max: 9000 };
  const str = { datatype: "string", min: 12, max: 16 };
  const table = [
    [int, "1500", null],
    [int, "575", "Out of range: 576 to 9000"],
    [int, "9001", "Out of range: 576 to 9000"],
    [int, "+5", "Not an integer: digits, optionally after a minus sign"],
    [int, "99999999999999999999", "Out of range: 576 to 9000"],
    [{ datatype: "integer", min: -40, max: 125 }, "-40", null],
    [{ datatype: "boolean" }, "true", null],
    [{ datatype: "boolean" }, "yes", "Must be true or false"],
    [{ datatype: "ipv4", min: 0, max: 0 }, "10.0.0.5", null],
    [{ datatype: "ipv4", min: 0, max: 0 }, "10.0.0.256", "Not an IPv4 address: four numbers 0 to 255 with dots"],
    [{ datatype: "ipv4", min: 0, max: 0 }, "010.0.0.1", "Not an IPv4 address: four numbers 0 to 255 with dots"],
    [{ datatype: "enum", list: "auto, 1G" }, "1G", null],
    [{ datatype: "enum", list: "auto,1G" }, "2G", "Must be one of: auto, 1G"],
    [{ datatype: "enum", list: "" }, "anything", null],
    [str, "twelve chars", null],
    [str, "short", "Length must be 12 to 16 characters"],
    [{ datatype: "string", min: 0, max: 255 }, "ä".repeat(128), "Too long: at most 255 characters"],
  ];
  for (const [rules, text, want] of table) assert.equal(checkValue(rules, text), want, `${rules.datatype} ${text}`);
  assert.equal(checkParam({ datatype: "integer", min: 1, max: 100, mandatory: false }, ""), null);
  assert.equal(checkParam({ datatype: "string", min: 0, max: 34, mandatory: true }, ""), "This parameter is mandatory");
  assert.ok(isIpv4("0.0.0.0") && !isIpv4("1.2.3") && !isIpv4("1.2.3.4.5"));
  assert.equal(limitsText(int), "576 to 9000");
});

test("tavoctl diff lines by what happened", () => {
  const text = "~ /Port/Network/MTU = 1500 -> 9000\n- /iSCSI/Targets/disk1 (group)\n+ /x = 1\n";
  assert.deepEqual(diffGroups(text), {
    added: ["+ /x = 1"],
    removed: ["- /iSCSI/Targets/disk1 (group)"],
    changed: ["~ /Port/Network/MTU = 1500 -> 9000"],
  });
});
