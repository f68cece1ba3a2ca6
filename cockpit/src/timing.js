// SPDX-License-Identifier: MIT
// The page's own timings: how long a level of the tree took from the click
// to its rows in the document, laid out (and, as "...-frame", to the start
// of the display's next frame). Kept on window.tavoTimings for the page's
// benchmark to read; the page itself shows nothing of them.
export function record(what, path, ms, count) {
  const list = (window.tavoTimings = window.tavoTimings || []);
  list.push({ what, path, ms, count });
}
