// SPDX-License-Identifier: MIT
// The page's only way to the daemon: tavoctl, spawned on the host through
// the Cockpit bridge with the logged-in user's rights (and, for changes,
// administrative access where the session has it). Every spawn carries
// --timeout, and a timer of our own closes a spawn that outlives it, so
// that no view ever waits for ever.

// Seconds that each call of tavoctl may take (its --timeout).
export const CALL_TIMEOUT = 5;

// What went wrong, as the alert names it.
export const Trouble = {
  NO_DAEMON: "no-daemon", // nothing listens at the daemon's port
  TIMEOUT: "timeout", // the daemon did not answer within the time bound
  LOST: "lost", // the connection broke during a call
  NO_TOOL: "no-tool", // tavoctl is not installed
  BRIDGE: "bridge", // the console's own connection failed
  REFUSED: "refused", // the daemon (or tavoctl, before sending) said no
};

// tavoctl's exit codes (tavoctl(1), EXIT STATUS).
const EXIT_NO_DAEMON = 2;
const EXIT_CONNECTION = 3;

// Reads every JSON value in a text, in order: one document, several
// documents one after the other (pretty-printed or one a line), with any
// line that is not JSON (such as a library's own message on standard
// output) passed over.
export function jsonValues(text) {
  // Most often the text is one document (a line of batch, a run's output).
  try {
    const v = JSON.parse(text);
    if (v !== null && typeof v === "object") return [v];
  } catch {
    // several documents, or lines that are not JSON: read them one by one
  }
  const values = [];
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    if (c !== "{" && c !== "[") {
      // Not the start of a document: skip to the next line.
      const nl = text.indexOf("\n", i);
      if (nl < 0) break;
      i = nl + 1;
      continue;
    }
    const end = documentEnd(text, i);
    if (end < 0) break;
    try {
      values.push(JSON.parse(text.slice(i, end)));
      i = end;
    } catch {
      const nl = text.indexOf("\n", i);
      if (nl < 0) break;
      i = nl + 1;
    }
  }
  return values;
}

// The index just past the object or array that starts at text[start], or -1.
function documentEnd(text, start) {
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === "{" || c === "[") {
      depth++;
    } else if (c === "}" || c === "]") {
      if (--depth === 0) return i + 1;
    }
  }
  return -1;
}

// The results of a batch run, whichever form tavoctl gives them in: one
// document a command, or one document (an array, or an object with a list
// under "results") holding an entry per command, where an entry may wrap
// the command's own output under "result", "output" or "value".
export function batchResults(text) {
  let values = jsonValues(text);
  if (values.length === 1) {
    const v = values[0];
    if (Array.isArray(v) && v.every(isWrapped)) values = v;
    else if (v && !Array.isArray(v) && Array.isArray(v.results)) values = v.results;
  }
  return values.map((v) => (isWrapped(v) ? unwrap(v) : v));
}

const WRAPPERS = ["result", "output"];
function isWrapped(v) {
  return (
    v !== null &&
    typeof v === "object" &&
    !Array.isArray(v) &&
    ("line" in v || "command" in v || "ok" in v || "error" in v) &&
    (WRAPPERS.some((k) => k in v) || "error" in v)
  );
}
function unwrap(v) {
  for (const k of WRAPPERS) if (k in v) return v[k];
  return { error: v.error };
}

// The one line that tavoctl writes on standard error for a failure, without
// the program's name ("tavoctl: set /Port/MTU: Value out of range: ...").
export function errorText(stderr) {
  const lines = String(stderr || "")
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "" && l !== "Could not send request");
  const line = lines.length ? lines[lines.length - 1] : "";
  // A line of a batch names its number; the page asked one command.
  return line.replace(/^tavoctl:\s*/, "").replace(/^(batch: )?line \d+: /, "");
}

