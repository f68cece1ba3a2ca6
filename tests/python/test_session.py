"""tavo.Session against tavosim: each call, each error class, the lazy walk,
bounded waits, typed values, several sessions and threads, fork."""

import ipaddress
import os
import socket
import threading

import pytest

import tavo


def test_reads_and_writes(tavosim):
    with tavo.Session() as s:  # TAVO_TCP_PORT names the test's daemon
        assert s.get("/Adapter/Serial") == "NX22-4711-0815"
        s.set("/Port/Network/MTU", 9000)
        s.set("Port/Network/DHCP/", True)  # relative, trailing slash; bool as "true"
        assert (s.get("/Port/Network/MTU"), s.get("/Port/Network/DHCP")) == (9000, True)
        mtu = s.node("/Port/Network/MTU")
        assert (mtu.path, mtu.kind, mtu.value) == ("/Port/Network/MTU", tavo.Kind.PROPERTY, 9000)
        # "#TAG" and "#TAG/Name" reach the same nodes, and a Node needs no lookup.
        net = s.node("/Port/Network")
        assert s.get(f"#{mtu.tag}") == s.get(f"#{net.tag}/MTU") == s.get(mtu) == 9000
        assert s.describe("/Port/Network/MTU") == tavo.Description(
            tavo.Kind.PROPERTY, "integer", 576, 9000, "Largest frame payload in bytes")
        assert s.instances("/Port") == s.instances(s.node("/Port")) == [0, 1]
        assert s.instances("/Adapter") == []
        assert [(p.name, p.mandatory, p.datatype) for p in s.params("/Port/Network/Ping")] == [
            ("Address", True, "ipv4"), ("Count", False, "integer")]
        s.refresh("/iSCSI/Targets")
        assert s.status() == (0, "Success")


def test_run_returns_the_created_nodes_and_takes_named_parameters(tavosim):
    with tavosim.session() as s:
        made = s.run("/iSCSI/Targets/AddTarget", "disk1", Address="10.0.0.9")
        assert [n.path for n in made][:4] == [
            "/iSCSI/Targets/disk1", "/iSCSI/Targets/disk1/Address",
            "/iSCSI/Targets/disk1/Port", "/iSCSI/Targets/disk1/Status"]
        assert made[1].value == ipaddress.IPv4Address("10.0.0.9")
        assert made[2].value == 3260  # Port's default
        assert s.persistent() == [tavo.Persistent(
            "/iSCSI/Targets/disk1", "/iSCSI/Targets/AddTarget", "/iSCSI/Targets",
            ("disk1", "10.0.0.9", "", "", "", ""))]
        assert s.run("/Port/Network/Ping", "10.0.0.1", Count=2) == []
        assert s.get("/Port/Network/LastPing") == "2 of 2 replies from 10.0.0.1"
        with pytest.raises(TypeError, match="no parameter 'Bogus'"):
            s.run("/Port/Network/Ping", Bogus=1)
        with pytest.raises(TypeError, match="by position and by name"):
            s.run("/Port/Network/Ping", "10.0.0.1", Address="10.0.0.2")


@pytest.mark.parametrize("call, cls, status", [
    (lambda s: s.set("/Adapter/Serial", "x"), tavo.ReadOnly, tavo.READONLY),
    (lambda s: s.set("/Port/Network/MTU", 100), tavo.OutOfRange, tavo.VALUE_OUT_OF_RANGE),
    (lambda s: s.set("/Port/Network/IPAddress", "10.0.0"), tavo.InvalidValue, tavo.INVALID_VALUE),
    (lambda s: s.run("/Port/Network/Ping"), tavo.InvalidValue, tavo.MISSING_MANDATORY_PARAM),
    (lambda s: s.get("/Port/Network"), tavo.InvalidValue, tavo.INVALID_VALUE),  # a group
    (lambda s: s.get("/Port/Nowhere/MTU"), tavo.NotFound, tavo.INVALID_VALUE),
    (lambda s: s.get("#999999"), tavo.NotFound, tavo.INVALID_VALUE),
])
def test_daemon_refusals_raise_their_class_with_the_daemons_text(tavosim, call, cls, status):
    with tavosim.session() as s:
        with pytest.raises(cls) as e:
            call(s)
        assert e.value.status == status
        assert e.value.text == s.status()[1]  # the daemon's own words
        assert e.value.reason == tavo.REASON_NONE
        # Each said once: the daemon's text, the path (its own or the text's).
        said = str(e.value)
        assert said.count(e.value.text) == 1 and said.count(e.value.path) == 1, said
        s.get("/Adapter/Serial")  # the session goes on


