// SPDX-License-Identifier: MIT
// The tree as an expandable list, read a level at a time (one
// `tavoctl tree PATH --depth 1 --brief` a group opened: names, kinds and
// values, all a row shows), and a filter that reads the
// whole tree once and shows the nodes whose name or path holds the text.
import React, { memo, startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import "@patternfly/react-styles/css/components/TreeView/tree-view.css";
import RhMicronsCaretRightIcon from "@patternfly/react-icons/dist/esm/icons/rh-microns-caret-right-icon.js";
import { Button, Content, Flex, FlexItem, SearchInput, Spinner } from "./pf.js";

import { T } from "./strings.js";
import { tavoJson } from "./tavoctl.js";
import { record } from "./timing.js";
import { kindClass, leafListMarkup, leafMarkup } from "./rows.js";

const LOADING = "#loading";
// How long a group waits for its level before it shows open and loading.
const SLOW_ANSWER_MS = 150;

// The tree's state: every node seen, by path, and the children of the
// groups read so far. A node read again as it was keeps its object, so
// that the rows drawn from it are not drawn again.
export function useTree(onTrouble) {
  const [state, setState] = useState(() => ({ nodes: new Map(), kids: new Map() }));
  const pending = useRef(new Map());
  // The groups whose levels are in, as of the last answer taken in (the
  // state shows them from the next draw on).
  const levels = useRef(new Set());

  // Takes one level as tavoctl tree --json gives it (a node with its
  // children), or a whole tree when deep is set. With fresh (a set of
  // open groups), in place of everything read before, but for the levels
  // below it of the groups in fresh, which stay until they are read again.
  const absorb = useCallback((top, deep, fresh) => {
    const addNodes = [];
    const addKids = [];
    const walk = (n) => {
      const { children, ...info } = n;
      addNodes.push([info.path, info]);
      if (children) {
        addKids.push([info.path, children.map((c) => c.path)]);
        for (const c of children) {
          if (deep) walk(c);
          // A level's nodes come without lists of their own.
          else addNodes.push([c.path, c.children === undefined ? c : stripChildren(c)]);
        }
      }
    };
    walk(top);
    const read = addKids.map(([path]) => path);
    levels.current = fresh
      ? new Set([...read, ...[...fresh].filter((p) => levels.current.has(p))])
      : new Set([...levels.current, ...read]);
    setState(({ nodes, kids }) => {
      const n = fresh ? new Map() : new Map(nodes);
      const k = fresh ? new Map(addKids) : new Map(kids);
      for (const [path, info] of addNodes) n.set(path, sameNode(nodes.get(path), info) ? nodes.get(path) : info);
      if (!fresh) {
        for (const [path, list] of addKids) k.set(path, list);
      } else {
        const open = [...(k.get(top.path) || [])];
        while (open.length) {
          const path = open.pop();
          if (!fresh.has(path) || !kids.has(path)) continue;
          k.set(path, kids.get(path));
          for (const c of kids.get(path)) {
            if (nodes.has(c)) n.set(c, nodes.get(c));
            open.push(c);
          }
        }
      }
      return { nodes: n, kids: k };
    });
  }, []);

  // A retry (or the first load) starts from the root again.
  const reset = useCallback(() => {
    setState({ nodes: new Map(), kids: new Map() });
    pending.current.clear();
    levels.current = new Set();
  }, []);

  // Reads a group's level. fresh (for a reload of the tree: the groups
  // open, whose levels are read again after) makes the answer replace
  // everything read so far; the rows read before stay until then, and go
  // if the read fails. The answer is drawn at once, with what along does
  // to the state (a reload's or an opening's own changes), not after
  // whatever else the browser has queued.
  const load = useCallback(
    (path, { fresh, along } = {}) => {
      if (!fresh && pending.current.has(path)) return pending.current.get(path);
      const started = performance.now();
      const p = tavoJson(["tree", path, "--depth", "1", "--brief"])
        .then((top) => {
          record("fetched", path, performance.now() - started, (top.children || []).length);
          flushSync(() => {
            if (along) along();
            absorb(top, false, fresh);
          });
          return { path, started };
        })
        .catch((err) => {
          if (fresh) reset();
          onTrouble(err);
          return null;
        })
        .finally(() => {
          if (pending.current.get(path) === p) pending.current.delete(path);
        });
      pending.current.set(path, p);
      return p;
    },
    [absorb, reset, onTrouble],
  );

  // Reads a group's level unless it is in, or on its way.
  const ensure = useCallback(
    (path) => (levels.current.has(path) ? Promise.resolve({ path }) : load(path)),
    [load],
  );

  return { nodes: state.nodes, kids: state.kids, load, ensure, absorb, reset };
}

// Whether a node read again is as it was (its fields are plain values).
function sameNode(a, b) {
  if (!a) return false;
  const keys = Object.keys(b);
  return keys.length === Object.keys(a).length && keys.every((k) => a[k] === b[k]);
}

function stripChildren(n) {
  const { children, ...info } = n;
  return info;
}

// The label of a node's kind (see rows.js).
function kindLabel(node) {
  return <span className={kindClass(node.kind)}>{T.kind[node.kind] || node.kind}</span>;
}

export function TreePane({ tree, selected, onSelect, onTrouble, generation }) {
  const { nodes, kids, load, absorb, reset } = tree;
  const [expanded, setExpanded] = useState(() => new Set());
  const [filter, setFilter] = useState("");
  const [fullLoaded, setFullLoaded] = useState(false);
  const [searching, setSearching] = useState(false);
  // path -> { started, before }: the start of its load, and the children
  // it had then (a reload shows the old rows until the new ones are in).
  const measuring = useRef(new Map());
  const [filterClosed, setFilterClosed] = useState(() => new Set());
  const filterView = useRef(false);
  useEffect(() => setFilterClosed(new Set()), [filter]);

  useEffect(() => {
    reset();
    setExpanded(new Set());
    setFullLoaded(false);
    measuring.current.set("/", { started: performance.now() });
    load("/");
  }, [generation, load, reset]);

  // A reload reads the root's level again, then those of the groups open,
  // which keep their rows meanwhile.
  const drawn = useRef();
  drawn.current = { kids, expanded };
  const reload = useCallback(() => {
    const { kids, expanded } = drawn.current;
    measuring.current.set("/", { started: performance.now(), before: kids.get("/") });
    load("/", { fresh: new Set(expanded), along: () => setFullLoaded(false) });
    for (const path of expanded) if (kids.has(path)) load(path);
  }, [load]);

  // A level counts as shown once its rows are in the document and laid
  // out: the layout the browser would make for the next frame is made here
  // (the box of the level's list, which takes every row's; rows out of
  // sight have the size they are given until they come into view), so that
  // the time is the page's own work and not also the wait for the
  // display's next frame, which is kept beside it ("...-frame"). Beside it
  // too, "...-in-view": with the insides of the rows in view laid out as
  // well, which the browser leaves to the frame after (a row out of sight
  // is drawn once it comes into view, and so is one in view).
  const treeBox = useRef(null);
  useLayoutEffect(() => {
    for (const [path, { started, before }] of measuring.current) {
      if (kids.has(path) && kids.get(path) !== before) {
        measuring.current.delete(path);
        const ks = kids.get(path);
        const what = path === "/" ? "first-level" : "expand";
        record("committed", path, performance.now() - started, ks.length);
        const list =
          path === "/" ? treeBox.current?.firstElementChild : document.getElementById(path)?.querySelector(":scope > ul");
        if (list) list.getBoundingClientRect();
        record(what, path, performance.now() - started, ks.length);
        if (list) layOutInView(list);
        record(what + "-in-view", path, performance.now() - started, ks.length);
        window.requestAnimationFrame(() => record(what + "-frame", path, performance.now() - started, ks.length));
      }
    }
  }, [kids]);

  const marked = useRef(null);
  useLayoutEffect(() => {
    const li = selected ? document.getElementById(selected) : null;
    const leaf = li && li.hasAttribute("data-leaf") ? li : null;
    if (marked.current && marked.current !== leaf && marked.current.isConnected) markLeaf(marked.current, false);
    if (leaf) markLeaf(leaf, true);
    marked.current = leaf;
  });

  const collapse = useCallback((path) => {
    setExpanded((s) => {
      const n = new Set(s);
      n.delete(path);
      return n;
    });
  }, []);

  // Opens a group; resolves once its rows are in the state (with null
  // where its level could not be read). A group whose
  // level is still to be read opens with its rows, in one draw, so that
  // nothing is drawn between the click and the answer (which waits for the
  // page's drawing, however little); an answer slower than a glance shows
  // the group open and loading meanwhile.
  const expand = useCallback(
    (path) => {
      const open = () => setExpanded((s) => (s.has(path) ? s : new Set(s).add(path)));
      if (kids.has(path)) {
        open();
        return Promise.resolve({ path });
      }
      measuring.current.set(path, { started: performance.now() });
      const slow = window.setTimeout(open, SLOW_ANSWER_MS);
      const done = () => window.clearTimeout(slow);
      // The group opens in the draw of its rows; where a read of its level
      // was already on its way (for the details of the group chosen), it
      // opens when that read ends.
      return load(path, {
        along: () => {
          done();
          open();
        },
      }).then((read) => {
        done();
        // A level that could not be read leaves its group closed (the
        // alert above says why).
        if (read) open();
        else collapse(path);
        return read;
      });
    },
    [kids, load, collapse],
  );
  // The filter reads the whole tree once per load of the page or retry.
  useEffect(() => {
    if (!filter || fullLoaded) return;
    let live = true;
    setSearching(true);
    tavoJson(["tree", "/", "--brief"], { overall: 60 })
      .then((top) => {
        if (!live) return;
        absorb(top, true);
        setFullLoaded(true);
      })
      .catch(onTrouble)
      .finally(() => live && setSearching(false));
    return () => {
      live = false;
    };
  }, [filter, fullLoaded, absorb, onTrouble]);

  // The rows: the root's children, and below every open group its own.
  // In the filter's view the matching nodes and the groups above them,
  // every group open unless closed there.
  const text = filter.trim().toLowerCase();
  let shown = null; // in the filter's view: the paths kept
  let matchCount = null;
  if (text && fullLoaded) {
    shown = new Set();
    let count = 0;
    for (const [path, node] of nodes) {
      if (path === "/") continue;
      if (node.name.toLowerCase().includes(text) || path.toLowerCase().includes(text)) {
        count++;
        for (let p = path; p && p !== "/"; p = p.slice(0, p.lastIndexOf("/")) || "/") shown.add(p);
      }
    }
    matchCount = count;
  }
  const childrenOf = (path) => {
    const ks = kids.get(path);
    if (!ks) return null; // not read yet
    return ks.filter((k) => nodes.has(k) && (!shown || shown.has(k)));
  };
  const isOpen = shown ? (p) => !filterClosed.has(p) : (p) => expanded.has(p);
  // One handler for every row (the rows are memoized), reading the state
  // of the last render.
  const latest = useRef();
  latest.current = { nodes, expand, collapse, onSelect };
  const onRow = useCallback((path, open) => {
    const { nodes, expand, collapse } = latest.current;
    // The rest of the page follows the choice in a render that gives way,
    // and for a group still to be read only once its rows are in: the
    // level asked for is drawn first, as soon as it comes. A group whose
    // level could not be read is not chosen (its details would ask the
    // daemon that did not answer once more).
    const choose = () => startTransition(() => latest.current.onSelect(path));
    const node = nodes.get(path);
    if (!node || node.kind !== "group") {
      choose();
    } else if (filterView.current) {
      setFilterClosed((s) => {
        const n = new Set(s);
        if (open) n.add(path);
        else n.delete(path);
        return n;
      });
      choose();
    } else if (open) {
      collapse(path);
      choose();
    } else {
      expand(path).then((read) => read && choose());
    }
  }, []);
  filterView.current = shown !== null;

  return (
    <div className="tavo-tree">
      <FilterBar filter={filter} setFilter={setFilter} reload={reload} />
      <div aria-live="polite" className="tavo-filter-status">
        {text && searching && <Content component="small">{T.searching}</Content>}
        {text && matchCount !== null && (
          <Content component="small">{matchCount ? T.matches(matchCount) : T.noMatch}</Content>
        )}
      </div>
      {!kids.has("/") && !text ? (
        <Spinner size="lg" aria-label={T.loading} />
      ) : (
        <div
          className="pf-v6-c-tree-view pf-m-guides"
          ref={treeBox}
          onKeyDown={treeKeys}
          onClick={(e) => rowClicked(e, onRow)}
        >
          <Rows
            paths={childrenOf("/") || []}
            nested={false}
            nodes={nodes}
            childrenOf={childrenOf}
            isOpen={isOpen}
            selected={selected}
          />
        </div>
      )}
    </div>
  );
}

// The filter box and the reload button, drawn again only when the filter's
// text changes (not with every level that comes in).
const FilterBar = memo(function FilterBar({ filter, setFilter, reload }) {
  return (
    <Flex className="tavo-filter">
      <FlexItem grow={{ default: "grow" }}>
        <SearchInput
          aria-label={T.filterLabel}
          placeholder={T.filterPlaceholder}
          value={filter}
          onChange={(_e, v) => setFilter(v)}
          onClear={() => setFilter("")}
        />
      </FlexItem>
      <FlexItem>
        <Button variant="secondary" onClick={reload} className="tavo-reload-tree">
          {T.reloadTree}
        </Button>
      </FlexItem>
    </Flex>
  );
});

// Lays out the insides of the rows of a list that are in view (a row, or
// a chunk of rows, out of sight is passed over), as the next frame would.
function layOutInView(list) {
  const height = window.innerHeight;
  for (const item of list.children) {
    const box = item.getBoundingClientRect();
    if (box.bottom < 0 || box.top > height) continue;
    const inside = item.querySelector(item.classList.contains("tavo-chunk") ? "li:last-child button" : "button");
    if (inside) inside.getBoundingClientRect();
  }
}

// One handler for the buttons of every row: the row's path is its id, and
// a group's row says whether it is open.
function rowClicked(e, onRow) {
  const button = e.target.closest && e.target.closest("button.pf-v6-c-tree-view__node");
  const row = button && button.closest("li[role=treeitem]");
  if (!row || !e.currentTarget.contains(row)) return;
  onRow(row.id, row.getAttribute("aria-expanded") === "true");
}

// The keys of a tree: up and down move between the rows shown, right opens
// a closed group (or moves into an open one), left closes an open group
// (or moves to the group above).
function treeKeys(e) {
  const row = e.target.closest && e.target.closest("li[role=treeitem]");
  if (!row || !e.target.classList.contains("pf-v6-c-tree-view__node")) return;
  const nodes = [...e.currentTarget.querySelectorAll("button.pf-v6-c-tree-view__node")];
  const at = nodes.indexOf(e.target);
  const open = row.getAttribute("aria-expanded");
  let to = null;
  if (e.key === "ArrowDown") to = nodes[at + 1];
  else if (e.key === "ArrowUp") to = nodes[at - 1];
  else if (e.key === "ArrowRight" && open === "false") e.target.click();
  else if (e.key === "ArrowRight" && open === "true") to = nodes[at + 1];
  else if (e.key === "ArrowLeft" && open === "true") e.target.click();
  else if (e.key === "ArrowLeft") {
    const up = row.parentElement.closest("li[role=treeitem]");
    to = up && up.querySelector("button.pf-v6-c-tree-view__node");
  } else return;
  e.preventDefault();
  if (to) to.focus();
}

// The tree drawn with PatternFly's tree view classes on plain elements: the
// component does work for every row (ids, animations, a memo that
// compares two dozen props), and a group of hundreds of rows waited for it.
function Rows({ paths, nested, nodes, childrenOf, isOpen, selected }) {
  if (paths.length && paths.every((p) => nodes.get(p).kind !== "group"))
    return <LeafList paths={paths} nodes={nodes} nested={nested} />;
  return (
    <ul className="pf-v6-c-tree-view__list" role={nested ? "group" : "tree"} aria-label={nested ? undefined : T.treeLabel}>
      {paths.map((path) => {
        const node = nodes.get(path);
        const group = node.kind === "group";
        const ks = group ? childrenOf(path) : null;
        const expandable = group && (ks === null || ks.length > 0);
        const open = expandable && isOpen(path);
        if (!group) return <LeafRow key={path} node={node} />;
        return (
          <Row key={path} node={node} expandable={expandable} open={open} current={selected === path}>
            {open &&
              (ks === null ? (
                <ul className="pf-v6-c-tree-view__list" role="group">
                  <li className="pf-v6-c-tree-view__list-item" role="treeitem" id={path + LOADING}>
                    <div className="pf-v6-c-tree-view__content">
                      <span className="pf-v6-c-tree-view__node">
                        <span className="pf-v6-c-tree-view__node-text">{T.loading}</span>
                      </span>
                    </div>
                  </li>
                </ul>
              ) : (
                <Rows
                  paths={ks}
                  nested
                  nodes={nodes}
                  childrenOf={childrenOf}
                  isOpen={isOpen}
                  selected={selected}
                />
              ))}
          </Row>
        );
      })}
    </ul>
  );
}

// A group's row, with its own rows below it when open.
const Row = memo(function Row({ node, expandable, open, current, children }) {
  // Open, it has PatternFly's expanded look by its aria-expanded (app.css).
  return (
    <li
      id={node.path}
      className="pf-v6-c-tree-view__list-item"
      role="treeitem"
      aria-expanded={expandable ? open : undefined}
      aria-selected={current}
    >
      <div className="pf-v6-c-tree-view__content">
        <button
          type="button"
          className={"pf-v6-c-tree-view__node" + (current ? " pf-m-current" : "")}
        >
          <span className="pf-v6-c-tree-view__node-container">
            {expandable && (
              <span className="pf-v6-c-tree-view__node-toggle">
                <span className="pf-v6-c-tree-view__node-toggle-icon">
                  <RhMicronsCaretRightIcon />
                </span>
              </span>
            )}
            <span className="pf-v6-c-tree-view__node-text">{node.name}</span>
          </span>
        </button>
        <div className="pf-v6-c-tree-view__action">{kindLabel(node)}</div>
      </div>
      {children}
    </li>
  );
});

// A level of properties and actions alone (a group of hundreds of
// counters, say): one list whose rows are one piece of markup, in chunks
// (see rows.js), drawn again only when its rows or their nodes change.
const LeafList = memo(
  function LeafList({ paths, nodes, nested }) {
    const html = useMemo(() => ({ __html: leafListMarkup(paths.map((p) => nodes.get(p))) }), [paths, nodes]);
    return (
      <ul
        className="pf-v6-c-tree-view__list"
        role={nested ? "group" : "tree"}
        aria-label={nested ? undefined : T.treeLabel}
        dangerouslySetInnerHTML={html}
      />
    );
  },
  (a, b) =>
    a.nested === b.nested &&
    a.paths.length === b.paths.length &&
    a.paths.every((p, i) => p === b.paths[i] && a.nodes.get(p) === b.nodes.get(p)),
);

// A property's or an action's row among groups: the same elements as a
// group's, built from markup (see rows.js).
const LeafRow = memo(function LeafRow({ node }) {
  const html = useMemo(() => ({ __html: leafMarkup(node) }), [node]);
  return (
    <li
      id={node.path}
      className="pf-v6-c-tree-view__list-item"
      role="treeitem"
      aria-selected="false"
      data-leaf=""
      dangerouslySetInnerHTML={html}
    />
  );
});

// The mark of the chosen node on a leaf's row, set in place after every
// draw of the tree (a group's row is marked as it is drawn): drawing a
// leaf's row again, or choosing it, keeps its button and the focus on it.
function markLeaf(li, chosen) {
  li.setAttribute("aria-selected", chosen ? "true" : "false");
  const button = li.querySelector(":scope > div > button");
  if (button) button.classList.toggle("pf-m-current", chosen);
}
