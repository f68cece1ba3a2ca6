# SPDX-License-Identifier: MIT
"""The application's tests, each against a tavosim of its own:

    python3 -m pytest -p tavo.pytest_plugin -n 4 examples/python
"""
import pytest

import tavo
from portcheck import check_jumbo


def test_raises_a_low_mtu(tavosim):
    with tavosim.session() as s:
        check_jumbo(s)
        assert s.get("/Port/Network/MTU") == "9000"


def test_reports_a_limit_the_adapter_refuses(tavosim):
    with tavosim.session() as s:
        assert check_jumbo(s, want_mtu=16000) == [
            'MTU: Value out of range: /Port/Network/MTU: "16000" is not in 576 to 9000']


@pytest.mark.tavosim(faults=["api=get_property_val,node=/Port/Link/Status,close=before"])
def test_a_daemon_that_goes_away(tavosim):
    with tavosim.session() as s, pytest.raises(tavo.ConnectionLost):
        check_jumbo(s)
