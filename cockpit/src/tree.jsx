// SPDX-License-Identifier: MIT
// The tree as an expandable list, read a level at a time (one
// `tavoctl tree PATH --depth 1 --brief` a group opened: names, kinds and
// values, all a row shows), and a filter that reads the
// whole tree once and shows the nodes whose name or path holds the text.
import React, { memo, startTransition, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import "@patternfly/react-styles/css/components/Label/label.css";
import "@patternfly/react-styles/css/components/TreeView/tree-view.css";
import RhMicronsCaretRightIcon from "@patternfly/react-icons/dist/esm/icons/rh-microns-caret-right-icon.js";
import { Button, Content, Flex, FlexItem, SearchInput, Spinner } from "./pf.js";

import { T } from "./strings.js";
import { tavoJson } from "./tavoctl.js";
import { record } from "./timing.js";
import { kindColor, leafMarkup } from "./rows.js";

const LOADING = "#loading";

// The tree's state: every node seen, by path, and the children of the
// groups read so far.
export function useTree(onTrouble) {
  const [nodes, setNodes] = useState(() => new Map());
  const [kids, setKids] = useState(() => new Map());
  const pending = useRef(new Map());

  // Takes one level as tavoctl tree --json gives it (a node with its
  // children), or a whole tree when deep is set; with fresh, in place of
  // everything read before.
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
          else addNodes.push([c.path, stripChildren(c)]);
        }
      }
    };
    walk(top);
    if (fresh) {
      setNodes(new Map(addNodes));
      setKids(new Map(addKids));
    } else {
      setNodes((m) => new Map([...m, ...addNodes]));
      setKids((m) => new Map([...m, ...addKids]));
    }
  }, []);

  // A retry (or the first load) starts from the root again.
  const reset = useCallback(() => {
    setNodes(new Map());
    setKids(new Map());
    pending.current.clear();
  }, []);

  // Reads a group's level. onFresh (for a reload of the tree) makes the
  // answer replace everything read so far, and is called just before; the
  // rows read before stay until then, and go if the read fails.
  const load = useCallback(
    (path, onFresh) => {
      if (!onFresh && pending.current.has(path)) return pending.current.get(path);
      const started = performance.now();
      const p = tavoJson(["tree", path, "--depth", "1", "--brief"])
        .then((top) => {
          record("fetched", path, performance.now() - started, (top.children || []).length);
          if (onFresh) onFresh();
          absorb(top, false, Boolean(onFresh));
          return { path, started };
        })
        .catch((err) => {
          if (onFresh) reset();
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

  return { nodes, kids, load, absorb, reset };
}

function stripChildren(n) {
  const { children, ...info } = n;
  return info;
}

// PatternFly's label drawn with its classes alone: the component measures
// every label it shows, and a group of hundreds of rows waited for that.
function kindLabel(node) {
  return (
    <span className={`pf-v6-c-label pf-m-compact pf-m-${kindColor(node.kind)}`}>
      <span className="pf-v6-c-label__content">
        <span className="pf-v6-c-label__text">{T.kind[node.kind] || node.kind}</span>
      </span>
    </span>
  );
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

  const latestKids = useRef(kids);
  latestKids.current = kids;
  const reload = useCallback(() => {
    measuring.current.set("/", { started: performance.now(), before: latestKids.current.get("/") });
    load("/", () => {
      setExpanded(new Set());
      setFullLoaded(false);
    });
  }, [load]);

  // A level counts as shown once its rows are in the document and laid
  // out: the layout the browser would make for the next frame is made here
  // (the last row's box), so that the time is the page's own work and not
  // also the wait for the display's next frame, which is kept beside it.
  useLayoutEffect(() => {
    for (const [path, { started, before }] of measuring.current) {
      if (kids.has(path) && kids.get(path) !== before) {
        measuring.current.delete(path);
        const ks = kids.get(path);
        const what = path === "/" ? "first-level" : "expand";
        record("committed", path, performance.now() - started, ks.length);
        const last = ks.length && document.getElementById(ks[ks.length - 1]);
        if (last) last.getBoundingClientRect();
        record(what, path, performance.now() - started, ks.length);
        window.requestAnimationFrame(() => record(what + "-frame", path, performance.now() - started, ks.length));
      }
    }
  }, [kids]);

  const expand = useCallback(
    (path) => {
      setExpanded((s) => new Set(s).add(path));
      if (!kids.has(path)) {
        measuring.current.set(path, { started: performance.now() });
        load(path);
      }
    },
    [kids, load],
  );
  const collapse = useCallback((path) => {
    setExpanded((s) => {
      const n = new Set(s);
      n.delete(path);
      return n;
    });
  }, []);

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
    const { nodes, expand, collapse, onSelect } = latest.current;
    // The rest of the page follows the choice in a render that gives way:
    // the click's own render is the tree's alone, so that the answer to
    // the level it asks for is taken in as soon as it comes.
    startTransition(() => onSelect(path));
    const node = nodes.get(path);
    if (!node || node.kind !== "group") return;
    if (filterView.current) {
        setFilterClosed((s) => {
          const n = new Set(s);
          if (open) n.add(path);
          else n.delete(path);
          return n;
        });
    } else if (open) collapse(path);
    else expand(path);
  }, []);
  filterView.current = shown !== null;

  return (
    <div className="tavo-tree">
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
      <div aria-live="polite" className="tavo-filter-status">
        {text && searching && <Content component="small">{T.searching}</Content>}
        {text && matchCount !== null && (
          <Content component="small">{matchCount ? T.matches(matchCount) : T.noMatch}</Content>
        )}
      </div>
      {!kids.has("/") && !text ? (
        <Spinner size="lg" aria-label={T.loading} />
      ) : (
        <div className="pf-v6-c-tree-view pf-m-guides" onKeyDown={treeKeys} onClick={(e) => rowClicked(e, onRow)}>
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
  return (
    <ul className="pf-v6-c-tree-view__list" role={nested ? "group" : "tree"} aria-label={nested ? undefined : T.treeLabel}>
      {paths.map((path) => {
        const node = nodes.get(path);
        const group = node.kind === "group";
        const ks = group ? childrenOf(path) : null;
        const expandable = group && (ks === null || ks.length > 0);
        const open = expandable && isOpen(path);
        if (!group) return <LeafRow key={path} node={node} current={selected === path} />;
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
  const cls = "pf-v6-c-tree-view__list-item" + (open ? " pf-m-expanded" : "");
  return (
    <li
      id={node.path}
      className={cls}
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

// A property's or an action's row: the same elements as a group's, built
// from markup (see rows.js). The mark of the chosen node is set on the
// button in place, so that choosing a row keeps its button (and the focus).
const LeafRow = memo(function LeafRow({ node, current }) {
  const row = useRef(null);
  const html = useMemo(() => ({ __html: leafMarkup(node) }), [node]);
  useLayoutEffect(() => {
    const button = row.current.querySelector("button");
    if (button) button.classList.toggle("pf-m-current", current);
  }, [current, html]);
  return (
    <li
      ref={row}
      id={node.path}
      className="pf-v6-c-tree-view__list-item"
      role="treeitem"
      aria-selected={current}
      dangerouslySetInnerHTML={html}
    />
  );
});
