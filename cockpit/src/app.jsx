// SPDX-License-Identifier: MIT
// The page "Adapter": the tree and its details, the persistent nodes, a
// live view of chosen values and a comparison with a snapshot. A failure of
// the connection (no daemon, a timeout, a lost connection) shows as one
// alert above the views, with a retry that reads everything again.
import React, { createContext, useCallback, useContext, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import {
  Alert,
  AlertActionLink,
  Content,
  Grid,
  GridItem,
  PageSection,
  Tab,
  TabTitleText,
  Tabs,
  Title,
} from "./pf.js";

import { T } from "./strings.js";
import { Trouble, isConnectionTrouble, tavoJson } from "./tavoctl.js";
import { TreePane, useTree } from "./tree.jsx";
import { DetailsPane } from "./details.jsx";
import { LivePane } from "./live.jsx";
import { PersistentPane } from "./persistent.jsx";
import { ComparePane } from "./compare.jsx";

// The tree's state (every node read, the chosen one) lives below the page's
// tabs and is handed to the tree's view by context: a level arriving, or a
// node chosen, draws the tree and its details again and not the whole page
// (PatternFly's tabs, for one, measure the page's direction on every render
// of theirs, which costs a style recalculation of the whole document).
const TreeContext = createContext(null);

function TreeState({ onTrouble, onChosen, selectRef, children }) {
  const tree = useTree(onTrouble);
  const [selected, setSelected] = useState(null);
  const [readonly, setReadonly] = useState(() => new Set());
  // The same function from draw to draw (the details pane and its lists of
  // children are drawn again only when what they show changes), reading
  // the tree's state of the last draw.
  const drawn = useRef(tree);
  drawn.current = tree;
  const select = useCallback(
    (path) => {
      const tree = drawn.current;
      setSelected(path);
      onChosen();
      const parent = path.slice(0, path.lastIndexOf("/")) || "/";
      if (!tree.nodes.has(path)) tree.load(parent);
      const node = tree.nodes.get(path);
      if (node && node.kind === "group") tree.ensure(path);
    },
    [onChosen],
  );
  selectRef.current = select;
  const value = useMemo(() => ({ tree, selected, select, readonly, setReadonly }), [tree, selected, select, readonly]);
  return <TreeContext.Provider value={value}>{children}</TreeContext.Provider>;
}

function TreeView({ persistent, loadPersistent, onTrouble, onWatch, generation }) {
  const { tree, selected, select, readonly, setReadonly } = useContext(TreeContext);

  // A change may change the parent group's listing (a value, new nodes).
  const { load } = tree;
  const onChanged = useCallback(
    (path, isReadonly) => {
      if (isReadonly) setReadonly((s) => new Set(s).add(path));
      const parent = path.slice(0, path.lastIndexOf("/")) || "/";
      load(parent);
      loadPersistent();
    },
    [load, loadPersistent, setReadonly],
  );

  // The details follow the tree in a render of their own, which gives way:
  // a level that arrives is drawn in the tree first.
  const nodes = useDeferredValue(tree.nodes);
  const kids = useDeferredValue(tree.kids);
  const listedNode = selected ? nodes.get(selected) : null;
  const isReadonly = readonly.has(selected);
  const listed = useMemo(
    () => (listedNode ? { ...listedNode, readonly: isReadonly } : null),
    [listedNode, isReadonly],
  );
  const members = useMemo(
    () => (selected && kids.has(selected) ? kids.get(selected).map((p) => nodes.get(p)).filter(Boolean) : null),
    [selected, kids, nodes],
  );
  const chosen = selected ? tree.nodes.get(selected) : null;
  const { ensure } = tree;
  useEffect(() => {
    if (chosen && chosen.kind === "group") ensure(selected);
  }, [selected, chosen, ensure]);

  return (
    <Grid hasGutter className="tavo-tree-grid">
      <GridItem md={5}>
        <TreePane tree={tree} selected={selected} onSelect={select} onTrouble={onTrouble} generation={generation} />
      </GridItem>
      <GridItem md={7}>
        <DetailsPane
          path={selected}
          listed={listed}
          members={members}
          persistent={persistent}
          onTrouble={onTrouble}
          onSelect={select}
          onChanged={onChanged}
          onWatch={onWatch}
          generation={generation}
        />
      </GridItem>
    </Grid>
  );
}

export function App() {
  const [generation, setGeneration] = useState(0);
  const [trouble, setTrouble] = useState(null);
  const [status, setStatus] = useState(null);
  const [tab, setTab] = useState("tree");
  const [persistent, setPersistent] = useState(null);
  const [livePaths, setLivePaths] = useState([]);
  const selectRef = useRef(null);

  const onTrouble = useCallback((err) => {
    if (err && isConnectionTrouble(err.kind)) setTrouble((t) => t || { kind: err.kind, text: err.text });
  }, []);
  const onChosen = useCallback(() => setTab("tree"), []);
  const select = useCallback((path) => selectRef.current(path), []);
  const onWatch = useCallback((p) => {
    setLivePaths((ps) => (ps.includes(p) ? ps : [...ps, p]));
    setTab("live");
  }, []);

  const loadPersistent = useCallback(() => {
    tavoJson(["persistent"])
      .then((list) => setPersistent(Array.isArray(list) ? list : []))
      .catch(onTrouble);
  }, [onTrouble]);

  useEffect(() => {
    tavoJson(["status"])
      .then(setStatus)
      .catch(onTrouble);
    loadPersistent();
  }, [generation, loadPersistent, onTrouble]);

  const retry = () => {
    setTrouble(null);
    setGeneration((g) => g + 1);
  };

  return (
    <TreeState onTrouble={onTrouble} onChosen={onChosen} selectRef={selectRef}>
      <main className="tavo-page">
        <PageSection>
          <Title headingLevel="h1">{T.pageTitle}</Title>
          <Content component="small" className="tavo-status">
            {status && status.port ? T.daemonAt(status.port.number, status.port.source) : T.daemonUnknown}
          </Content>
        </PageSection>
        {trouble && (
          <PageSection className="tavo-trouble-section">
            <Alert
              variant="danger"
              isInline
              className="tavo-trouble"
              data-kind={trouble.kind}
              title={T.troubleTitle[trouble.kind] || T.troubleTitle[Trouble.LOST]}
              actionLinks={<AlertActionLink onClick={retry}>{T.retry}</AlertActionLink>}
            >
              <p>{T.troubleHelp[trouble.kind]}</p>
              {trouble.text && <p className="tavo-mono">{trouble.text}</p>}
            </Alert>
          </PageSection>
        )}
        <PageSection>
          <Tabs activeKey={tab} onSelect={(_e, k) => setTab(k)} aria-label={T.pageTitle} mountOnEnter={false}>
            <Tab eventKey="tree" id="tavo-tab-tree" title={<TabTitleText>{T.tabTree}</TabTitleText>}>
              <TreeView
                persistent={persistent}
                loadPersistent={loadPersistent}
                onTrouble={onTrouble}
                onWatch={onWatch}
                generation={generation}
              />
            </Tab>
            <Tab eventKey="persistent" id="tavo-tab-persistent" title={<TabTitleText>{T.tabPersistent}</TabTitleText>}>
              <PersistentPane persistent={persistent} onReload={loadPersistent} onSelect={select} />
            </Tab>
            <Tab eventKey="live" id="tavo-tab-live" title={<TabTitleText>{T.tabLive}</TabTitleText>}>
              <LivePane
                paths={livePaths}
                onAdd={(p) => setLivePaths((ps) => (ps.includes(p) ? ps : [...ps, p]))}
                onRemove={(p) => setLivePaths((ps) => ps.filter((x) => x !== p))}
                onTrouble={onTrouble}
                generation={generation}
              />
            </Tab>
            <Tab eventKey="compare" id="tavo-tab-compare" title={<TabTitleText>{T.tabCompare}</TabTitleText>}>
              <ComparePane onTrouble={onTrouble} />
            </Tab>
          </Tabs>
        </PageSection>
      </main>
    </TreeState>
  );
}
