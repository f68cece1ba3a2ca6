# SPDX-License-Identifier: MIT
"""tavo-exporter in front of tavosim, read by independent clients.

Run one case: exporter_test.py CASE --exporter PATH --tavosim PATH [--tavoctl PATH]
[--mapping PATH] (the shipped mapping file).
Every server takes a free port of 127.0.0.1 (port 0) and says which in its
log: tavosim, the exporter (its --port names the daemon's, ahead of
TAVO_TCP_PORT and "/etc/tavo.conf") and Prometheus. So the cases need no
namespace and no privilege, and run side by side.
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
import http.client
import urllib.error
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

    def start_exporter(self, *extra, scheme="http", path="/metrics"):
        check(self.daemon_port, "no daemon port to give the exporter")
        cmd = [self.args.exporter, "--web.listen-address", "127.0.0.1:0",
               "--port", str(self.daemon_port), "-v", *extra]
        name = f"exporter{len(self.children):02d}.log"  # each run's own, for its port line
        self.exporter_log = self.path(name)
        log = open(self.path(name), "w", encoding="utf-8")
        self.exporter = subprocess.Popen(cmd, stdout=log, stderr=log)
        self.children.append(self.exporter)
        port = wait_for_line(self.exporter, self.path(name),
                             rf"^tavo-exporter \S+: serving {scheme}://127\.0\.0\.1:(\d+){path}$")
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


def default_name(path):
    """The exporter's default metric name of a path (tools/exporter/mapping.cpp)."""
    out = "tavo"
    for name in path.strip("/").split("/"):
        out += "_"
        for i, c in enumerate(name):
            prev = name[i - 1] if i else ""
            if i and c.isascii() and c.isupper() and out[-1] != "_" and (
                    (prev.isascii() and prev.islower() and i > 1) or
                    (prev.isascii() and prev.isdigit()) or
                    (prev.isascii() and prev.isupper() and i + 1 < len(name)
                     and name[i + 1].isascii() and name[i + 1].islower())):
                out += "_"
            if c.isascii() and c.isalnum():
                out += c.lower()
            elif out[-1] != "_":
                out += "_"
        out = out.rstrip("_")
    if out.endswith("_total") or out.endswith("_info"):
        out += "_value"
    return out


def expected_samples(tree):
    """What the default rule shows for a tree file with every property matched:
    each integer or boolean a gauge named after its path; texts left out."""
    out = {}

    def walk(nodes, prefix):
        for n in nodes:
            path = prefix + "/" + n["name"]
            if n["kind"] == "group":
                walk(n.get("children", []), path)
            elif n["kind"] == "property":
                t, v = n.get("datatype", "string"), n.get("value", "")
                if t == "integer":
                    out[(default_name(path), ())] = float(v)
                elif t == "boolean":
                    out[(default_name(path), ())] = 1.0 if v else 0.0
    walk(tree["nodes"], "")
    return out


OWN = ("tavo_up", "tavo_scrape_duration_seconds", "tavo_scrape_errors_total",
       "tavo_exporter_build_info")


def tree_samples(samples):
    return {k: v for k, v in samples.items() if k[0] not in OWN}


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))))


def promtool_check(text):
    if shutil.which("promtool") is None:
        raise Failure("promtool is not installed (Debian package prometheus)")
    r = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                       capture_output=True, timeout=60)
    # No lint message either: any line is one.
    check(r.returncode == 0 and not (r.stdout + r.stderr).strip(),
          "promtool check metrics: " + r.stdout + r.stderr)


def only_reads(rig, foreign=()):
    calls = [(c, a) for c, a in rig.sim_calls() if c not in foreign]
    check(calls, "tavosim logged no calls")
    writes = [(c, a) for c, a in calls if a not in READ_APIS]
    check(not writes, f"the exporter made other calls than reads: {writes[:5]}")


# ---- cases -------------------------------------------------------------------

def write(rig, name, text):
    with open(rig.path(name), "w", encoding="utf-8") as f:
        f.write(text)
    return rig.path(name)


