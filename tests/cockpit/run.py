# SPDX-License-Identifier: MIT
"""Runs the page's browser tests under pytest, or exits 77 (skipped) with
the reason when this machine lacks what they need."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

reason = rig.missing_prerequisites()
if reason:
    print(f"SKIP: {reason}")
    sys.exit(77)
import pytest  # noqa: E402

sys.exit(pytest.main(sys.argv[1:]))
