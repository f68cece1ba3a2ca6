# SPDX-License-Identifier: MIT
"""tavo-exporter in front of tavosim, read by independent clients.

Run one case: exporter_test.py CASE --exporter PATH --tavosim PATH [--tavoctl PATH].
Every server takes a free port of 127.0.0.1 (port 0) and says which in its
log: tavosim, the exporter (its --port names the daemon's, which the library
then takes from TAVO_TCP_PORT ahead of "/etc/tavo.conf") and Prometheus. So
the cases need no namespace and no privilege, and run side by side.
Exit status 0 pass, 1 fail, 77 skip.
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # pragma: no cover
    print("SKIP: python3-prometheus-client is not installed")
    sys.exit(77)

# The calls that only read: handshake, navigation, values, descriptions,
# instances, persistence records, last status. Never 107 (set), 109 (action)
# or 113 (refresh).
READ_APIS = {100, 101, 102, 103, 104, 105, 106, 108, 110, 111, 112, 114}

# A tree with every kind of text the exposition must escape, and a property
# that an action deletes.
ODD_TREE = {
    "nodes": [
        {"kind": "group", "name": 'Odd "G\\roup', "children": [
            {"kind": "property", "name": 'Quote"Back\\slash',
             "value": 'line1\nline2 "q" \\b'},
            {"kind": "property", "name": "Neg", "datatype": "integer",
             "min": -100, "max": 100, "value": -42},
            {"kind": "property", "name": "Flag", "datatype": "boolean", "value": True},
            {"kind": "property", "name": "Ünicode", "value": "grüße ✓"},
            {"kind": "property", "name": "Addr", "datatype": "ipv4", "value": "10.1.2.3"},
            {"kind": "action", "name": "Noop"},
        ]},
        {"kind": "group", "name": "Deleter", "children": [
            {"kind": "property", "name": "Doomed", "datatype": "integer", "value": 7},
            {"kind": "property", "name": "Kept", "datatype": "integer", "value": 8},
            {"kind": "action", "name": "Kill", "run": {"delete": "Doomed"}},
        ]},
        {"kind": "group", "name": "Made", "children": [
            {"kind": "action", "name": "Make", "run": {"create": {
                "kind": "property", "name": "New", "datatype": "integer", "value": 5}}},
        ]},
    ]
}


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Rig:
    """tavosim and tavo-exporter as child processes, in a scratch directory."""

    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="tavo-exporter-test-")
        self.sim = None
        self.daemon_port = None  # the first tavosim's; later ones take it again
        self.exporter = None
        self.exporter_port = None
        self.children = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def start_sim(self, tree=None, faults=()):
        # A restarted daemon comes back on the port the exporter was given.
        cmd = [self.args.tavosim, "-v", "--port", str(self.daemon_port or 0)]
        if tree is not None:
            with open(self.path("tree.json"), "w", encoding="utf-8") as f:
                json.dump(tree, f, ensure_ascii=False)
            cmd += ["--tree", self.path("tree.json")]
        for rule in faults:
            cmd += ["--fault", rule]
        log = open(self.path("tavosim.log"), "a", encoding="utf-8")
        self.sim = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=log, text=True)
        self.children.append(self.sim)
        line = self.sim.stdout.readline()
        m = re.search(r"serving .* on 127\.0\.0\.1:(\d+)$", line.strip())
        check(m, "tavosim did not start: " + line + self.log("tavosim.log")[-1000:])
        self.daemon_port = int(m[1])

    def stop_sim(self):
        self.sim.terminate()
        self.sim.wait(10)

    def start_exporter(self, *extra):
        check(self.daemon_port, "no daemon port to give the exporter")
        cmd = [self.args.exporter, "--listen", "127.0.0.1:0", "--port", str(self.daemon_port),
               "-v", *extra]
        name = f"exporter{len(self.children):02d}.log"  # each run's own, for its port line
        log = open(self.path(name), "w", encoding="utf-8")
        self.exporter = subprocess.Popen(cmd, stdout=log, stderr=log)
        self.children.append(self.exporter)
        port = wait_for_line(self.exporter, self.path(name),
                             r"^tavo-exporter \S+: serving http://127\.0\.0\.1:(\d+)/metrics$")
        check(port, "tavo-exporter did not start: " + self.log(name))
        self.exporter_port = int(port)

    def stop_exporter(self):
        self.exporter.terminate()
        check(self.exporter.wait(10) == 0, "tavo-exporter did not end cleanly on SIGTERM")

    def exporter_url(self, path):
        return f"http://127.0.0.1:{self.exporter_port}{path}"

    def scrape(self, timeout=10):
        """The text of GET /metrics; the HTTP client gives up after `timeout`."""
        with urllib.request.urlopen(self.exporter_url("/metrics"), timeout=timeout) as r:
            check(r.status == 200, f"status {r.status}")
            check(r.headers["Content-Type"].startswith("text/plain; version=0.0.4"),
                  "content type " + r.headers["Content-Type"])
            return r.read().decode("utf-8")

    def log(self, name):
        if name == "exporter.log":  # every run's, in order
            return "".join(self.log(n) for n in sorted(os.listdir(self.dir))
                           if n.startswith("exporter") and n.endswith(".log"))
        try:
            with open(self.path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def sim_calls(self):
        """(connection, api) of every request tavosim logged."""
        return [(int(m[1]), int(m[2]))
                for m in re.finditer(r"^tavosim: #(\d+) (\d{3}) ", self.log("tavosim.log"), re.M)]

    def tavoctl(self, *argv):
        check(self.args.tavoctl, "tavoctl was not built")
        env = dict(os.environ, TAVO_TCP_PORT=str(self.daemon_port))
        subprocess.run([self.args.tavoctl, *argv], check=True, capture_output=True, timeout=30,
                       env=env)

    def close(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_for_line(proc, path, pattern, seconds=20):
    """The first group of the first line of the file at `path` that matches,
    once the process has written it; None if it ends or takes too long."""
    regex = re.compile(pattern, re.M)
    for _ in range(int(seconds / 0.05)):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                m = regex.search(f.read())
            if m:
                return m[1]
        except OSError:
            pass
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def parse(text):
    """{(name, labels as a sorted tuple): value} of every sample, by Python's parser."""
    samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            check(key not in samples, f"sample {key} twice")
            samples[key] = s.value
    return samples


