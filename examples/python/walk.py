# SPDX-License-Identifier: MIT
"""Prints every property of the daemon's tree below a path, with its value.

    python3 walk.py [PATH]
"""
import sys

import tavo

with tavo.Session(timeout=5) as s:
    for node in s.tree(sys.argv[1] if len(sys.argv) > 1 else "/"):
        if node.kind == tavo.Kind.PROPERTY:
            print(f"{node.path} = {node.value}")
