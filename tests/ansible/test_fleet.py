# SPDX-License-Identifier: MIT
"""The collection tavo.adapter against a fleet on this machine: 20 hosts,
each a tavosim of its own on its own port, reached with
ansible_connection: local, ten at a time (forks: 10).

Before each test the fleet is as loaded, except that every odd host is
already as the converge playbook wants it, so a run has hosts that change
and hosts that do not. Each tavosim's request log tells what the modules
sent.
"""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import tavo
from tavo.pytest_plugin import TavoSim

HOSTS = [f"host{i:02d}" for i in range(1, 21)]
HERE = pathlib.Path(__file__).resolve().parent
PLAYBOOKS = HERE / "playbooks"
WRITES = {"set_property_val", "do_action"}
# What the converge playbook wants, and what the tree file has.
WANTED = {"/Port/Network/MTU": "9000", "/Port/Link/Speed": "25G",
          "/iSCSI/Initiator/HeaderDigest": "true"}
LOADED = {"/Port/Network/MTU": "1500", "/Port/Link/Speed": "auto",
          "/iSCSI/Initiator/HeaderDigest": "false"}
CONVERGED = HOSTS[0::2]  # host01, host03, ...: as wanted before each test
DIFFERING = HOSTS[1::2]


class Run:
    """One ansible-playbook run: its exit status, output and, with the json
    callback, its results by task name and host."""

    def __init__(self, proc, parsed):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.doc = parsed

    def __str__(self):
        """What a failed assertion shows: the failures and standard error."""
        failed = [f"{h}: {r.get('msg')}" for play in self.doc["plays"] for t in play["tasks"]
                  for h, r in t["hosts"].items() if r.get("failed")] if self.doc else []
        return "\n".join(failed + [self.stderr[-3000:]])

    __repr__ = __str__

    def stats(self, host):
        return self.doc["stats"][host]

    def changed_hosts(self):
        return sorted(h for h, s in self.doc["stats"].items() if s["changed"])

    def result(self, task, host):
        for play in self.doc["plays"]:
            for t in play["tasks"]:
                if t["task"]["name"] == task:
                    return t["hosts"][host]
        raise KeyError(task)


class Fleet:
    def __init__(self, workdir: pathlib.Path):
        self.workdir = workdir
        self.sims = {}
        for host in HOSTS:
            self.start(host)
        self.config = workdir / "ansible.cfg"
        collections = os.environ["TAVO_COLLECTIONS"]
        for d in ("tmp", "remote_tmp", "home"):
            (workdir / d).mkdir(exist_ok=True)
        self.config.write_text(
            "[defaults]\n"
            f"inventory = {workdir / 'inventory.json'}\n"
            "forks = 10\n"
            f"collections_path = {collections}\n"
            f"local_tmp = {workdir / 'tmp'}\n"
            f"remote_tmp = {workdir / 'remote_tmp'}\n"
            "retry_files_enabled = false\n"
            "host_key_checking = false\n"
            "nocolor = true\n"
            f"callback_plugins = {HERE / 'callback_plugins'}\n")

    def start(self, host):
        old = self.sims.get(host)
        if old is not None:
            old.stop()
        d = self.workdir / host
        d.mkdir(exist_ok=True)
        self.sims[host] = TavoSim(workdir=d).start()
        self.write_inventory()

    def write_inventory(self):
        hosts = {h: {"tavo_port": sim.port} for h, sim in self.sims.items()}
        inventory = {"all": {"hosts": hosts, "vars": {
            "ansible_connection": "local",
            "ansible_python_interpreter": sys.executable}}}
        (self.workdir / "inventory.json").write_text(json.dumps(inventory))

    def stop(self):
        for sim in self.sims.values():
            sim.stop()

    def prepare(self):
        """Every host as loaded, the odd ones already converged, no log."""
        for host, sim in self.sims.items():
            sim.reset()
            if host in CONVERGED:
                with tavo.Session(port=sim.port, timeout=10) as s:
                    for path, value in WANTED.items():
                        s.set(path, value)
                    s.run("/iSCSI/Targets/AddTarget", Name="backup", Address="10.0.0.5")
            sim.requests(clear=True)

    def play(self, playbook, *args, callback="results", extra_vars=None, env=None):
        env = dict(os.environ, **(env or {}), ANSIBLE_CONFIG=str(self.config),
                   ANSIBLE_HOME=str(self.workdir / "home"),
                   ANSIBLE_STDOUT_CALLBACK=callback,
                   ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="false",
                   ANSIBLE_PYTHON_INTERPRETER=sys.executable)
        # A file of this directory's playbooks, or a collection's by name.
        where = str(PLAYBOOKS / playbook) if playbook.endswith(".yml") else playbook
        cmd = ["ansible-playbook", where, *args]
        if extra_vars:
            cmd += ["--extra-vars", json.dumps(extra_vars)]
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=240)
        parsed = None
        if callback == "results":
            try:
                parsed = json.loads(proc.stdout)
            except ValueError:
                pytest.fail(f"ansible-playbook {playbook} gave no JSON:\n"
                            f"{proc.stdout}\n{proc.stderr}")
        return Run(proc, parsed)

    def writes(self, host):
        return [r["line"] for r in self.sims[host].requests() if r["call"] in WRITES]

    def values(self, host, paths=WANTED):
        return {p: self.sims[host].get(p) for p in paths}