def expected_samples(tree):
    """What the exporter must show for a tree file with every property matched."""
    out = {}

    def walk(nodes, prefix):
        for n in nodes:
            path = prefix + "/" + n["name"]
            if n["kind"] == "group":
                walk(n.get("children", []), path)
            elif n["kind"] == "property":
                t, v = n.get("datatype", "string"), n.get("value", "")
                if t == "integer":
                    out[("tavo_value", (("path", path),))] = float(v)
                elif t == "boolean":
                    out[("tavo_value", (("path", path),))] = 1.0 if v else 0.0
                else:
                    out[("tavo_text", (("path", path), ("value", str(v))))] = 1.0
    walk(tree["nodes"], "")
    return out


def tree_samples(samples):
    return {k: v for k, v in samples.items() if k[0] in ("tavo_value", "tavo_text")}


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def promtool_check(text):
    if shutil.which("promtool") is None:
        raise Failure("promtool is not installed (Debian package prometheus)")
    r = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                       capture_output=True, timeout=60)
    check(r.returncode == 0, "promtool check metrics: " + r.stdout + r.stderr)


def only_reads(rig, foreign=()):
    calls = [(c, a) for c, a in rig.sim_calls() if c not in foreign]
    check(calls, "tavosim logged no calls")
    writes = [(c, a) for c, a in calls if a not in READ_APIS]
    check(not writes, f"the exporter made other calls than reads: {writes[:5]}")


# ---- cases -------------------------------------------------------------------

