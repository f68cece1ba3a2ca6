// SPDX-License-Identifier: MIT
// A leaf's row of the tree (a property or an action: nothing below it to
// open) as markup, which the browser's parser builds far faster than the
// dozen elements a row is would be built one by one: a group of hundreds
// of properties waited for that. A level of leaves alone is one piece of
// markup, all its rows. Every text in it is escaped.
import { T } from "./strings.js";

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// The label of a node's kind: PatternFly's compact label in one element
// of the page's own (app.css), in the label's colour for the kind.
export function kindClass(kind) {
  return "tavo-kind tavo-kind-" + ({ group: "group", property: "property", action: "action" }[kind] || "other");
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