def case_exposition(rig):
    """Every property of a tree read back by an independent parser, exactly,
    under the default rule; the escapes of names and values in labels."""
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
    for metric, kind in [(default_name("/Deleter/Kept"), "gauge"), ("tavo_up", "gauge"),
                         ("tavo_scrape_duration_seconds", "gauge"),
                         ("tavo_scrape_errors_total", "counter"),
                         ("tavo_exporter_build_info", "gauge")]:
        check(f"\n# TYPE {metric} {kind}\n" in "\n" + text, f"no TYPE line for {metric}")
        check(f"\n# HELP {metric} " in "\n" + text, f"no HELP line for {metric}")
    rig.stop_exporter()
    # Texts as labels of an info metric, with labels from the path's names:
    # the escapes themselves, as the format writes them.
    mapping = write(rig, "odd.yml", """metrics:
  - match: /*/*
    name: tavo_odd_info
    type: info
    labels: {group: $1, name: $2}
    label: value
    help: Every property's value.
""")
    rig.start_exporter("--mapping.file", mapping, "--path", "/Odd*/*")
    text = rig.scrape()
    promtool_check(text)
    check('tavo_odd_info{group="Odd \\"G\\\\roup",name="Quote\\"Back\\\\slash",'
          'value="line1\\nline2 \\"q\\" \\\\b"} 1\n' in text,
          "label escaping differs from the format's:\n" + text)
    rig.stop_exporter()
    # Globs select, name by name: '*' stays within one name. The same
    # settings from a --config file.
    conf = write(rig, "exporter.conf", 'path = ["/Deleter/*", "/*/Fl[a]g"]\ntimeout = 3\n')
    rig.start_exporter("--config", conf)
    names = sorted(k[0] for k in tree_samples(parse(rig.scrape())))
    want = sorted(default_name(p) for p in ["/Deleter/Doomed", "/Deleter/Kept", '/Odd "G\\roup/Flag'])
    check(names == want, f"metrics {names}, not {want}")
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
    check(tree_samples(s) == {("tavo_adapter_temperature", ()): 61.0},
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
    check(value(s, "tavo_adapter_temperature") == 47, "wrong value after recovery")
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
        check(value(s, "tavo_adapter_temperature") == 47,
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
    check(value(s, "tavo_deleter_doomed") == 7, "no Doomed before")
    before = len(rig.sim_calls())
    rig.tavoctl("run", "/Deleter/Kill")
    foreign = {c for c, _ in rig.sim_calls()[before:]}  # tavoctl's connection
    s = parse(rig.scrape())
    check(value(s, "tavo_up") == 1, "not up after a tree change")
    check(tree_samples(s) == {("tavo_deleter_kept", ()): 8.0},
          f"after the delete: {tree_samples(s)}")
    check(value(s, "tavo_scrape_errors_total") == 1, "the failed lookup is not counted once")
    before = len(rig.sim_calls())
    rig.tavoctl("run", "/Made/Make")
    foreign |= {c for c, _ in rig.sim_calls()[before:]}
    time.sleep(1.2)  # past --rediscover
    s = parse(rig.scrape())
    check(value(s, "tavo_made_new") == 5, f"no created node: {tree_samples(s)}")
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


CHAP_MAPPING = """metrics:
  - match: /iSCSI/Initiator/CHAPName
    name: tavo_chap_info
    type: info
    label: user
    help: CHAP.
  - match: /iSCSI/Initiator/CHAPSecret
    name: tavo_chap_info
    type: info
    label: secret
"""


def case_secrets(rig):
    """A property that looks like a secret is neither read nor shown, even
    under a --path and a mapping rule that take it, until --export-secret (or
    export-secret in --config) names it; the log names what is held back."""
    rig.start_sim()
    mapping = write(rig, "chap.yml", CHAP_MAPPING)
    for extra in [(), ("--path", "/iSCSI/**")]:
        rig.start_exporter("--mapping.file", mapping, *extra)
        text = rig.scrape()
        s = parse(text)
        check(value(s, "tavo_up") == 1, f"not up with {extra}")
        check(value(s, "tavo_chap_info", user="host1") == 1,
              f"the secret's neighbour is missing with {extra}")
        check(CHAP_VALUE not in text, f"the secret is shown with {extra}")
        check("held back as secrets (--export-secret lets one through): " + CHAP_SECRET + "\n"
              in rig.log(os.path.basename(rig.exporter_log)), "the log does not name the secret")
        rig.stop_exporter()
    check(secret_reads(rig) == 0, "the exporter read the secret it does not show")
    conf = write(rig, "exporter.conf", f'export-secret = ["{CHAP_SECRET}"]\n')
    for extra in [("--export-secret", CHAP_SECRET), ("--config", conf)]:
        rig.start_exporter("--mapping.file", mapping, *extra)
        s = parse(rig.scrape())
        check(value(s, "tavo_chap_info", user="host1", secret=CHAP_VALUE) == 1,
              f"not exported with {extra}")
        rig.stop_exporter()
    check(secret_reads(rig) >= 2, "tavosim's log of the secret's reads is not recognised")
    only_reads(rig)


# Names that read as a secret's, spelt to slip past a plain comparison.
LOOK_ALIKES = ["P\u0430ssword", "\uff33\uff25\uff23\uff32\uff25\uff34", "Pass\u00adword",
               "Pass\u200bword", "ApiToken", "PrivateKey", "PSK", "Credential", "PASSW0RD"]


def case_look_alikes(rig):
    """Look-alike secret names (Cyrillic letters, fullwidth forms, soft
    hyphens, zero-width spaces, the words token, key, psk, credential) are
    held back and never read; their neighbour is shown."""
    tree = {"nodes": [{"kind": "group", "name": "Box", "children": [
        {"kind": "property", "name": "Plain", "datatype": "integer", "value": 1}] + [
        {"kind": "property", "name": n, "datatype": "integer", "value": 777000 + i}
        for i, n in enumerate(LOOK_ALIKES)]}]}
    rig.start_sim(tree)
    rig.start_exporter()
    text = rig.scrape()
    s = parse(text)
    check(tree_samples(s) == {("tavo_box_plain", ()): 1.0}, f"shown: {sorted(tree_samples(s))}")
    check("777" not in text, "a look-alike secret's value is shown")
    reads = re.findall(r"^tavosim: #\d+ 106 .*-> 0 \"777", rig.log("tavosim.log"), re.M)
    check(not reads, f"look-alike secrets were read: {reads}")
    line = wait_for_line(rig.exporter, rig.exporter_log, r"^tavo-exporter: held back as secrets.*?: (.*)$")
    check(line and line.split(" ") == ["/Box/" + n for n in LOOK_ALIKES],
          f"held back: {line!r}")
    only_reads(rig)


# The shipped mapping on tavosim's built-in tree, every sample (with an
# iSCSI target added: its labels come from its name in the path).
BUILTIN = {
    ("tavo_adapter_info", (("firmware_version", "4.2.118.0"), ("model", "NX-2200"),
                           ("serial", "NX22-4711-0815"))): 1.0,
    ("tavo_adapter_temperature_celsius", ()): 47.0,
    ("tavo_adapter_beacon_enabled", ()): 0.0,
    ("tavo_port_network_info", (("address", "192.168.10.20"), ("gateway", "192.168.10.1"),
                                ("mac_address", "00:1b:21:3c:4d:5e"),
                                ("subnet_mask", "255.255.255.0"))): 1.0,
    ("tavo_port_dhcp_enabled", ()): 0.0,
    ("tavo_port_mtu_bytes", ()): 1500.0,
    ("tavo_port_vlan_id", ()): 0.0,
    ("tavo_port_link_status", (("state", "up"),)): 1.0,
    ("tavo_port_link_status", (("state", "down"),)): 0.0,
    ("tavo_port_link_speed", (("state", "auto"),)): 1.0,
    ("tavo_port_link_speed", (("state", "1G"),)): 0.0,
    ("tavo_port_link_speed", (("state", "10G"),)): 0.0,
    ("tavo_port_link_speed", (("state", "25G"),)): 0.0,
    ("tavo_port_link_duplex", (("state", "full"),)): 1.0,
    ("tavo_port_link_duplex", (("state", "half"),)): 0.0,
    ("tavo_port_link_flow_control", (("state", "off"),)): 0.0,
    ("tavo_port_link_flow_control", (("state", "rx"),)): 0.0,
    ("tavo_port_link_flow_control", (("state", "tx"),)): 0.0,
    ("tavo_port_link_flow_control", (("state", "both"),)): 1.0,
    ("tavo_port_received_frames_total", ()): 1048576.0,
    ("tavo_port_transmitted_frames_total", ()): 524288.0,
    ("tavo_port_receive_errors_total", ()): 3.0,
    ("tavo_iscsi_initiator_info", (("alias", "host1"), ("chap_name", "host1"),
                                   ("name", "iqn.2026-12.org.example:host1"))): 1.0,
    ("tavo_iscsi_header_digest_enabled", ()): 0.0,
}
TARGET = {
    ("tavo_iscsi_target_status", (("state", "connected"), ("target", "T1"))): 0.0,
    ("tavo_iscsi_target_status", (("state", "disconnected"), ("target", "T1"))): 1.0,
    ("tavo_iscsi_target_info", (("address", "10.0.0.5"), ("port", "3260"),
                                ("target", "T1"))): 1.0,
}


def case_mapping(rig):
    """The shipped mapping on the built-in tree, compared whole; promtool
    finds nothing to say about it or about the default rule's exposition."""
    check(rig.args.mapping, "no --mapping given")
    rig.start_sim()
    rig.start_exporter("--rediscover", "1")
    promtool_check(rig.scrape())
    rig.stop_exporter()
    rig.start_exporter("--mapping.file", rig.args.mapping, "--rediscover", "1")
    text = rig.scrape()
    promtool_check(text)
    got = tree_samples(parse(text))
    check(got == BUILTIN, f"samples differ:\n got {sorted(got.items())}\nwant {sorted(BUILTIN.items())}")
    check(re.search(r"^# TYPE tavo_port_received_frames_total counter$", text, re.M),
          "RxFrames is not a counter")
    before = len(rig.sim_calls())
    rig.tavoctl("run", "/iSCSI/Targets/AddTarget", "Name=T1", "Address=10.0.0.5")
    foreign = {c for c, _ in rig.sim_calls()[before:]}
    time.sleep(1.2)  # past --rediscover
    text = rig.scrape()
    promtool_check(text)
    got = tree_samples(parse(text))
    check(got == {**BUILTIN, **TARGET}, f"with a target: {sorted(set(got.items()) ^ set({**BUILTIN, **TARGET}.items()))}")
    rig.stop_exporter()
    # One read at a time gives the same exposition, line for line.
    rig.start_exporter("--mapping.file", rig.args.mapping, "--window", "1")
    one = rig.scrape()
    strip = lambda t: re.sub(r"^tavo_scrape_duration_seconds .*$", "", t, flags=re.M)
    check(strip(one) == strip(text), "--window 1 gives another exposition")
    only_reads(rig, foreign)


def case_port_settings(rig):
    """--port names the daemon whatever TAVO_TCP_PORT says; without it the
    port is as configured, TAVO_TCP_PORT first."""
    rig.start_sim()
    wanted = rig.daemon_port
    other = socket.socket()  # a port on which nothing answers
    other.bind(("127.0.0.1", 0))
    wrong = other.getsockname()[1]
    other.close()
    env = dict(os.environ, TAVO_TCP_PORT=str(wrong))
    for argv, port_env in [(["--port", str(wanted)], env),
                           ([], dict(os.environ, TAVO_TCP_PORT=str(wanted)))]:
        log_path = rig.path(f"port{len(rig.children)}.log")
        log = open(log_path, "w", encoding="utf-8")
        p = subprocess.Popen([rig.args.exporter, "--web.listen-address", "127.0.0.1:0", *argv],
                             stdout=log, stderr=log, env=port_env)
        rig.children.append(p)
        port = wait_for_line(p, log_path, r"serving http://127\.0\.0\.1:(\d+)/metrics$")
        check(port, "no start: " + rig.log(os.path.basename(log_path)))
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            s = parse(r.read().decode("utf-8"))
        check(value(s, "tavo_up") == 1, f"{argv}: not up: " + rig.log(os.path.basename(log_path)))
        p.terminate()
        p.wait(10)


def openssl(*argv, cwd):
    subprocess.run(["openssl", *argv], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_certificates(d):
    """A CA, a server certificate for 127.0.0.1 and a client certificate, made
    now (no private key is kept in the source tree)."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=tavo test CA",
            "-days", "2", cwd=d)
    for name, usage in [("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"),
                        ("client", "extendedKeyUsage=clientAuth\n")]:
        with open(os.path.join(d, name + ".ext"), "w", encoding="ascii") as f:
            f.write(usage)
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=" + name, cwd=d)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-set_serial", "2" if name == "server" else "3", "-days", "2", "-out",
                name + ".crt", "-extfile", name + ".ext", cwd=d)


def bcrypt(password):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))


def https_get(rig, path, ctx, auth=None, timeout=10):
    """(status, body) of a GET over TLS; the status of an HTTP error too."""
    req = urllib.request.Request(rig.exporter_url(path).replace("http://", "https://"))
    if auth:
        import base64
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    try:
        with urllib.request.urlopen(req, timeout=timeout, context=ctx) as r:
            return r.status, r.read().decode("utf-8")
    except urllib.error.HTTPError as e:
        return e.code, ""


def case_prometheus(rig):
    """A real Prometheus server scrapes the exporter over TLS, with a client
    certificate and basic auth, and reads a mapped counter's rate() back
    through its query API. A wrong password, no password, no client
    certificate and plain HTTP are refused."""
    import ssl
    prometheus = shutil.which("prometheus")
    if prometheus is None:
        raise Failure("prometheus is not installed (Debian package prometheus)")
    if shutil.which("openssl") is None:
        raise Failure("openssl is not installed")
    d = rig.dir
    make_certificates(d)
    tree = {"nodes": [{"kind": "group", "name": "Stats", "children": [
        {"kind": "property", "name": "Frames", "datatype": "integer", "min": 0, "value": 0}]}]}
    rig.start_sim(tree)
    mapping = write(rig, "m.yml", """metrics:
  - match: /Stats/Frames
    name: tavo_frames_total
    type: counter
    help: Frames.
""")
    web = write(rig, "web.yml", f"""tls_server_config:
  cert_file: {d}/server.crt
  key_file: {d}/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: {d}/ca.crt
basic_auth_users:
  prometheus: {bcrypt("s3cret pass")}
""")
    rig.start_exporter("--mapping.file", mapping, "--web.config.file", web, scheme="https")
    ctx = ssl.create_default_context(cafile=f"{d}/ca.crt")
    ctx.load_cert_chain(f"{d}/client.crt", f"{d}/client.key")
    for auth in ["prometheus:s3cret pass", "prometheus:s3cret pass"]:  # bcrypt, then its memory
        status, body = https_get(rig, "/metrics", ctx, auth)
        check(status == 200 and "tavo_frames_total 0" in body, f"{status} with the password")
    for auth in ["prometheus:wrong", "nobody:s3cret pass", None]:
        status, _ = https_get(rig, "/metrics", ctx, auth)
        check(status == 401, f"{status} for {auth!r}")
    bare = ssl.create_default_context(cafile=f"{d}/ca.crt")  # no client certificate
    try:
        status, _ = https_get(rig, "/metrics", bare, "prometheus:s3cret pass")
    except (ssl.SSLError, OSError):
        status = None
    check(status is None, f"{status} without a client certificate")
    try:
        with urllib.request.urlopen(rig.exporter_url("/metrics"), timeout=10) as r:
            status = r.status
    except (urllib.error.URLError, OSError, http.client.HTTPException):
        status = None
    check(status is None, f"{status} for plain HTTP")

    # The counter grows while Prometheus scrapes it.
    stop = threading.Event()

    def grow():
        n = 0
        while not stop.is_set():
            n += 100
            rig.tavoctl("set", "/Stats/Frames", str(n))
            stop.wait(0.3)
    grower = threading.Thread(target=grow, daemon=True)
    grower.start()
    config = write(rig, "prometheus.yml", f"""global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tavo
    scheme: https
    tls_config:
      ca_file: {d}/ca.crt
      cert_file: {d}/client.crt
      key_file: {d}/client.key
    basic_auth:
      username: prometheus
      password: s3cret pass
    static_configs:
      - targets: ['127.0.0.1:{rig.exporter_port}']
""")
    log = open(rig.path("prometheus.log"), "w", encoding="utf-8")
    server = subprocess.Popen(
        [prometheus, "--config.file=" + config, "--storage.tsdb.path=" + rig.path("data"),
         "--web.listen-address=127.0.0.1:0"], stdout=log, stderr=log)
    rig.children.append(server)
    # Its log names the port it took: msg="Listening on" address=127.0.0.1:N
    web_port = wait_for_line(server, rig.path("prometheus.log"),
                             r'msg="Listening on" address=127\.0\.0\.1:(\d+)', seconds=60)
    check(web_port, "Prometheus did not start: " + rig.log("prometheus.log")[-2000:])
    query = urllib.parse.quote('rate(tavo_frames_total{job="tavo"}[10s])')
    got = None
    try:
        for _ in range(120):
            try:
                with urllib.request.urlopen(
                        f"http://127.0.0.1:{web_port}/api/v1/query?query={query}", timeout=2) as r:
                    body = json.load(r)
                if body["status"] == "success" and body["data"]["result"]:
                    got = float(body["data"]["result"][0]["value"][1])
                    if got > 0:
                        break
            except OSError:
                pass
            time.sleep(0.5)
    finally:
        stop.set()
        grower.join(10)
    check(got and got > 0, f"Prometheus gave rate {got!r}: " + rig.log("prometheus.log")[-2000:])
    only_reads(rig, {c for c, a in rig.sim_calls() if a == 107})


def run_exporter(rig, *argv, seconds=15):
    """(exit status, standard error) of an exporter that is to stop on its own."""
    r = subprocess.run([rig.args.exporter, *argv], capture_output=True, text=True, timeout=seconds)
    return r.returncode, r.stderr


def case_busy_address(rig):
    """An address another program listens on is refused with a line that
    names it and a non-zero exit; the first exporter keeps serving."""
    rig.start_sim()
    rig.start_exporter()
    busy = f"127.0.0.1:{rig.exporter_port}"
    for argv in [("--web.listen-address", busy),
                 ("--web.listen-address", "127.0.0.1:0", "--web.listen-address", busy),
                 ("--listen", busy)]:
        status, err = run_exporter(rig, *argv, "--port", str(rig.daemon_port))
        check(status != 0 and f"cannot listen on {busy}: Address already in use" in err,
              f"{argv}: exit {status}: {err}")
    # A listener of another kind of program.
    other = socket.socket()
    other.bind(("127.0.0.1", 0))
    other.listen(1)
    taken = f"127.0.0.1:{other.getsockname()[1]}"
    status, err = run_exporter(rig, "--web.listen-address", taken)
    other.close()
    check(status != 0 and f"cannot listen on {taken}" in err, f"exit {status}: {err}")
    check(value(parse(rig.scrape()), "tavo_up") == 1, "the first exporter stopped serving")


def case_unknown_keys(rig):
    """Unknown keys of the --config file, the mapping file and the web
    configuration are errors that name the file, the line and the key."""
    cases = [
        (["--config", write(rig, "e.conf", 'timeout = 3\nlisen = "127.0.0.1:0"\n')],
         'e.conf:2: unknown key "lisen"'),
        (["--config", write(rig, "s.conf", "[web]\nlisten-address = ':0'\n")],
         "s.conf:1: sections are not supported"),
        (["--config", write(rig, "v.conf", 'path = ["/A" "/B"]\n')], "v.conf:1: a list"),
        (["--mapping.file", write(rig, "m.yml", "metrics:\n  - match: /A\n    nmae: a\n")],
         'm.yml:3: unknown key "nmae" in a rule'),
        (["--web.config.file",
          write(rig, "w.yml", "tls_server_config:\n  cert_fle: /a\n  key_file: /b\n")],
         'w.yml:2: unknown key "cert_fle" in tls_server_config'),
    ]
    for argv, message in cases:
        status, err = run_exporter(rig, "--web.listen-address", "127.0.0.1:0", *argv)
        check(status == 2 and message in err, f"{argv}: exit {status}: {err}")


def case_slow_clients(rig):
    """Clients that trickle a request head or send nothing hold only their
    own connection: a scrape beside them is answered, each is closed at its
    head's deadline, and past --web.max-connections a new connection is
    answered 503."""
    rig.start_sim()
    rig.start_exporter("--web.request-timeout", "1")
    slow = []
    for _ in range(200):
        c = socket.create_connection(("127.0.0.1", rig.exporter_port), timeout=10)
        c.sendall(b"GET /metrics HTTP/1.1\r\n")
        slow.append(c)
    started = time.monotonic()
    check(value(parse(rig.scrape(timeout=5)), "tavo_up") == 1, "no scrape beside slow clients")
    # A byte every 0.2 s keeps no connection past its head's deadline (1 s).
    closed = set()
    while time.monotonic() - started < 4 and len(closed) < len(slow):
        for i, c in enumerate(slow):
            if i in closed:
                continue
            try:
                c.sendall(b"X")
            except OSError:
                closed.add(i)
        time.sleep(0.2)
    check(len(closed) == len(slow), f"{len(slow) - len(closed)} trickling clients still open")
    for c in slow:
        c.close()
    rig.stop_exporter()

    rig.start_exporter("--web.max-connections", "5", "--web.request-timeout", "30")
    idle = [socket.create_connection(("127.0.0.1", rig.exporter_port), timeout=10)
            for _ in range(5)]
    time.sleep(0.3)
    extra = socket.create_connection(("127.0.0.1", rig.exporter_port), timeout=10)
    answer = extra.recv(4096)
    check(answer.startswith(b"HTTP/1.1 503 "), f"past the cap: {answer!r}")
    extra.close()
    idle.pop().close()
    time.sleep(0.3)
    check(value(parse(rig.scrape()), "tavo_up") == 1, "no scrape once a connection was free")
    for c in idle:
        c.close()


def case_endpoints(rig):
    """The toolkit's endpoints: the telemetry path where it is set, health and
    readiness, a landing page, 405 for a method other than GET and HEAD."""
    rig.start_sim()
    # Two addresses: each is served, each named in its own line.
    rig.start_exporter("--web.telemetry-path", "/tavo", "--web.listen-address", "127.0.0.1:0",
                       path="/tavo")
    time.sleep(0.2)
    ports = re.findall(r"^tavo-exporter \S+: serving http://127\.0\.0\.1:(\d+)/tavo$",
                       rig.log(os.path.basename(rig.exporter_log)), re.M)
    check(len(set(ports)) == 2, f"listening on {ports}")
    with urllib.request.urlopen(f"http://127.0.0.1:{ports[1]}/tavo", timeout=10) as r:
        check(r.status == 200, "the second address does not serve")
    base = f"http://127.0.0.1:{rig.exporter_port}"

    def fetch(path, method="GET"):
        req = urllib.request.Request(base + path, method=method)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode("utf-8"), r.headers
        except urllib.error.HTTPError as e:
            return e.code, "", e.headers
    status, body, _ = fetch("/tavo")
    check(status == 200 and "tavo_up 1" in body, f"telemetry path: {status}")
    check(fetch("/metrics")[0] == 404, "/metrics is not 404 with another telemetry path")
    check(fetch("/-/healthy")[0] == 200 and fetch("/-/ready")[0] == 200, "health or readiness")
    status, body, _ = fetch("/")
    check(status == 200 and 'href="/tavo"' in body, "landing page")
    status, body, headers = fetch("/tavo", "HEAD")
    check(status == 200 and body == "" and int(headers["Content-Length"]) > 0, "HEAD")
    for method in ["POST", "PUT", "DELETE"]:
        status, _, headers = fetch("/tavo", method)
        check(status == 405 and headers["Allow"] == "GET, HEAD", f"{method}: {status}")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=sorted(CASES))
    ap.add_argument("--exporter", required=True)
    ap.add_argument("--tavosim", required=True)
    ap.add_argument("--tavoctl", default="")
    ap.add_argument("--mapping", default="")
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