@pytest.mark.parametrize("call, detail", [
    (lambda s: s.get("/" + "N" * 35), "longer than 34"),
    (lambda s: s.get("/Port//MTU"), "empty name"),
    (lambda s: s.set("/Port/Network/MTU", "9" * 256), "longer than 255"),
    (lambda s: s.get("#x"), "no #TAG"),
])
def test_arguments_the_daemon_could_not_carry_are_refused_before_sending(tavosim, call, detail):
    with tavosim.session() as s:
        with pytest.raises(tavo.InvalidValue, match=detail):
            call(s)


def free_port():
    with socket.socket() as l:
        l.bind(("127.0.0.1", 0))
        return l.getsockname()[1]  # closed again: nothing listens there


def test_no_daemon_names_the_port():
    port = free_port()
    with pytest.raises(tavo.NoDaemon) as e:
        tavo.Session(port=port, timeout=5)
    assert e.value.status == tavo.INVALID_LO_ADDRESS
    assert e.value.reason == tavo.REASON_NO_DAEMON
    assert str(e.value) == f"no daemon answers on 127.0.0.1 port {port}"


@pytest.mark.parametrize("port, timeout", [(0, None), (70000, None), (True, None),
                                           (4001, 0), (4001, -1)])
def test_bad_port_or_timeout(port, timeout):
    with pytest.raises(ValueError):
        tavo.Session(port=port, timeout=timeout)


def test_a_daemon_that_never_answers_times_out_within_the_bound():
    # Listens (the connect succeeds) but never answers the handshake.
    with socket.socket() as l:
        l.bind(("127.0.0.1", 0))
        l.listen(1)
        with pytest.raises(tavo.Timeout) as e:
            tavo.Session(port=l.getsockname()[1], timeout=0.3)
        assert isinstance(e.value, tavo.ConnectionLost)
        assert e.value.reason == tavo.REASON_TIMEOUT
        assert str(e.value) == "no answer within 0.3 s"


@pytest.mark.tavosim(faults=["api=get_property_val,delay=3000"])
def test_an_exchange_that_runs_out_of_time_raises_timeout_and_ends_the_session(tavosim):
    with tavosim.session(timeout=0.3) as s:
        with pytest.raises(tavo.Timeout) as e:
            s.get("/Adapter/Serial")
        assert str(e.value) == "/Adapter/Serial: no answer within 0.3 s"
        with pytest.raises(tavo.ConnectionLost) as later:
            s.describe("/Adapter")
        assert not isinstance(later.value, tavo.Timeout)  # failed at once


@pytest.mark.tavosim(faults=["api=get_property_val,close=before"])
def test_a_closed_connection_raises_connection_lost(tavosim):
    with tavosim.session() as s:
        with pytest.raises(tavo.ConnectionLost) as e:
            s.get("/Adapter/Serial")
        assert not isinstance(e.value, tavo.Timeout)
    with tavosim.session() as s:  # a fresh session connects again
        assert s.describe("/Adapter").kind == tavo.Kind.GROUP


def test_sessions_are_independent_and_a_closed_one_says_so(tavosim):
    with tavosim.session() as s, tavo.Session() as t:
        s.set("/Port/Network/MTU", 9000)
        assert t.get("/Port/Network/MTU") == 9000
        assert s.port == t.port == tavosim.port
    s.close()  # twice is harmless
    with pytest.raises(tavo.Error) as e:
        s.get("/Adapter/Serial")
    assert e.value.status == tavo.NOT_INITIALIZED and "closed" in str(e.value)
    assert t.live is False


def wide_tree(groups, props):
    return {"nodes": [
        {"kind": "group", "name": f"G{g}", "children": [
            {"kind": "property", "name": f"P{p}", "value": f"{g}.{p}"} for p in range(props)]}
        for g in range(groups)]}


@pytest.mark.tavosim(tree=wide_tree(40, 50))
def test_the_walk_reads_each_node_when_it_is_reached(tavosim):
    with tavosim.session() as s:
        walk = s.tree("/")
        assert next(walk).path == "/"
        # Changed after the first node came: a walk that had read ahead
        # would yield the old value.
        s.set("/G39/P49", "changed")
        nodes = list(walk)
        assert len(nodes) == 40 * 51
        assert nodes[-51].path == "/G39"
        assert nodes[-1] == tavo.Node("/G39/P49", nodes[-1].tag, nodes[-51].tag,
                                      tavo.Kind.PROPERTY, "P49", "changed", "", "string")
        assert [n.path for n in s.tree("/G3")][:3] == ["/G3", "/G3/P0", "/G3/P1"]


