// SPDX-License-Identifier: MIT
// The details of the chosen node, read in one batch over one connection:
// what the daemon says of it, its instances and, for an action, its
// parameters. A property can be set in place and an action run from a form
// of its parameters; both are checked against the limits before they go.
import React, { memo, useDeferredValue, useEffect, useRef, useState } from "react";
import {
  ActionGroup,
  Alert,
  Button,
  Card,
  CardBody,
  CardTitle,
  DescriptionList,
  DescriptionListDescription,
  DescriptionListGroup,
  DescriptionListTerm,
  Form,
  FormGroup,
  FormHelperText,
  FormSelect,
  FormSelectOption,
  HelperText,
  HelperTextItem,
  List,
  ListItem,
  Spinner,
  TextInput,
  Title,
} from "./pf.js";

import { T } from "./strings.js";
import { isConnectionTrouble, tavoBatch, tavoJson, tavoctl } from "./tavoctl.js";
import { checkParam, checkValue, isNumeric, limitsText } from "./values.js";

// The persistent node that holds path (itself or a group above it), if any.
export function persistentOwner(persistent, path) {
  return (persistent || []).find((p) => path === p.path || path.startsWith(p.path + "/"));
}

// A group's children as PatternFly's plain list and inline link buttons,
// drawn with their classes: a group of hundreds waited for the components.
const ChildList = memo(function ChildList({ members, onSelect }) {
  return (
    <ul className="pf-v6-c-list pf-m-plain tavo-children">
      {members.map((c) => (
        <li key={c.path}>
          <button type="button" className="pf-v6-c-button pf-m-link pf-m-inline" onClick={() => onSelect(c.path)}>
            <span className="pf-v6-c-button__text">{c.name}</span>
          </button>{" "}
          ({T.kind[c.kind] || c.kind})
        </li>
      ))}
    </ul>
  );
});

function Term({ label, children }) {
  return (
    <DescriptionListGroup>
      <DescriptionListTerm>{label}</DescriptionListTerm>
      <DescriptionListDescription>{children}</DescriptionListDescription>
    </DescriptionListGroup>
  );
}

// Reads what the pane shows of a node: its description, instances and
// parameters, identified by their shape whatever order they come in.
async function readDetails(path, kind) {
  const commands = [
    ["describe", path],
    ["instances", path],
  ];
  if (kind === "action") commands.push(["params", path]);
  const results = await tavoBatch(commands);
  const out = {};
  for (const r of results) {
    if (!r || typeof r !== "object" || Array.isArray(r)) continue;
    if (Array.isArray(r.params)) out.params = r.params;
    else if (Array.isArray(r.instances)) out.instances = r.instances;
    else if (r.kind) out.node = r;
  }
  if (!out.node) {
    // The daemon answered nothing usable for the node itself: ask once more
    // alone, so that its own failure is what the page reports.
    out.node = await tavoJson(["describe", path]);
  }
  return out;
}