@pytest.fixture(scope="module")
def fleet_all(tmp_path_factory):
    if not os.environ.get("TAVO_COLLECTIONS"):
        pytest.skip("TAVO_COLLECTIONS names no built collection")
    f = Fleet(tmp_path_factory.mktemp("fleet"))
    yield f
    f.stop()


@pytest.fixture
def fleet(fleet_all):
    fleet_all.prepare()
    return fleet_all


def test_first_run_sets_what_differs_and_second_run_changes_nothing(fleet):
    first = fleet.play("converge.yml")
    assert first.returncode == 0, first
    assert first.changed_hosts() == DIFFERING
    for host in HOSTS:
        assert fleet.values(host) == WANTED, host
        writes = fleet.writes(host)
        # Only the three properties and the one action, on differing hosts.
        assert len(writes) == (4 if host in DIFFERING else 0), (host, writes)
    r = first.result("Frames, link and digests", DIFFERING[0])
    assert r["changes"] == list(WANTED) and r["values"] == WANTED
    made = first.result("The backup target", DIFFERING[0])["created"]
    assert "/iSCSI/Targets/backup/Address" in made

    for sim in fleet.sims.values():
        sim.requests(clear=True)
    second = fleet.play("converge.yml")
    assert second.returncode == 0, second
    assert second.changed_hosts() == []
    assert all(second.stats(h)["ok"] == 2 for h in HOSTS)
    assert all(fleet.writes(h) == [] for h in HOSTS)
    skipped = second.result("The backup target", HOSTS[0])
    assert skipped["skipped_reason"] == "/iSCSI/Targets/backup exists"


def test_check_mode_sends_no_set_and_no_action(fleet):
    run = fleet.play("converge.yml", "--check", "--diff")
    assert run.returncode == 0, run
    # It says which hosts would change, and changes none of them.
    assert run.changed_hosts() == DIFFERING
    for host in HOSTS:
        assert fleet.writes(host) == [], host
        assert fleet.sims[host].requests(), host  # it did read
    for host in DIFFERING:
        assert fleet.values(host) == LOADED
    r = run.result("Frames, link and digests", DIFFERING[0])
    assert r["changed"] and r["changes"] == list(WANTED)
    assert [d["before_header"] for d in r["diff"]] == list(WANTED)


# The --diff text of one differing host, as the default callback prints it.
EXPECTED_DIFF = """\
--- before: /Port/Network/MTU
+++ after: /Port/Network/MTU
@@ -1 +1 @@
-1500
+9000

--- before: /Port/Link/Speed
+++ after: /Port/Link/Speed
@@ -1 +1 @@
-auto
+25G

--- before: /iSCSI/Initiator/HeaderDigest
+++ after: /iSCSI/Initiator/HeaderDigest
@@ -1 +1 @@
-false
+true

--- before: /iSCSI/Targets/backup
+++ after: /iSCSI/Targets/backup
@@ -1 +1 @@
-absent
+present
"""


@pytest.mark.parametrize("check", [True, False], ids=["check", "applied"])
def test_diff_shows_each_path_before_and_after(fleet, check):
    host = DIFFERING[0]
    args = ["--diff", "--limit", host] + (["--check"] if check else [])
    run = fleet.play("converge.yml", *args, callback="default")
    assert run.returncode == 0, run
    diff = "\n".join(re.findall(r"^(?:---|\+\+\+|@@|[-+]\w).*$|^$", run.stdout, re.M))
    blocks = re.findall(r"--- before.*?(?=\n\n|\Z)", diff, re.S)
    assert "\n\n".join(blocks) + "\n" == EXPECTED_DIFF, run.stdout
    assert (fleet.writes(host) == []) == check


