// SPDX-License-Identifier: MIT
// A leaf's row of the tree (a property or an action: nothing below it to
// open) as markup, which the browser's parser builds far faster than the
// dozen elements a row is would be built one by one: a group of hundreds
// of properties waited for that. A level of leaves alone is one piece of
// markup, all its rows. Every text in it is escaped.
import { T } from "./strings.js";

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

const SPECIAL = /[&<>"']/;

export function escapeHtml(text) {
  const s = String(text);
  // Most names and values hold nothing to escape.
  return SPECIAL.test(s) ? s.replace(/[&<>"']/g, (c) => ESCAPES[c]) : s;
}

// The label of a node's kind: PatternFly's compact label in one element
// of the page's own (app.css), in the label's colour for the kind.
export function kindClass(kind) {
  return "tavo-kind tavo-kind-" + (["group", "property", "action"].includes(kind) ? kind : "other");
}

// The inside of a leaf's <li>: the node's button (its name, and a
// property's value) and the label of its kind, with the classes of
// PatternFly's tree view.
export function leafMarkup(node) {
  const value =
    node.kind === "property" && node.value !== undefined
      ? ` <span class="tavo-tree-value">${escapeHtml(node.value)}</span>`
      : "";
  return (
    '<div class="pf-v6-c-tree-view__content">' +
    '<button type="button" class="pf-v6-c-tree-view__node">' +
    '<span class="pf-v6-c-tree-view__node-container">' +
    `<span class="pf-v6-c-tree-view__node-text">${escapeHtml(node.name)}${value}</span>` +
    "</span></button>" +
    '<div class="pf-v6-c-tree-view__action">' +
    `<span class="${kindClass(node.kind)}">${escapeHtml(T.kind[node.kind] || node.kind)}</span>` +
    "</div></div>"
  );
}

// A leaf's whole <li>, not chosen (the tree marks the chosen row in place).
export function leafItemMarkup(node) {
  return (
    `<li id="${escapeHtml(node.path)}" class="pf-v6-c-tree-view__list-item" role="treeitem" ` +
    `aria-selected="false" data-leaf="">${leafMarkup(node)}</li>`
  );
}

// Rows a chunk of a level's leaves holds.
export const CHUNK_ROWS = 25;

// The rows of a level of leaves alone, in chunks: an item of no role of its
// own holding a list of no role (for assistive technology the rows stay
// the group's own). The browser passes over a chunk out of sight as one,
// where it would style and lay out every row of it.
export function leafListMarkup(nodes) {
  let out = "";
  for (let i = 0; i < nodes.length; i += CHUNK_ROWS)
    out +=
      '<li role="none" class="tavo-chunk"><ul role="none" class="tavo-chunk-list">' +
      nodes.slice(i, i + CHUNK_ROWS).map(leafItemMarkup).join("") +
      "</ul></li>";
  return out;
}
