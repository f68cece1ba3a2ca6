// SPDX-License-Identifier: MIT
// A leaf's row as markup: the daemon's texts stay text, whatever they hold.
import { test } from "node:test";
import assert from "node:assert/strict";

import { escapeHtml, leafMarkup } from "../src/rows.js";

test("texts are escaped for markup", () => {
  for (const [text, escaped] of [
    ["MTU", "MTU"],
    ['<img src=x onerror="alert(1)">', "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"],
    ["a & b's", "a &amp; b&#39;s"],
    [1500, "1500"],
  ])
    assert.equal(escapeHtml(text), escaped);
});

test("a leaf's row holds its name, a property's value and its kind", () => {
  const prop = leafMarkup({ kind: "property", name: "<b>MTU</b>", value: "1500 & more", path: "/P/MTU" });
  assert.match(prop, /node-text">&lt;b&gt;MTU&lt;\/b&gt; <span class="tavo-tree-value">1500 &amp; more<\/span>/);
  assert.match(prop, /tavo-kind tavo-kind-property">property</);
  assert.doesNotMatch(prop, /<b>/);
  const action = leafMarkup({ kind: "action", name: "Ping", path: "/P/Ping" });
  assert.doesNotMatch(action, /tavo-tree-value/);
  assert.match(action, /tavo-kind-action/);
});