export const DetailsPane = memo(function DetailsPane({
  path,
  listed,
  members: current,
  persistent,
  onTrouble,
  onSelect,
  onChanged,
  onWatch,
  generation,
}) {
  // A group's children are drawn after the tree's own rows of the level
  // that brought them.
  const members = useDeferredValue(current);
  const [details, setDetails] = useState(null);
  const [error, setError] = useState(null);
  const [reads, setReads] = useState(0);
  const shown = useRef(null); // the path whose details are on the pane

  useEffect(() => {
    if (!path) return;
    let live = true;
    // A node read again after a change keeps its pane (and the answer to
    // the change) until the new details are in.
    if (shown.current !== path) setDetails(null);
    shown.current = path;
    setError(null);
    readDetails(path, listed && listed.kind)
      .then((d) => live && setDetails(d))
      .catch((err) => {
        if (!live) return;
        // The alert above says what failed; the pane no longer waits.
        if (isConnectionTrouble(err.kind)) onTrouble(err);
        setError(err.text);
      });
    return () => {
      live = false;
    };
  }, [path, reads, generation]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!path)
    return (
      <Card isPlain className="tavo-details">
        <CardBody>{T.chooseNode}</CardBody>
      </Card>
    );

  const node = details ? details.node : null;
  const owner = persistentOwner(persistent, path);
  return (
    <Card className="tavo-details" id="tavo-details">
      <CardTitle>
        <Title headingLevel="h2" size="lg">
          {T.detailsTitle}: <span className="tavo-mono">{path}</span>
        </Title>
      </CardTitle>
      <CardBody>
        {error && <Alert variant="warning" isInline isPlain title={error} />}
        {!node && !error && <Spinner size="md" aria-label={T.loading} />}
        {node && (
          <>
            <DescriptionList isHorizontal isCompact className="tavo-facts">
              <Term label={T.tag}>{node.tag}</Term>
              <Term label={T.kindLabel}>{T.kind[node.kind] || node.kind}</Term>
              <Term label={T.description}>{node.description || "—"}</Term>
              {node.kind === "property" && (
                <>
                  <Term label={T.value}>
                    <span className="tavo-mono" id="tavo-current-value">
                      {node.value}
                    </span>
                  </Term>
                  <Term label={T.datatype}>{node.datatype}</Term>
                  <Term label={T.limits}>{limitsText(node) || "—"}</Term>
                  <Term label={T.readonly}>{listed && listed.readonly ? T.readonlyYes : T.readonlyUnknown}</Term>
                </>
              )}
              <Term label={T.persistence}>
                {owner ? T.persistentBy(owner.action.path, owner.context.path) : T.notPersistent}
              </Term>
              <Term label={T.instances}>
                {details.instances && details.instances.length ? details.instances.join(", ") : T.noInstances}
              </Term>
              {node.kind === "group" && (
                <Term label={T.children}>
                  {members && members.length ? (
                    <ChildList members={members} onSelect={onSelect} />
                  ) : members ? (
                    T.noChildren
                  ) : (
                    T.loading
                  )}
                </Term>
              )}
            </DescriptionList>
            {node.kind === "property" && (
              <PropertyEditor
                key={path}
                node={node}
                onTrouble={onTrouble}
                onSet={(readonly) => {
                  setReads((n) => n + 1);
                  onChanged(path, readonly);
                }}
              />
            )}
            {node.kind === "property" && isNumeric(node) && (
              <Button variant="secondary" className="tavo-watch" onClick={() => onWatch(path)}>
                {T.watch}
              </Button>
            )}
            {node.kind === "action" && (
              <ActionForm
                key={path}
                node={node}
                params={details.params || []}
                onTrouble={onTrouble}
                onRan={() => onChanged(path)}
                onSelect={onSelect}
              />
            )}
          </>
        )}
      </CardBody>
    </Card>
  );
});

// A field for one value: true/false as a choice, everything else as text.
function ValueField({ id, field, value, onChange, invalid, required, describedBy }) {
  if (field.datatype === "boolean")
    return (
      <FormSelect id={id} value={value} onChange={(_e, v) => onChange(v)} aria-describedby={describedBy}>
        {!required && <FormSelectOption value="" label="—" />}
        <FormSelectOption value="true" label={T.trueWord} />
        <FormSelectOption value="false" label={T.falseWord} />
      </FormSelect>
    );
  return (
    <TextInput
      id={id}
      value={value}
      onChange={(_e, v) => onChange(v)}
      validated={invalid ? "error" : "default"}
      isRequired={required}
      aria-describedby={describedBy}
    />
  );
}

function PropertyEditor({ node, onSet, onTrouble }) {
  const [value, setValue] = useState(node.value);
  const [problem, setProblem] = useState(null); // our own check
  const [refusal, setRefusal] = useState(null); // the daemon's text
  const [done, setDone] = useState(null);
  const [busy, setBusy] = useState(false);

  const submit = (e) => {
    e.preventDefault();
    setDone(null);
    setRefusal(null);
    const broken = checkValue(node, value);
    setProblem(broken);
    if (broken) return;
    setBusy(true);
    tavoctl(["set", node.path, value], { admin: true })
      .then(() => {
        setDone(T.valueSet(value));
        onSet(false);
      })
      .catch((err) => {
        if (isConnectionTrouble(err.kind)) onTrouble(err);
        else {
          setRefusal(err.text);
          if (err.exitStatus === 20) onSet(true);
        }
      })
      .finally(() => setBusy(false));
  };

  const limits = limitsText(node);
  return (
    <Form onSubmit={submit} className="tavo-editor" isHorizontal>
      <FormGroup label={T.newValue} fieldId="tavo-new-value">
        <ValueField
          id="tavo-new-value"
          field={node}
          value={value}
          onChange={(v) => {
            setValue(v);
            setProblem(null);
          }}
          invalid={problem || refusal}
          required
          describedBy="tavo-new-value-help"
        />
        <FormHelperText>
          <HelperText id="tavo-new-value-help" aria-live="polite">
            {problem && (
              <HelperTextItem variant="error" className="tavo-check">
                {problem}
              </HelperTextItem>
            )}
            {refusal && (
              <HelperTextItem variant="error" className="tavo-refusal">
                {T.refusedBy(refusal)}
              </HelperTextItem>
            )}
            {done && (
              <HelperTextItem variant="success" className="tavo-done">
                {done}
              </HelperTextItem>
            )}
            {!problem && !refusal && !done && limits && <HelperTextItem>{limits}</HelperTextItem>}
          </HelperText>
        </FormHelperText>
      </FormGroup>
      <ActionGroup>
        <Button type="submit" variant="primary" isDisabled={busy} isLoading={busy}>
          {T.setValue}
        </Button>
      </ActionGroup>
    </Form>
  );
}

