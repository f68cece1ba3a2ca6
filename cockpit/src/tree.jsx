// SPDX-License-Identifier: MIT
// The tree as an expandable list, read a level at a time (one
// `tavoctl tree PATH --depth 1` a group opened), and a filter that reads the
// whole tree once and shows the nodes whose name or path holds the text.
import React, { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import "@patternfly/react-styles/css/components/Label/label.css";
import { Button, Content, Flex, FlexItem, SearchInput, Spinner, TreeView } from "./pf.js";

import { T } from "./strings.js";
import { tavoJson } from "./tavoctl.js";
import { record } from "./timing.js";

const LOADING = "#loading";

// The tree's state: every node seen, by path, and the children of the
// groups read so far.
export function useTree(onTrouble) {
  const [nodes, setNodes] = useState(() => new Map());
  const [kids, setKids] = useState(() => new Map());
  const pending = useRef(new Map());

  // Takes one level as tavoctl tree --json gives it (a node with its
  // children), or a whole tree when deep is set.
  const absorb = useCallback((top, deep) => {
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
    setNodes((m) => new Map([...m, ...addNodes]));
    setKids((m) => new Map([...m, ...addKids]));
  }, []);

  const load = useCallback(
    (path) => {
      if (pending.current.has(path)) return pending.current.get(path);
      const started = performance.now();
      const p = tavoJson(["tree", path, "--depth", "1"])
        .then((top) => {
          record("fetched", path, performance.now() - started, (top.children || []).length);
          absorb(top, false);
          return { path, started };
        })
        .catch((err) => {
          onTrouble(err);
          return null;
        })
        .finally(() => pending.current.delete(path));
      pending.current.set(path, p);
      return p;
    },
    [absorb, onTrouble],
  );

  // A retry, a reload (or the first load) starts from the root again.
  const reset = useCallback(() => {
    setNodes(new Map());
    setKids(new Map());
    pending.current.clear();
  }, []);

  return { nodes, kids, load, absorb, reset };
}

function stripChildren(n) {
  const { children, ...info } = n;
  return info;
}

// PatternFly's label drawn with its classes alone: the component measures
// every label it shows, and a group of hundreds of rows waited for that.
function kindLabel(node) {
  const color = { group: "blue", property: "green", action: "orange" }[node.kind] || "grey";
  return (
    <span className={`pf-v6-c-label pf-m-compact pf-m-${color}`}>
      <span className="pf-v6-c-label__content">
        <span className="pf-v6-c-label__text">{T.kind[node.kind] || node.kind}</span>
      </span>
    </span>
  );
}

function itemName(node) {
  if (node.kind !== "property") return node.name;
  return (
    <>
      {node.name} <span className="tavo-tree-value">{node.value}</span>
    </>
  );
}

export function TreePane({ tree, selected, onSelect, onTrouble, generation }) {
  const { nodes, kids, load, absorb, reset } = tree;
  const [expanded, setExpanded] = useState(() => new Set());
  const [reloads, setReloads] = useState(0);
  const [filter, setFilter] = useState("");
  const [fullLoaded, setFullLoaded] = useState(false);
  const [searching, setSearching] = useState(false);
  const measuring = useRef(new Map()); // path -> start of its load

  useEffect(() => {
    reset();
    setExpanded(new Set());
    setFullLoaded(false);
    measuring.current.set("/", performance.now());
    load("/");
  }, [generation, reloads, load, reset]);

  // A level counts as shown once its children are in the document.
  useLayoutEffect(() => {
    for (const [path, started] of measuring.current) {
      if (kids.has(path)) {
        measuring.current.delete(path);
        const count = kids.get(path).length;
        record("committed", path, performance.now() - started, count);
        window.requestAnimationFrame(() =>
          record(path === "/" ? "first-level" : "expand", path, performance.now() - started, count),
        );
      }
    }
  }, [kids]);

  const expand = useCallback(
    (path) => {
      setExpanded((s) => new Set(s).add(path));
      if (!kids.has(path)) {
        measuring.current.set(path, performance.now());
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
    tavoJson(["tree", "/"], { overall: 60 })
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

  const itemOf = (path, open) => {
    const node = nodes.get(path);
    const item = {
      id: path,
      name: itemName(node),
      action: kindLabel(node),
      defaultExpanded: open(path),
    };
    if (node.kind === "group") {
      const ks = kids.get(path);
      if (ks && ks.length) item.children = ks.filter((k) => nodes.has(k)).map((k) => itemOf(k, open));
      else if (!ks) item.children = [{ id: path + LOADING, name: T.loading }];
      else item.children = undefined;
    }
    return item;
  };

  let data = [];
  let matchCount = null;
  const text = filter.trim().toLowerCase();
  if (text && fullLoaded) {
    // The matching nodes and the groups above them, opened.
    const keep = new Set();
    let count = 0;
    for (const [path, node] of nodes) {
      if (path === "/") continue;
      if (node.name.toLowerCase().includes(text) || path.toLowerCase().includes(text)) {
        count++;
        for (let p = path; p && p !== "/"; p = p.slice(0, p.lastIndexOf("/")) || "/") keep.add(p);
      }
    }
    matchCount = count;
    const filtered = (path) => {
      const item = itemOf(path, () => true);
      if (item.children) {
        const ks = (kids.get(path) || []).filter((k) => keep.has(k));
        item.children = ks.length ? ks.map(filtered) : undefined;
      }
      return item;
    };
    data = (kids.get("/") || []).filter((k) => keep.has(k)).map(filtered);
  } else if (kids.has("/")) {
    data = kids.get("/").filter((k) => nodes.has(k)).map((k) => itemOf(k, (p) => expanded.has(p)));
  }

  const active = selected && nodes.has(selected) ? [findItem(data, selected)].filter(Boolean) : [];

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
          <Button variant="secondary" onClick={() => setReloads((n) => n + 1)} className="tavo-reload-tree">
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
        <TreeView
          key={text && fullLoaded ? "filter:" + text : `tree:${generation}:${reloads}`}
          aria-label={T.treeLabel}
          data={data}
          hasGuides
          activeItems={active}
          onSelect={(_e, item) => {
            if (!String(item.id).endsWith(LOADING)) onSelect(item.id);
          }}
          onExpand={(_e, item) => expand(item.id)}
          onCollapse={(_e, item) => collapse(item.id)}
        />
      )}
    </div>
  );
}

function findItem(items, id) {
  for (const it of items) {
    if (it.id === id) return it;
    if (it.children) {
      const f = findItem(it.children, id);
      if (f) return f;
    }
  }
  return null;
}