// What the page shows for a failed run: its kind and the tool's own text.
export function classify({ exitStatus, problem, stderr, elapsed, timeout }) {
  const text = errorText(stderr);
  if (problem === "not-found") return { kind: Trouble.NO_TOOL, text };
  if (problem) return { kind: Trouble.BRIDGE, text: text || problem };
  if (exitStatus === EXIT_NO_DAEMON) return { kind: Trouble.NO_DAEMON, text };
  if (exitStatus === EXIT_CONNECTION) {
    // tavoctl reports a call that ran out of time as a lost connection;
    // one that took the whole time bound is a timeout.
    const timedOut = elapsed >= timeout * 1000 * 0.9 || /time(d)? ?out/i.test(text);
    return { kind: timedOut ? Trouble.TIMEOUT : Trouble.LOST, text };
  }
  return { kind: Trouble.REFUSED, text, exitStatus };
}

// Failures of the connection itself, which the page shows as an alert with
// a retry, rather than beside a field.
export function isConnectionTrouble(kind) {
  return kind !== Trouble.REFUSED;
}

export class TavoError extends Error {
  constructor(info) {
    super(info.text || info.kind);
    this.kind = info.kind;
    this.exitStatus = info.exitStatus;
    this.text = info.text;
  }
}

// Runs `tavoctl --timeout T ARGS...` and resolves with its standard output;
// rejects with a TavoError. options: input (standard input text), admin (ask
// for administrative access where the session has it), timeout (seconds).
export function tavoctl(args, options = {}) {
  const timeout = options.timeout || CALL_TIMEOUT;
  const argv = ["tavoctl", "--timeout", String(timeout), ...args];
  const open = { payload: "stream", spawn: argv, err: "message" };
  if (options.admin) open.superuser = "try";
  const started = performance.now();
  return new Promise((resolve, reject) => {
    // A process of its own, on a channel of the bridge's (as a spawn is),
    // whose "ready" and output the page acknowledges at once.
    const proc = window.cockpit.channel(open);
    let out = "";
    // tavoctl bounds its connect and every call; a run of many calls may
    // take longer, so the page's own bound allows for a walk's length.
    const guard = window.setTimeout(() => proc.close("timeout"), (options.overall || timeout * 2 + 3) * 1000);
    proc.addEventListener("ready", () => acknowledge());
    proc.addEventListener("message", (_event, data) => {
      out += data;
      acknowledge();
    });
    proc.addEventListener("close", (_event, closed) => {
      window.clearTimeout(guard);
      const ex = closeInfo(closed);
      if (!ex) {
        resolve(out);
        return;
      }
      const timedOut = ex.problem === "timeout";
      const info = classify({
        exitStatus: timedOut ? EXIT_CONNECTION : ex.exit_status,
        problem: timedOut ? null : ex.problem,
        stderr: closed.message,
        elapsed: timedOut ? Infinity : performance.now() - started,
        timeout,
      });
      const err = new TavoError(info);
      err.output = out;
      reject(err);
    });
    if (options.input !== undefined) proc.send(options.input);
    proc.control({ command: "done" });
  });
}

// The console's web service writes to the browser's connection without
// TCP_NODELAY: a message it sends while the one before is not yet
// acknowledged waits in its kernel until the browser's delayed
// acknowledgement comes, some 40 ms later. The browser acknowledges at once
// whatever arrived before it sends something itself, so the page answers
// every message that may have more behind it (a channel's "ready", a piece
// of an answer) with one byte on a channel of the "null" payload, which
// the bridge drops and answers nothing to.
let nullChannel = null;

export function acknowledge() {
  const cockpit = window.cockpit;
  if (!cockpit || typeof cockpit.channel !== "function") return;
  if (!nullChannel || !nullChannel.valid) {
    const ch = cockpit.channel({ payload: "null" });
    // Its own "ready" wants the same.
    if (ch.addEventListener) ch.addEventListener("ready", () => ch.send(" "));
    nullChannel = ch;
  }
  nullChannel.send(" ");
}

