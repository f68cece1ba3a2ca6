// SPDX-License-Identifier: MIT
// A leaf's row of the tree (a property or an action: nothing below it to
// open) as markup, which the browser's parser builds far faster than the
// dozen elements a row is would be built one by one: a group of hundreds
// of properties waited for that. Every text in it is escaped.
import { T } from "./strings.js";

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The colour of PatternFly's label for a node's kind.
export function kindColor(kind) {
  return { group: "blue", property: "green", action: "orange" }[kind] || "grey";
}

// The inside of a leaf's <li>: the node's button (its name, and a
// property's value) and the label of its kind, with the classes of
// PatternFly's tree view and label.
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
    `<span class="pf-v6-c-label pf-m-compact pf-m-${kindColor(node.kind)}">` +
    '<span class="pf-v6-c-label__content">' +
    `<span class="pf-v6-c-label__text">${escapeHtml(T.kind[node.kind] || node.kind)}</span>` +
    "</span></span></div></div>"
  );
}
