# SPDX-License-Identifier: MIT
"""Fixtures of the page's browser tests: a daemon, a console in front of it
and one browser for each worker of the run."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rig  # noqa: E402

REASON = rig.missing_prerequisites()
if REASON:
    pytest.skip(REASON, allow_module_level=True)

import browser as browser_mod  # noqa: E402
from steps import SHOTS, PageDriver  # noqa: E402


@pytest.fixture(scope="session")
def driver():
    os.makedirs(SHOTS, exist_ok=True)
    d = browser_mod.start_browser(SHOTS)
    yield d
    browser_mod.stop_browser(d)


@pytest.fixture
def work(tmp_path):
    return str(tmp_path)


@pytest.fixture
def sim(work):
    s = rig.Sim(work)
    yield s
    s.stop()


@pytest.fixture
def console(work, sim):
    c = rig.Console(work, sim.port)
    yield c
    c.stop()


@pytest.fixture
def page(driver, console):
    p = PageDriver(driver, console)
    yield p
    # No view of the page may break the content security policy.
    assert p.csp_violations() == []
