// SPDX-License-Identifier: MIT
// The live tree beside a snapshot file the user chooses: the file goes to
// `tavoctl diff /dev/stdin -` on standard input, and its lines (+ added,
// - removed, ~ changed) are shown as tavoctl prints them.
import React, { useState } from "react";
import {
  Alert,
  Button,
  Content,
  Form,
  FormGroup,
  FormHelperText,
  HelperText,
  HelperTextItem,
  List,
  ListItem,
  Title,
} from "./pf.js";

import { T } from "./strings.js";
import { ViewIntro } from "./view.jsx";
import { isConnectionTrouble, tavoctl } from "./tavoctl.js";
import { diffGroups } from "./diff.js";

const EXIT_DIFFERENT = 1;

export function ComparePane({ onTrouble }) {
  const [file, setFile] = useState(null);
  const [result, setResult] = useState(null);
  const [problem, setProblem] = useState(null);
  const [busy, setBusy] = useState(false);

  const compare = async (e) => {
    e.preventDefault();
    if (!file) return;
    setBusy(true);
    setResult(null);
    setProblem(null);
    try {
      const text = await file.text();
      let out;
      try {
        out = await tavoctl(["diff", "/dev/stdin", "-"], { input: text, overall: 60 });
      } catch (err) {
        if (err.exitStatus !== EXIT_DIFFERENT) throw err;
        out = err.output || "";
      }
      setResult(diffGroups(out));
    } catch (err) {
      if (err.kind && isConnectionTrouble(err.kind)) onTrouble(err);
      else setProblem(T.notSnapshot(err.text || String(err)));
    } finally {
      setBusy(false);
    }
  };

  const section = (title, lines, cls) => (
    <div className={"tavo-diff-" + cls}>
      <Title headingLevel="h3" size="md">
        {title} ({lines.length})
      </Title>
      {lines.length ? (
        <List isPlain className="tavo-mono">
          {lines.map((l) => (
            <ListItem key={l}>{l}</ListItem>
          ))}
        </List>
      ) : (
        <Content component="p">{T.noneHere}</Content>
      )}
    </div>
  );

  return (
    <div className="tavo-compare">
      <ViewIntro title={T.compareTitle} help={T.compareHelp} />
      <Form onSubmit={compare}>
        <FormGroup label={T.snapshotFile} fieldId="tavo-snapshot-file">
          <input
            id="tavo-snapshot-file"
            type="file"
            accept=".json,application/json"
            className="tavo-file"
            aria-describedby="tavo-snapshot-help"
            onChange={(e) => setFile(e.target.files[0] || null)}
          />
          <FormHelperText>
            <HelperText id="tavo-snapshot-help" aria-live="polite">
              {problem && (
                <HelperTextItem variant="error" className="tavo-compare-problem">
                  {problem}
                </HelperTextItem>
              )}
            </HelperText>
          </FormHelperText>
        </FormGroup>
        <div>
          <Button type="submit" variant="primary" isDisabled={!file || busy} isLoading={busy}>
            {T.compare}
          </Button>
        </div>
      </Form>
      {result && (
        <div className="tavo-diff" aria-live="polite">
          {!result.added.length && !result.removed.length && !result.changed.length ? (
            <Alert variant="success" isInline title={T.same} />
          ) : (
            <Alert variant="info" isInline title={T.counts(result.added.length, result.removed.length, result.changed.length)} />
          )}
          {section(T.added, result.added, "added")}
          {section(T.removed, result.removed, "removed")}
          {section(T.changed, result.changed, "changed")}
        </div>
      )}
    </div>
  );
}