// The page's own long-lived `tavoctl --json batch --keep-going -`: one
// process a page, on a channel of its own (batch answers each line at once
// on a pipe), so that a request costs a line through an open channel
// rather than a new process. Every request is followed by a `status` line,
// whose one-line document ends the request's answer: a refused command
// prints nothing, and its error (standard error, merged into the stream)
// comes before the end; a request's own status commands answer in the same
// form, and are counted. Requests go out one at a time, each once the one
// before has answered: batch writes the answers of the lines it has read
// together, so that a request sent behind another would hold back the
// other's answer until its own is in. A process that ends with requests
// in flight has them
// run again one process each (which tells no daemon, a timeout and a lost
// connection apart as ever); one that does not answer in time is closed,
// not waited for, and the next request starts another.
const END = "status";

function isEnd(v) {
  return v !== null && typeof v === "object" && "port" in v && "code" in v && "text" in v;
}

// How a closed channel ended, in the terms of a spawn's failure: null for
// a process that exited with 0.
function closeInfo(options) {
  const o = options || {};
  if (o.problem) return { problem: o.problem };
  if (o["exit-signal"] !== undefined) return { exit_signal: o["exit-signal"] };
  if (o["exit-status"]) return { exit_status: o["exit-status"] };
  return null;
}

class Pipe {
  constructor() {
    this.proc = null;
    this.pending = []; // { resolve, reject, fallback, started, timeout, guard, lines }
    this.buffer = "";
    this.broken = false; // the bridge cannot run it: one process a call
  }

  usable() {
    return !this.broken && window.cockpit && typeof window.cockpit.channel === "function";
  }

  start() {
    const argv = ["tavoctl", "--timeout", String(CALL_TIMEOUT), "--json", "batch", "--keep-going", "-"];
    const proc = window.cockpit.channel({ payload: "stream", spawn: argv, err: "out" });
    this.proc = proc;
    this.buffer = "";
    proc.addEventListener("ready", () => acknowledge());
    proc.addEventListener("message", (_event, data) => {
      if (this.proc !== proc) return;
      if (this.pending.length) acknowledge();
      this.receive(data);
    });
    proc.addEventListener("close", (_event, options) => this.ended(proc, closeInfo(options)));
  }

  // Sends the lines and resolves with their standard output; rejects as a
  // run of its own would. fallback: the same request as a process of its own.
  run(lines, { overall, fallback }) {
    return new Promise((resolve, reject) => {
      if (!this.proc) this.start();
      // The request's own status commands answer as the end does.
      const ends = 1 + lines.filter((l) => /^"?status"?( |$)/.test(l)).length;
      const text = lines.map((l) => l + "\n").join("") + END + "\n";
      const req = { resolve, reject, fallback, started: performance.now(), lines: [], ends, text };
      req.guard = window.setTimeout(() => this.stuck(), (overall || CALL_TIMEOUT * 2 + 3) * 1000);
      this.pending.push(req);
      if (this.pending.length === 1) this.proc.send(text);
    });
  }

  receive(data) {
    this.buffer += data;
    let nl;
    while ((nl = this.buffer.indexOf("\n")) >= 0) {
      const line = this.buffer.slice(0, nl);
      this.buffer = this.buffer.slice(nl + 1);
      const req = this.pending[0];
      if (!req) continue;
      // Only a line that may be a status is read as JSON here: an answer
      // is parsed once, by its caller.
      let end = false;
      if (line.startsWith("{") && line.includes('"port"')) {
        try {
          end = isEnd(JSON.parse(line));
        } catch {
          end = false;
        }
      }
      if (end && --req.ends > 0) end = false;
      if (!end) {
        req.lines.push(line);
        continue;
      }
      this.pending.shift();
      window.clearTimeout(req.guard);
      if (this.pending.length) this.proc.send(this.pending[0].text);
      const errors = req.lines.filter((l) => l.startsWith("tavoctl:"));
      const out = req.lines.filter((l) => !l.startsWith("tavoctl:")).join("\n") + "\n";
      if (!errors.length) {
        req.resolve(out);
      } else {
        const err = new TavoError({ kind: Trouble.REFUSED, text: errorText(errors.join("\n")) });
        err.output = out;
        req.reject(err);
      }
    }
  }