@pytest.mark.tavosim(faults=["api=get_property_val,node=/Adapter/Serial,delay=1000"])
def test_other_threads_run_while_a_call_waits(tavosim):
    with tavosim.session() as s:
        started, done = threading.Event(), threading.Event()

        def slow():
            started.set()
            s.get("/Adapter/Serial")
            done.set()

        t = threading.Thread(target=slow)
        t.start()
        started.wait()
        # This thread needs the GIL to get past the wait: with the GIL held
        # through the exchange it would only run once the call is done.
        threading.Event().wait(0.1)
        assert not done.is_set()
        t.join()
        assert done.is_set()


def test_calls_from_several_threads_take_turns(tavosim):
    with tavosim.session() as s:
        paths = {"/Adapter/Serial": "NX22-4711-0815", "/Port/Network/MTU": 1500,
                 "/Adapter/Model": "NX-2200", "/Port/Network/VLANId": 0}
        results = []

        def reader(path):
            results.extend(s.get(path) == paths[path] for _ in range(100))

        threads = [threading.Thread(target=reader, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [True] * 400


def test_sessions_of_eight_threads_at_once_each_get_their_answers(tavosim):
    # Each thread writes a value of its own to a property of its own and
    # reads it back, over and over, on a session of its own.
    with tavosim.session() as s:
        made = [s.run("/iSCSI/Targets/AddTarget", f"t{i}", Address=f"10.0.0.{i + 1}")
                for i in range(8)]
    wrong, barrier = [], threading.Barrier(8)

    def worker(i):
        port_path = made[i][2].path  # /iSCSI/Targets/tI/Port
        with tavo.Session(timeout=10) as own:
            barrier.wait()
            for n in range(60):
                own.set(port_path, 1000 + 100 * i + n)
                got = (own.get(port_path), own.get(made[i][1].path))
                if got != (1000 + 100 * i + n, ipaddress.IPv4Address(f"10.0.0.{i + 1}")):
                    wrong.append((i, n, got))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_a_session_used_after_fork_fails_in_the_child_and_serves_the_parent(tavosim):
    with tavosim.session() as s:
        assert s.get("/Adapter/Serial") == "NX22-4711-0815"
        before = len(tavosim.requests())
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: the parent's session refuses, its own serves
            code = 1
            try:
                try:
                    s.get("/Port/Network/MTU")
                except tavo.Forked as e:
                    if "process" in str(e) and e.reason == tavo.REASON_FORKED:
                        code = 2
                with tavo.Session(port=tavosim.port, timeout=5) as own:
                    if code == 2 and own.get("/Adapter/Model") == "NX-2200":
                        code = 0
                s.close()  # frees the child's copy; the parent's stays open
            finally:
                os.write(w, bytes([code]))
                os._exit(code)
        os.close(w)
        # Meanwhile the parent keeps reading on the same session.
        answers = [s.get("/Adapter/Serial") for _ in range(50)]
        code = os.read(r, 1)
        os.close(r)
        os.waitpid(pid, 0)
        assert code == b"\0"
        assert answers == ["NX22-4711-0815"] * 50
        assert s.get("/Port/Network/MTU") == 1500
        calls = [e["call"] for e in tavosim.requests()[before:]]
        assert calls.count("get_property_val") == 50 + 1 + 1  # the child's own one, none on s


TYPED = [
    # (path, value set, value read back, text the daemon holds)
    ("/Port/Network/MTU", 9000, 9000, "9000"),
    ("/Port/Network/MTU", "1400", 1400, "1400"),
    ("/Port/Network/DHCP", True, True, "true"),
    ("/Port/Network/DHCP", False, False, "false"),
    ("/Port/Network/DHCP", "true", True, "true"),
    ("/Port/Network/IPAddress", ipaddress.IPv4Address("10.1.2.3"),
     ipaddress.IPv4Address("10.1.2.3"), "10.1.2.3"),
    ("/Port/Network/IPAddress", "10.9.8.7", ipaddress.IPv4Address("10.9.8.7"), "10.9.8.7"),
    ("/Port/Link/FlowControl", "rx", "rx", "rx"),  # an enum
    ("/Port/Network/LastPing", "x", "x", "x"),  # a string (read-only: set by steering)
]


@pytest.mark.parametrize("path, value, back, text", TYPED)
def test_values_are_typed_by_the_property_both_ways(tavosim, path, value, back, text):
    with tavosim.session() as s:
        if path.endswith("LastPing"):
            tavosim.set(path, value)
        else:
            s.set(path, value)
        got = s.get(path)
        assert got == back and type(got) is type(back)
        assert s.get_text(path) == text == tavosim.get(path)
        assert s.node(path).value == back
        assert [n.value for n in s.tree(path)] == [back]


@pytest.mark.parametrize("path, value", [
    ("/Port/Network/MTU", True),  # a bool is no integer here
    ("/Port/Network/MTU", 9000.0),
    ("/Port/Network/MTU", ipaddress.IPv4Address("1.2.3.4")),
    ("/Port/Network/DHCP", 1),
    ("/Port/Network/IPAddress", 167772161),
    ("/Port/Link/FlowControl", 1),
    ("/Adapter/Serial", 5),
    ("/Port/Network/MTU", None),
    ("/Port/Network/MTU", b"9000"),
])
def test_a_value_of_the_wrong_type_is_refused_before_it_is_sent(tavosim, path, value):
    with tavosim.session() as s:
        s.describe(path)  # learnt: nothing at all goes out below
        tavosim.requests(clear=True)
        with pytest.raises(TypeError):
            s.set(path, value)
        assert [e["call"] for e in tavosim.requests()
                if e["call"] != "get_node_tag"] == []


def test_a_settings_variable_the_library_takes_is_taken_the_same(tavosim, monkeypatch):
    with tavosim.session(timeout=1):
        pass
    for text in ["4294967296", "2147483648", "0", "abc", "-5", "5000"]:
        monkeypatch.setenv("TAVO_TIMEOUT_MS", text)
        with tavo.Session() as s:  # never a raw TypeError: the library reads it
            assert s.get("/Adapter/Serial") == "NX22-4711-0815"


def test_versions():
    assert tavo.__version__ == tavo.library_version() == "10.0.727.65"


@pytest.mark.tavosim(faults=["api=get_property_val,node=/Adapter/Serial,delay=3000"])
def test_ctrl_c_ends_a_held_call_and_the_session_stays_in_step(tavosim):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach Python's main thread only")
    import signal
    import time

    def interrupt(*_):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGINT, interrupt)
    try:
        with tavosim.session() as s:  # bounded by 10 s
            timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
            timer.start()
            started = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                s.get("/Adapter/Serial")
            # Well before the daemon's answer: the wait did not run out.
            assert time.monotonic() - started < 2.0
            timer.join()
            # The held answer is collected and dropped: each answer is its own.
            assert s.get("/Adapter/Model") == "NX-2200"
            assert s.get("/Port/Network/MTU") == 1500
    finally:
        signal.signal(signal.SIGINT, old)


@pytest.mark.tavosim(faults=["api=get_property_val,node=/Adapter/Serial,delay=3000"])
def test_closing_a_session_ends_another_threads_held_call(tavosim):
    import time
    s = tavo.Session(port=tavosim.port)  # no bound at all
    failed = []

    def held():
        try:
            s.get("/Adapter/Serial")
        except tavo.Error as e:
            failed.append(e)

    t = threading.Thread(target=held)
    t.start()
    time.sleep(0.2)
    started = time.monotonic()
    s.close()
    t.join()
    assert time.monotonic() - started < 2.0  # did not wait for the daemon's answer
    assert len(failed) == 1 and isinstance(failed[0], tavo.ConnectionLost)
    with pytest.raises(tavo.Error, match="closed"):
        s.get("/Adapter/Model")


NOISY = r"""
import os, socket, sys, tavo
port = int(sys.argv[1])
with socket.socket() as l:
    l.bind(("127.0.0.1", 0))
    free = l.getsockname()[1]
    l.listen(1)
    for args in [dict(port=free, timeout=0.2), dict(port=1, timeout=1)]:
        try:
            tavo.Session(**args)
        except tavo.Error:
            pass
s = tavo.Session(port=port, timeout=0.3)
for call in [lambda: s.set("/Adapter/Serial", "x"), lambda: s.get("/Nowhere"),
             lambda: s.get("/Port/Network/MTU"), lambda: s.get("/Adapter/Serial")]:
    try:
        call()
    except tavo.Error:
        pass
t = tavo.Session(port=port, timeout=5)
pid = os.fork()
if pid == 0:
    try:
        t.get("/Adapter/Model")
    except tavo.Forked:
        pass
    os._exit(0)
os.waitpid(pid, 0)
"""


@pytest.mark.tavosim(faults=["api=get_property_val,node=/Port/Network/MTU,delay=2000"])
def test_the_module_writes_nothing_on_standard_output_or_error(tavosim):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", NOISY, str(tavosim.port)],
                          capture_output=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
