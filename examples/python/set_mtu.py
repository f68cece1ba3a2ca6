# SPDX-License-Identifier: MIT
"""Sets a port's MTU, and says why when the daemon refuses.

    python3 set_mtu.py 9000
"""
import sys

import tavo

with tavo.Session(timeout=5) as s:
    try:
        s.set("/Port/Network/MTU", int(sys.argv[1]))
    except tavo.OutOfRange as e:
        limits = s.describe("/Port/Network/MTU")
        sys.exit(f"{e.text} (from {limits.minval} to {limits.maxval})")
    print("MTU is now", s.get("/Port/Network/MTU"))
