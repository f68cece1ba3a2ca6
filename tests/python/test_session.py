# SPDX-License-Identifier: MIT
"""tavo.Session against tavosim: each call, each error class, the lazy walk,
bounded waits, and calls from several threads."""

import socket
import threading

import pytest

import tavo


def test_reads_and_writes(tavosim):
    with tavo.Session() as s:  # TAVO_TCP_PORT names the test's daemon
        assert s.get("/Adapter/Serial") == "NX22-4711-0815"
        s.set("/Port/Network/MTU", 9000)
        s.set("Port/Network/DHCP/", True)  # relative, trailing slash; bool as "true"
        assert (s.get("/Port/Network/MTU"), s.get("/Port/Network/DHCP")) == ("9000", "true")
        mtu = s.node("/Port/Network/MTU")
        assert (mtu.path, mtu.kind, mtu.value) == ("/Port/Network/MTU", tavo.Kind.PROPERTY, "9000")
        # "#TAG" and "#TAG/Name" reach the same nodes, and a Node needs no lookup.
        net = s.node("/Port/Network")
        assert s.get(f"#{mtu.tag}") == s.get(f"#{net.tag}/MTU") == s.get(mtu) == "9000"
        assert s.describe("/Port/Network/MTU") == tavo.Description(
            tavo.Kind.PROPERTY, "integer", 576, 9000, "Largest frame payload in bytes")
        assert s.instances("/Port") == s.instances(s.node("/Port")) == [0]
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
        assert made[1].value == "10.0.0.9" and made[2].value == "3260"  # Port's default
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
        assert e.value.path and e.value.path in str(e.value)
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


def test_no_daemon():
    with pytest.raises(tavo.NoDaemon) as e:
        tavo.Session(port=free_port(), timeout=5)
    assert e.value.status == tavo.INVALID_LO_ADDRESS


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


@pytest.mark.tavosim(faults=["api=get_property_val,delay=3000"])
def test_an_exchange_that_runs_out_of_time_raises_timeout_and_ends_the_session(tavosim):
    with tavosim.session(timeout=0.3) as s:
        with pytest.raises(tavo.Timeout):
            s.get("/Adapter/Serial")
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


def test_one_live_session_per_process(tavosim):
    with tavosim.session() as s:
        with pytest.raises(tavo.Error) as e:
            tavo.Session()
        assert e.value.status == tavo.IN_USE
        assert s.get("/Adapter/Serial")  # the first one is untouched
    s.close()  # twice is harmless
    with pytest.raises(tavo.Error) as e:
        s.get("/Adapter/Serial")
    assert e.value.status == tavo.NOT_INITIALIZED
    with tavo.Session():  # closed: the next may open
        pass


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
                                      tavo.Kind.PROPERTY, "P49", "changed", "")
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
        paths = {"/Adapter/Serial": "NX22-4711-0815", "/Port/Network/MTU": "1500",
                 "/Adapter/Model": "NX-2200", "/Port/Network/VLANId": "0"}
        results = []

        def reader(path):
            results.extend(s.get(path) == paths[path] for _ in range(100))

        threads = [threading.Thread(target=reader, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert results == [True] * 400
