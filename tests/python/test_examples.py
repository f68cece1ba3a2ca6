# SPDX-License-Identifier: MIT
"""The examples in examples/python run as their comments say."""

import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"


@pytest.mark.parametrize("args, expect", [
    (["walk.py", "/Port/Link"], "/Port/Link/Speed = auto"),
    (["set_mtu.py", "9000"], "MTU is now 9000"),
    (["add_target.py", "disk1", "10.0.0.9"], "created /iSCSI/Targets/disk1/Address = 10.0.0.9"),
    (["aio_read.py", "/Port/Network"], "/Port/Network/MTU = 1500"),
])
def test_example_scripts(tavosim, args, expect):
    out = subprocess.run([sys.executable, str(EXAMPLES / args[0]), *args[1:]], check=True,
                         capture_output=True, text=True, timeout=60).stdout
    assert expect in out.splitlines()


def test_the_example_suite_passes():
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "tavo.pytest_plugin",
                           "-p", "no:cacheprovider", "-q", str(EXAMPLES)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_module_prints_the_tree_with_the_daemons_texts(tavosim):
    out = subprocess.run([sys.executable, "-m", "tavo", "/Port/Network", "--port",
                          str(tavosim.port)], check=True, capture_output=True, text=True,
                         timeout=60).stdout.splitlines()
    assert "    /Port/Network/DHCP (property) = false" in out
    assert "    /Port/Network/MTU (property) = 1500" in out