function ActionForm({ node, params, onTrouble, onRan, onSelect }) {
  const [values, setValues] = useState(() => params.map(() => ""));
  const [problems, setProblems] = useState(() => params.map(() => null));
  const [answer, setAnswer] = useState(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    setValues(params.map(() => ""));
    setProblems(params.map(() => null));
  }, [params]);

  const submit = (e) => {
    e.preventDefault();
    setAnswer(null);
    const found = params.map((p, i) => checkParam(p, values[i] || ""));
    setProblems(found);
    if (found.some(Boolean)) return;
    // By name, so that an optional one left empty is simply not given.
    const args = params.map((p, i) => [p.name, values[i] || ""]).filter(([, v]) => v !== "").map(([n, v]) => `${n}=${v}`);
    setBusy(true);
    tavoJson(["run", node.path, ...args], { admin: true })
      .then((res) => {
        setAnswer({ ok: true, created: res.created || [] });
        onRan();
      })
      .catch((err) => {
        if (isConnectionTrouble(err.kind)) onTrouble(err);
        else setAnswer({ ok: false, text: err.text });
      })
      .finally(() => setBusy(false));
  };

  return (
    <Form onSubmit={submit} className="tavo-action">
      <Title headingLevel="h3" size="md">
        {T.parameters}
      </Title>
      {!params.length && <p>{T.noParameters}</p>}
      {params.map((p, i) => {
        const id = `tavo-param-${i}`;
        const limits = limitsText(p);
        return (
          <FormGroup key={p.name} label={p.name} isRequired={p.mandatory} fieldId={id}>
            <ValueField
              id={id}
              field={p}
              value={values[i] || ""}
              required={p.mandatory}
              invalid={problems[i]}
              describedBy={id + "-help"}
              onChange={(v) => {
                setValues((vs) => vs.map((x, j) => (j === i ? v : x)));
                setProblems((ps) => ps.map((x, j) => (j === i ? null : x)));
              }}
            />
            <FormHelperText>
              <HelperText id={id + "-help"}>
                {problems[i] ? (
                  <HelperTextItem variant="error" className="tavo-check">
                    {problems[i]}
                  </HelperTextItem>
                ) : (
                  <HelperTextItem>
                    {[p.description, limits, p.mandatory ? T.mandatory : T.optional].filter(Boolean).join(" · ")}
                  </HelperTextItem>
                )}
                {!p.mandatory && <HelperTextItem>{T.defaultNotReported}</HelperTextItem>}
              </HelperText>
            </FormHelperText>
          </FormGroup>
        );
      })}
      <ActionGroup>
        <Button type="submit" variant="primary" isDisabled={busy} isLoading={busy}>
          {T.run}
        </Button>
      </ActionGroup>
      <div aria-live="polite">
        {answer && answer.ok && (
          <Alert variant="success" isInline title={T.runDone(node.path)} className="tavo-run-answer">
            {answer.created.length ? (
              <>
                <p>{T.created}</p>
                <List className="tavo-created">
                  {answer.created.map((c) => (
                    <ListItem key={c.tag}>
                      <Button variant="link" isInline onClick={() => onSelect(c.path)}>
                        {c.path}
                      </Button>{" "}
                      (#{c.tag})
                    </ListItem>
                  ))}
                </List>
              </>
            ) : (
              <p>{T.createdNone}</p>
            )}
          </Alert>
        )}
        {answer && !answer.ok && (
          <Alert variant="danger" isInline title={T.refusedBy(answer.text)} className="tavo-run-answer" />
        )}
      </div>
    </Form>
  );
}