def test_host_without_daemon_fails_with_the_reason_and_the_others_converge(fleet):
    gone = HOSTS[-1]
    port = fleet.sims[gone].port
    fleet.sims[gone].stop()
    try:
        run = fleet.play("converge.yml")
    finally:
        fleet.start(gone)
    assert run.returncode == 2
    assert run.stats(gone)["failures"] == 1
    msg = run.result("Frames, link and digests", gone)["msg"]
    assert f"127.0.0.1 port {port}" in msg, msg
    alive = [h for h in HOSTS if h != gone]
    assert all(run.stats(h)["failures"] == 0 for h in alive)
    assert run.changed_hosts() == [h for h in DIFFERING if h != gone]
    assert all(fleet.values(h) == WANTED for h in alive)


def test_refused_writes_fail_with_the_daemons_text(fleet):
    host = HOSTS[0]
    run = fleet.play("refused.yml", "--limit", host)
    assert run.stats(host)["failures"] == 0 and run.stats(host)["ignored"] == 4
    cases = [
        ("A read-only property", "Read only property: /Adapter/Serial", 10),
        ("A value out of range", '"10" is not in 576 to 9000', 7),
        ("A parameter out of range", '"1000" is not in 1 to 100', 7),
    ]
    for task, text, status in cases:
        r = run.result(task, host)
        assert r["failed"] and not r["changed"], r
        assert text in r["msg"], r["msg"]
        assert r["status"] == status, r
    # A failure part-way says what was set before it.
    r = run.result("A read-only property after one that is set", host)
    assert r["failed"] and r["changed"] and r["changes"] == ["/Port/Network/VLANId"], r
    assert "Read only property: /Adapter/Serial" in r["msg"]
    assert fleet.sims[host].get("/Port/Network/VLANId") == "7"
    assert fleet.sims[host].get("/Adapter/Serial") == "NX22-4711-0815"
    assert fleet.sims[host].get("/Port/Network/MTU") == "9000"


def test_config_brings_a_changed_host_back_to_its_snapshot(fleet, tmp_path):
    host = HOSTS[0]
    sim = fleet.sims[host]
    golden = tmp_path / "golden.json"
    snapshot(sim, golden)
    drift = {"/Port/Network/MTU": "1280", "/Port/Link/FlowControl": "off",
             "/iSCSI/Initiator/Alias": "drifted", "/Port/Network/DHCP": "true"}
    for path, value in drift.items():
        sim.set(path, value)
    sim.set("/Adapter/Temperature", "90")  # read-only: compared, never written
    sim.requests(clear=True)

    run = fleet.play("config.yml", "--limit", host, "--diff",
                     extra_vars={"snapshot": str(golden)})
    assert run.returncode == 0, run
    r = run.result("The snapshot's state", host)
    assert r["changed"] and sorted(r["changes"]) == sorted(drift)
    assert [d["before_header"] for d in r["diff"]] == r["changes"]
    assert r["readonly_differ"] == {"/Adapter/Temperature": {"current": "90", "desired": "47"}}
    assert any("/Adapter/Temperature is read-only" in w for w in r.get("warnings", []))
    assert fleet.values(host, drift) == {"/Port/Network/MTU": "9000",
                                         "/Port/Link/FlowControl": "both",
                                         "/iSCSI/Initiator/Alias": "host1",
                                         "/Port/Network/DHCP": "false"}
    assert len(fleet.writes(host)) == len(drift)

    sim.requests(clear=True)
    again = fleet.play("config.yml", "--limit", host, extra_vars={"snapshot": str(golden)})
    assert again.changed_hosts() == [] and fleet.writes(host) == []