  // The page's bound passed: the process is closed (the bridge ends it,
  // nothing waits for that), and the requests behind this one, which
  // waited for the same daemon, time out with it.
  stuck() {
    const proc = this.proc;
    this.proc = null;
    if (proc) proc.close("timeout");
    this.fail(this.pending, null, true);
  }

  ended(proc, ex) {
    if (this.proc !== proc) return;
    this.proc = null;
    // Not there, or not allowed: one process a call from now on. The
    // console's own connection ending is no reason to give it up.
    if (ex && ex.problem && !["disconnected", "terminated", "timeout"].includes(ex.problem))
      this.broken = true;
    // A call that took the whole time bound timed out, and so do the
    // requests behind it; after any other end each runs again as a
    // process of its own.
    const head = this.pending[0];
    const timedOut =
      head &&
      ex &&
      ex.exit_status === EXIT_CONNECTION &&
      performance.now() - head.started >= CALL_TIMEOUT * 1000 * 0.9;
    this.fail(this.pending, ex, timedOut);
  }

  fail(requests, ex, timedOut) {
    this.pending = [];
    for (const req of requests) {
      window.clearTimeout(req.guard);
      if (timedOut)
        req.reject(new TavoError({ kind: Trouble.TIMEOUT, text: errorText(req.lines.join("\n")) }));
      else req.fallback().then(req.resolve, req.reject);
    }
  }
}

const pipe = new Pipe();

// Starts the page's batch before its first request, so that the process
// comes up while the page draws itself rather than after.
export function startSession() {
  if (pipe.usable() && !pipe.proc) pipe.start();
  acknowledge(); // opens the null channel now, not with the first answer
}

// Whether a request can go through the page's batch: a read of the
// logged-in user's, with the usual time bound, in words that fit a line.
function pipeable(commands, options) {
  if (!pipe.usable() || options.admin || options.timeout || options.input !== undefined) return false;
  return commands.every((c) => c.every((w) => !/[\r\n]/.test(String(w))));
}

function batchLine(command) {
  return [...command, "--json"].map(batchWord).join(" ");
}

// `tavoctl --json ARGS...`, parsed: the first JSON document of its output.
export async function tavoJson(args, options = {}) {
  const once = () => tavoctl(["--json", ...args], options);
  const out = pipeable([args], options)
    ? await pipe.run([batchLine(args)], { overall: options.overall, fallback: once })
    : await once();
  const values = jsonValues(out);
  if (!values.length) throw new TavoError({ kind: Trouble.REFUSED, text: out.trim() });
  return values[0];
}

// Quotes a word for a batch line: "..." with a backslash before " and \.
export function batchWord(word) {
  return '"' + String(word).replace(/["\\]/g, (c) => "\\" + c) + '"';
}

// Runs many commands over one connection (`tavoctl batch -`), each an
// argument list, and resolves with one result a command (undefined where a
// command gave none). With keepGoing a refused line does not end the run.
export async function tavoBatch(commands, { keepGoing = true, ...options } = {}) {
  const lines = commands.map(batchLine);
  const args = ["--json", "batch", "-"];
  if (keepGoing) args.push("--keep-going");
  const once = () => tavoctl(args, { ...options, input: lines.join("\n") + "\n" });
  let out;
  try {
    out =
      keepGoing && pipeable(commands, options)
        ? await pipe.run(lines, { overall: options.overall, fallback: once })
        : await once();
  } catch (err) {
    if (err.kind !== Trouble.REFUSED || err.output === undefined) throw err;
    out = err.output; // some lines were refused; the others answered
  }
  return batchResults(out);
}
