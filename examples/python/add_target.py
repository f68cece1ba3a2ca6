# SPDX-License-Identifier: MIT
"""Runs an action: adds an iSCSI target and prints the nodes it created.

    python3 add_target.py NAME ADDRESS
"""
import sys

import tavo

name, address = sys.argv[1:3]
with tavo.Session(timeout=5) as s:
    for p in s.params("/iSCSI/Targets/AddTarget"):
        print(f"parameter {p.name} ({p.datatype}{', mandatory' if p.mandatory else ''})")
    for node in s.run("/iSCSI/Targets/AddTarget", name, Address=address):
        print("created", node.path, "" if node.value is None else f"= {node.value}")