def case_exposition(rig):
    """Every property of a tree read back by an independent parser, exactly."""
    rig.start_sim(ODD_TREE)
    rig.start_exporter()
    text = rig.scrape()
    promtool_check(text)
    s = parse(text)
    check(tree_samples(s) == expected_samples(ODD_TREE),
          f"samples differ:\n got {sorted(tree_samples(s))}\nwant {sorted(expected_samples(ODD_TREE))}")
    check(value(s, "tavo_up") == 1, "tavo_up is not 1")
    check(value(s, "tavo_scrape_errors_total") == 0, "errors in a clean scrape")
    check(value(s, "tavo_scrape_duration_seconds") is not None, "no duration")
    check(any(k[0] == "tavo_exporter_build_info" and dict(k[1]).get("version")
              for k in s), "no build info with a version")
    for metric, kind in [("tavo_value", "gauge"), ("tavo_text", "gauge"), ("tavo_up", "gauge"),
                         ("tavo_scrape_duration_seconds", "gauge"),
                         ("tavo_scrape_errors_total", "counter"),
                         ("tavo_exporter_build_info", "gauge")]:
        check(f"\n# TYPE {metric} {kind}\n" in "\n" + text, f"no TYPE line for {metric}")
        check(f"\n# HELP {metric} " in "\n" + text, f"no HELP line for {metric}")
    # The escapes themselves, as the format writes them.
    check('path="/Odd \\"G\\\\roup/Quote\\"Back\\\\slash",value="line1\\nline2 \\"q\\" \\\\b"'
          in text, "label escaping differs from the format's")
    # Globs select, name by name: '*' stays within one name.
    rig.stop_exporter()
    # The same settings from a --config file.
    with open(rig.path("exporter.conf"), "w", encoding="utf-8") as f:
        f.write('path = ["/Deleter/*", "/*/Fl[a]g"]\ntimeout = 3\n')
    rig.start_exporter("--config", rig.path("exporter.conf"))
    s = tree_samples(parse(rig.scrape()))
    paths = sorted(dict(k[1])["path"] for k in s)
    check(paths == ["/Deleter/Doomed", "/Deleter/Kept", '/Odd "G\\roup/Flag'], f"paths {paths}")
    only_reads(rig)


def case_daemon_lost(rig):
    """A daemon that goes away gives tavo_up 0 and a growing error count; one that
    comes back is reconnected to, with its tree found again."""
    rig.start_sim()
    rig.start_exporter("--timeout", "2", "--path", "/Adapter/Temperature")
    s = parse(rig.scrape())
    check(value(s, "tavo_up") == 1, "not up at first")
    rig.stop_sim()
    down = [parse(rig.scrape(timeout=8)) for _ in range(2)]
    for d in down:
        check(value(d, "tavo_up") == 0, "up without a daemon")
        check(not tree_samples(d), "values without a daemon")
    check(value(down[1], "tavo_scrape_errors_total") > value(down[0], "tavo_scrape_errors_total")
          >= 1, "the error counter does not grow")
    # Back with another tree, in which the old tag numbers name other nodes.
    tree = {"nodes": [{"kind": "group", "name": "Adapter", "tag": 500, "children": [
        {"kind": "property", "name": "Spare", "tag": 3, "datatype": "integer", "value": 1},
        {"kind": "property", "name": "Temperature", "tag": 501, "datatype": "integer",
         "value": 61}]}]}
    rig.start_sim(tree)
    s = parse(rig.scrape())
    check(value(s, "tavo_up") == 1, "not up again after the daemon came back")
    check(tree_samples(s) == {("tavo_value", (("path", "/Adapter/Temperature"),)): 61.0},
          f"stale tags after reconnecting: {tree_samples(s)}")
    only_reads(rig)


def case_slow_daemon(rig):
    """A daemon slower than --timeout: the scrape still answers, in time, with
    tavo_up 0; the exporter keeps serving and recovers once the daemon is quick."""
    rig.start_sim(faults=["api=get_property_val,node=/Adapter/Temperature,delay=6000"])
    rig.start_exporter("--timeout", "0.5", "--path", "/Adapter/*")
    # The HTTP client waits 4 s: an exporter that waited for the daemon
    # (6 s) would fail this read.
    s = parse(rig.scrape(timeout=4))
    check(value(s, "tavo_up") == 0, "up although the daemon did not answer in time")
    check(value(s, "tavo_scrape_errors_total") >= 1, "a timed-out scrape is not counted")
    # Another path of the same daemon answers quickly; the exporter is not stuck.
    rig.stop_sim()
    rig.start_sim()
    for _ in range(20):  # the collector may still be held by the slow call
        s = parse(rig.scrape(timeout=4))
        if value(s, "tavo_up") == 1:
            break
        time.sleep(0.5)
    check(value(s, "tavo_up") == 1, "never up again after a slow daemon")
    check(value(s, "tavo_value", path="/Adapter/Temperature") == 47, "wrong value after recovery")
    only_reads(rig)


