// SPDX-License-Identifier: MIT
// The live view: chosen integer properties read together (one
// `tavoctl get P...`) at the interval the user sets, each with a small
// chart of its recent values. The next read is asked for only once the last
// one answered, so a slow daemon never piles reads up.
import React, { useEffect, useRef, useState } from "react";
import {
  Button,
  Card,
  CardBody,
  CardTitle,
  Content,
  Flex,
  FlexItem,
  Form,
  FormGroup,
  FormHelperText,
  Gallery,
  HelperText,
  HelperTextItem,
  TextInput,
  Title,
} from "./pf.js";

import { T } from "./strings.js";
import { ViewIntro } from "./view.jsx";
import { isConnectionTrouble, jsonValues, tavoJson } from "./tavoctl.js";

const KEEP = 60; // readings kept a property

export function Sparkline({ path, values }) {
  const w = 240;
  const h = 48;
  const nums = values.map(Number).filter((v) => Number.isFinite(v));
  const min = nums.length ? Math.min(...nums) : 0;
  const max = nums.length ? Math.max(...nums) : 0;
  const span = max - min || 1;
  const step = nums.length > 1 ? w / (nums.length - 1) : 0;
  const points = nums.map((v, i) => `${(i * step).toFixed(1)},${(h - 4 - ((v - min) / span) * (h - 8)).toFixed(1)}`);
  return (
    <svg className="tavo-spark" width={w} height={h} viewBox={`0 0 ${w} ${h}`} role="img" aria-label={T.chartLabel(path, nums.length, min, max)}>
      <polyline points={points.join(" ")} fill="none" stroke="currentColor" strokeWidth="2" />
    </svg>
  );
}

export function LivePane({ paths, onAdd, onRemove, onTrouble, generation }) {
  const [interval, setIntervalText] = useState("2");
  const [history, setHistory] = useState({});
  const [errors, setErrors] = useState({});
  const [lastRead, setLastRead] = useState(null);
  const [newPath, setNewPath] = useState("");
  const [addProblem, setAddProblem] = useState(null);
  const stopped = useRef(false);

  const seconds = Number(interval);
  const intervalOk = Number.isFinite(seconds) && seconds >= 0.2 && seconds <= 3600;

  useEffect(() => {
    if (!paths.length || !intervalOk) return;
    stopped.current = false;
    let timer = null;
    const take = (obj) => {
      const now = new Date();
      setHistory((h) => {
        const n = { ...h };
        for (const p of paths) if (p in obj) n[p] = [...(n[p] || []), obj[p]].slice(-KEEP);
        return n;
      });
      setErrors(() => {
        const e = {};
        for (const p of paths) if (!(p in obj)) e[p] = true;
        return e;
      });
      setLastRead(now);
    };
    const poll = () => {
      tavoJson(["get", ...paths])
        .then((obj) => {
          if (stopped.current) return;
          take(obj);
          timer = window.setTimeout(poll, seconds * 1000);
        })
        .catch((err) => {
          if (stopped.current) return;
          if (isConnectionTrouble(err.kind)) {
            onTrouble(err); // polling resumes with the retry
            return;
          }
          // Some paths failed: the others were still read.
          const got = jsonValues(err.output || "")[0];
          take(got && typeof got === "object" ? got : {});
          timer = window.setTimeout(poll, seconds * 1000);
        });
    };
    poll();
    return () => {
      stopped.current = true;
      if (timer) window.clearTimeout(timer);
    };
  }, [paths.join("\n"), seconds, intervalOk, generation]); // eslint-disable-line react-hooks/exhaustive-deps

  const add = (e) => {
    e.preventDefault();
    const p = newPath.trim();
    if (!p) return;
    tavoJson(["describe", p])
      .then((node) => {
        if (node.kind !== "property" || node.datatype !== "integer") setAddProblem(T.notNumeric);
        else {
          setAddProblem(null);
          setNewPath("");
          onAdd(node.path);
        }
      })
      .catch((err) => (isConnectionTrouble(err.kind) ? onTrouble(err) : setAddProblem(err.text)));
  };

  return (
    <div className="tavo-live">
      <ViewIntro title={T.liveTitle} help={T.liveHelp} />
      <Form isHorizontal onSubmit={add} className="tavo-live-form">
        <FormGroup label={T.interval} fieldId="tavo-interval">
          <TextInput
            id="tavo-interval"
            type="number"
            min="0.2"
            step="0.1"
            value={interval}
            validated={intervalOk ? "default" : "error"}
            onChange={(_e, v) => setIntervalText(v)}
            aria-describedby="tavo-interval-help"
          />
          <FormHelperText>
            <HelperText id="tavo-interval-help">
              <HelperTextItem variant={intervalOk ? "default" : "error"}>{T.badInterval}</HelperTextItem>
            </HelperText>
          </FormHelperText>
        </FormGroup>
        <FormGroup label={T.addPath} fieldId="tavo-live-path">
          <Flex>
            <FlexItem grow={{ default: "grow" }}>
              <TextInput id="tavo-live-path" value={newPath} onChange={(_e, v) => setNewPath(v)} aria-describedby="tavo-live-path-help" />
            </FlexItem>
            <FlexItem>
              <Button type="submit" variant="secondary">
                {T.add}
              </Button>
            </FlexItem>
          </Flex>
          <FormHelperText>
            <HelperText id="tavo-live-path-help" aria-live="polite">
              {addProblem && <HelperTextItem variant="error">{addProblem}</HelperTextItem>}
            </HelperText>
          </FormHelperText>
        </FormGroup>
      </Form>
      {!paths.length && <Content component="p">{T.liveNone}</Content>}
      {lastRead && (
        <Content component="small" className="tavo-last-read">
          {T.lastRead(lastRead.toLocaleTimeString())}
        </Content>
      )}
      <Gallery hasGutter minWidths={{ default: "280px" }} className="tavo-live-cards">
        {paths.map((p) => {
          const values = history[p] || [];
          return (
            <Card key={p} isCompact className="tavo-live-card" data-path={p}>
              <CardTitle>
                <Title headingLevel="h3" size="md" className="tavo-mono">
                  {p}
                </Title>
              </CardTitle>
              <CardBody>
                <div className="tavo-live-value" aria-live="off">
                  {errors[p] ? "—" : values.length ? values[values.length - 1] : "…"}
                </div>
                <Sparkline path={p} values={values} />
                <Button variant="link" isInline aria-label={T.removeNamed(p)} onClick={() => onRemove(p)}>
                  {T.remove}
                </Button>
              </CardBody>
            </Card>
          );
        })}
      </Gallery>
    </div>
  );
}