def test_info_gives_typed_values_and_persistent_nodes(fleet):
    host = HOSTS[0]
    run = fleet.play("facts.yml", "--limit", host, "--check")
    assert run.returncode == 0, run
    r = run.result("The tree", host)
    assert not r["changed"] and fleet.writes(host) == []
    values = r["values"]
    assert values["/Port/Network/MTU"] == 9000
    assert values["/iSCSI/Initiator/HeaderDigest"] is True
    assert values["/Port/Network/IPAddress"] == "192.168.10.20"
    mtu = next(n for n in r["nodes"] if n["path"] == "/Port/Network/MTU")
    assert (mtu["kind"], mtu["datatype"], mtu["min"], mtu["max"]) == ("property", "integer",
                                                                      576, 9000)
    assert r["persistent"] == [{"node": "/iSCSI/Targets/backup",
                                "action": "/iSCSI/Targets/AddTarget",
                                "context": "/iSCSI/Targets",
                                "params": ["backup", "10.0.0.5", "", "", "", ""]}]


def test_removes_runs_the_action_only_while_the_node_is_there(fleet):
    host = CONVERGED[0]
    first = fleet.play("targets.yml", "--limit", host)
    assert first.changed_hosts() == [host], first.stdout
    assert not any(p["node"] == "/iSCSI/Targets/backup" for p in
                   fleet.play("facts.yml", "--limit", host).result("The tree", host)["persistent"])
    second = fleet.play("targets.yml", "--limit", host)
    assert second.changed_hosts() == []
    r = second.result("Remove the backup target", host)
    assert r["skipped_reason"] == "/iSCSI/Targets/backup does not exist"


def snapshot(sim, path):
    subprocess.run([os.environ["TAVOCTL"], "--port", str(sim.port), "snapshot", "-o",
                    str(path), "--base", os.environ["TAVO_TREE"]], check=True)


def test_the_documented_fleet_playbook(fleet, tmp_path):
    """docs/ansible.md's playbook, as the collection ships it: the golden
    adapter's settings and jumbo frames on four hosts, and the report."""
    docs = (HERE.parent.parent / "docs" / "ansible.md").read_text()
    shipped = (HERE.parent.parent / "ansible" / "playbooks" / "fleet.yml").read_text()
    assert "```yaml\n" + shipped + "```" in docs

    golden_sim = fleet.sims[HOSTS[0]]
    golden = {"/Port/Link/FlowControl": "rx", "/Port/Network/VLANId": "100",
              "/Port/Link/Speed": "10G"}
    for path, value in golden.items():
        golden_sim.set(path, value)
    golden_file = tmp_path / "golden.json"
    snapshot(golden_sim, golden_file)
    hosts = HOSTS[1:5]
    report = tmp_path / "report.json"
    args = ["--limit", ",".join(hosts), "-e", f"golden={golden_file}", "-e",
            f"tavo_report={report}"]

    check = fleet.play("tavo.adapter.fleet", "--check", "--diff", *args)
    assert check.returncode == 0, check
    assert all(fleet.writes(h) == [] for h in hosts) and not report.exists()
    run = fleet.play("tavo.adapter.fleet", *args)
    assert run.returncode == 0, run
    assert run.changed_hosts() == sorted(hosts)
    for host in hosts:
        assert fleet.values(host, golden) == golden
        assert fleet.sims[host].get("/Port/Network/MTU") == "9000"
    values = json.loads(report.read_text())
    assert sorted(values) == sorted(hosts)
    assert all(values[h]["/Port/Network/MTU"] == 9000 for h in hosts)
    again = fleet.play("tavo.adapter.fleet", *args)
    assert again.changed_hosts() == []


def test_secrets_are_never_shown(fleet):
    host = HOSTS[0]
    secret = "s3cret-abcdef12"
    for callback in ("results", "default"):
        fleet.sims[host].set("/iSCSI/Initiator/CHAPSecret", "changeme1234")
        run = fleet.play("secret.yml", "--limit", host, "--diff", callback=callback,
                         extra_vars={"chap_secret": secret})
        assert run.returncode == 0, run.stdout
        out = run.stdout + run.stderr
        assert secret not in out and "changeme1234" not in out, out
        assert "********" in out
        assert fleet.sims[host].get("/iSCSI/Initiator/CHAPSecret") == secret


def test_without_port_the_daemon_is_where_the_library_looks(fleet):
    host = HOSTS[2]
    run = fleet.play("default_port.yml", "--limit", host,
                     env={"TAVO_TCP_PORT": str(fleet.sims[host].port)})
    assert run.returncode == 0, run
    assert fleet.sims[host].requests()  # it asked this host's daemon
    assert run.result("The adapter", host)["values"]["/Adapter/Model"] == "NX-2200"