class SilentDaemon:
    """A listener on a free port that accepts connections and never reads or
    answers on them; the connections stay open until close()."""

    def __init__(self):
        self.listener = socket.socket()
        # Shared with the accepted connections, so that a daemon can take the
        # port while they are still open.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:  # stop_listening
                return
            self.held.append(conn)

    def stop_listening(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        self.thread.join(10)

    def close(self):
        for c in self.held:
            c.close()


def case_silent_daemon(rig):
    """A daemon that accepts and never answers the handshake: each scrape
    answers tavo_up 0 (the library gives up on the call within --timeout),
    and once a daemon answers on that port a later scrape is up again, while
    the silent connection is still open (an exporter still waiting on it
    would never recover)."""
    silent = SilentDaemon()
    try:
        rig.daemon_port = silent.port
        rig.start_exporter("--timeout", "1", "--path", "/Adapter/Temperature")
        # Generous bounds on the HTTP client: the answer is due after 1 s.
        down = [parse(rig.scrape(timeout=15)) for _ in range(2)]
        for d in down:
            check(value(d, "tavo_up") == 0, "up although the daemon never answered")
            check(not tree_samples(d), "values from a daemon that never answered")
        check(value(down[1], "tavo_scrape_errors_total") >= 1, "the silent daemon is not counted")
        check(silent.held, "the exporter never connected to the silent daemon")
        silent.stop_listening()
        rig.start_sim()  # on the same port
        for _ in range(30):
            s = parse(rig.scrape(timeout=15))
            if value(s, "tavo_up") == 1:
                break
            time.sleep(0.5)
        check(value(s, "tavo_up") == 1, "never up again after a daemon that did not answer")
        check(value(s, "tavo_value", path="/Adapter/Temperature") == 47,
              "wrong value after recovery")
        check(all(c.fileno() >= 0 for c in silent.held), "a silent connection was closed")
        only_reads(rig)
    finally:
        silent.close()


def case_tree_change(rig):
    """Tags re-resolved when the tree changes: a deleted property (failed lookup)
    disappears and the others stay; a created one appears after --rediscover."""
    rig.start_sim(ODD_TREE)
    rig.start_exporter("--path", "/Deleter/*", "--path", "/Made/**", "--rediscover", "1")
    s = parse(rig.scrape())
    check(value(s, "tavo_value", path="/Deleter/Doomed") == 7, "no Doomed before")
    before = len(rig.sim_calls())
    rig.tavoctl("run", "/Deleter/Kill")
    foreign = {c for c, _ in rig.sim_calls()[before:]}  # tavoctl's connection
    s = parse(rig.scrape())
    check(value(s, "tavo_up") == 1, "not up after a tree change")
    check(tree_samples(s) == {("tavo_value", (("path", "/Deleter/Kept"),)): 8.0},
          f"after the delete: {tree_samples(s)}")
    check(value(s, "tavo_scrape_errors_total") == 1, "the failed lookup is not counted once")
    before = len(rig.sim_calls())
    rig.tavoctl("run", "/Made/Make")
    foreign |= {c for c, _ in rig.sim_calls()[before:]}
    time.sleep(1.2)  # past --rediscover
    s = parse(rig.scrape())
    check(value(s, "tavo_value", path="/Made/New") == 5, f"no created node: {tree_samples(s)}")
    only_reads(rig, foreign)


def case_shared_walk(rig):
    """Scrapes that arrive together are served from one walk."""
    rig.start_sim(faults=["api=get_property_val,delay=300"])
    rig.start_exporter("--timeout", "20", "--path", "/Adapter/Temperature",
                       "--path", "/Port/Network/MTU")
    parse(rig.scrape(timeout=20))  # connects and finds the tags
    before = sum(1 for _, a in rig.sim_calls() if a == 106)
    results, barrier = [], threading.Barrier(8)

    def one():
        barrier.wait()
        results.append(parse(rig.scrape(timeout=20)))
    threads = [threading.Thread(target=one) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check(len(results) == 8 and all(value(r, "tavo_up") == 1 for r in results),
          "not every concurrent scrape was answered")
    reads = sum(1 for _, a in rig.sim_calls() if a == 106) - before
    # One walk reads 2 values; 8 scrapes that arrive within the first
    # walk's 600 ms take at most that walk and the one after it.
    check(reads in (2, 4), f"{reads} value reads for 8 concurrent scrapes")
    only_reads(rig)


CHAP_SECRET = "/iSCSI/Initiator/CHAPSecret"  # in tavosim's built-in tree
CHAP_VALUE = "changeme1234"


def secret_reads(rig):
    """How many times tavosim handed out the CHAP secret's value."""
    return len(re.findall(r"^tavosim: #\d+ 106 .*-> 0 \"" + CHAP_VALUE + '"$',
                          rig.log("tavosim.log"), re.M))


def case_secrets(rig):
    """A property that looks like a secret is neither read nor shown, even
    under a --path that takes it, until --export-secret (or export-secret in
    --config) names it."""
    rig.start_sim()
    for extra in [(), ("--path", "/iSCSI/**")]:
        rig.start_exporter(*extra)
        text = rig.scrape()
        s = parse(text)
        check(value(s, "tavo_up") == 1, f"not up with {extra}")
        check(value(s, "tavo_text", path="/iSCSI/Initiator/CHAPName", value="host1") == 1,
              f"the secret's neighbour is missing with {extra}")
        check("CHAPSecret" not in text and CHAP_VALUE not in text,
              f"the secret is shown with {extra}")
        rig.stop_exporter()
    check(secret_reads(rig) == 0, "the exporter read the secret it does not show")
    with open(rig.path("exporter.conf"), "w", encoding="utf-8") as f:
        f.write(f'export-secret = ["{CHAP_SECRET}"]\n')
    for extra in [("--export-secret", CHAP_SECRET), ("--config", rig.path("exporter.conf"))]:
        rig.start_exporter(*extra)
        s = parse(rig.scrape())
        check(value(s, "tavo_text", path=CHAP_SECRET, value=CHAP_VALUE) == 1,
              f"not exported with {extra}")
        rig.stop_exporter()
    check(secret_reads(rig) >= 2, "tavosim's log of the secret's reads is not recognised")
    only_reads(rig)


def case_prometheus(rig):
    """A real Prometheus server scrapes the exporter; a value is read back
    through its query API."""
    prometheus = shutil.which("prometheus")
    if prometheus is None:
        raise Failure("prometheus is not installed (Debian package prometheus)")
    rig.start_sim()
    rig.start_exporter()
    config = rig.path("prometheus.yml")
    with open(config, "w", encoding="utf-8") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                "scrape_configs:\n  - job_name: tavo\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{rig.exporter_port}']\n")
    log = open(rig.path("prometheus.log"), "w", encoding="utf-8")
    server = subprocess.Popen(
        [prometheus, "--config.file=" + config, "--storage.tsdb.path=" + rig.path("data"),
         "--web.listen-address=127.0.0.1:0"], stdout=log, stderr=log)
    rig.children.append(server)
    # Its log names the port it took: msg="Listening on" address=127.0.0.1:N
    web = wait_for_line(server, rig.path("prometheus.log"),
                        r'msg="Listening on" address=127\.0\.0\.1:(\d+)', seconds=60)
    check(web, "Prometheus did not start: " + rig.log("prometheus.log")[-2000:])
    query = urllib.parse.quote('tavo_value{path="/Adapter/Temperature",job="tavo"}')
    got = None
    for _ in range(120):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{web}/api/v1/query?query={query}",
                                        timeout=2) as r:
                body = json.load(r)
            if body["status"] == "success" and body["data"]["result"]:
                got = body["data"]["result"][0]["value"][1]
                break
        except OSError:
            pass
        time.sleep(0.5)
    check(got == "47", f"Prometheus gave {got!r}: " + rig.log("prometheus.log")[-2000:])
    only_reads(rig)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--exporter", required=True)
    ap.add_argument("--tavosim", required=True)
    ap.add_argument("--tavoctl", default="")
    args = ap.parse_args()
    rig = Rig(args)
    try:
        CASES[args.case](rig)
    except (Failure, OSError, subprocess.SubprocessError) as e:
        print(f"FAIL {args.case}: {e}")
        for name in ("exporter.log", "tavosim.log"):
            print(f"--- {name} (end)\n{rig.log(name)[-3000:]}")
        return 1
    finally:
        rig.close()
    print(f"PASS {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
