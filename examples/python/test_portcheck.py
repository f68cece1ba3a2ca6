"""The application's tests against tavosim:

    python3 -m pytest -p tavo.pytest_plugin -n 4 examples/python

Most tests share one daemon per process (tavosim_shared, reset before each
test); one with faults of its own gets a daemon of its own (tavosim), and
one that needs two adapters starts two (tavosim_factory).
"""
import pytest

import tavo
from portcheck import check_jumbo


def test_raises_a_low_mtu(tavosim_shared):
    with tavosim_shared.session() as s:
        assert check_jumbo(s) == []
        assert s.get("/Port/Network/MTU") == 9000


def test_sees_the_daemon_as_it_started(tavosim_shared):
    with tavosim_shared.session() as s:  # the test before raised the MTU
        assert s.get("/Port/Network/MTU") == 1500


def test_reports_a_limit_the_adapter_refuses(tavosim_shared):
    with tavosim_shared.session() as s:
        assert check_jumbo(s, want_mtu=16000) == [
            'MTU: Value out of range: /Port/Network/MTU: "16000" is not in 576 to 9000']


def test_reports_a_link_that_is_down(tavosim_shared):
    tavosim_shared.set("/Port/Link/Status", "down")  # read-only for clients
    with tavosim_shared.session() as s:
        assert check_jumbo(s) == ["link down"]


@pytest.mark.tavosim(faults=["api=get_property_val,node=/Port/Link/Status,close=before"])
def test_a_daemon_that_goes_away(tavosim):
    with tavosim.session() as s, pytest.raises(tavo.ConnectionLost):
        check_jumbo(s)


def test_two_adapters_each_checked_on_its_own(tavosim_factory):
    small = {"nodes": [
        {"kind": "group", "name": "Port", "children": [
            {"kind": "group", "name": "Link", "children": [
                {"kind": "property", "name": "Status", "datatype": "enum", "list": "up,down",
                 "value": "up"}]},
            {"kind": "group", "name": "Network", "children": [
                {"kind": "property", "name": "MTU", "datatype": "integer", "min": 576,
                 "max": 1500, "value": 1500}]}]}]}
    big, little = tavosim_factory(), tavosim_factory(tree=small)
    with big.session() as a, little.session() as b:
        assert check_jumbo(a) == []
        assert check_jumbo(b) == ['MTU: Value out of range: /Port/Network/MTU: '
                                  '"9000" is not in 576 to 1500']
