# SPDX-License-Identifier: MIT
"""python3 -m tavo [PATH] [--port N]: walks the daemon's tree from PATH
(default "/") and prints one line per node: its path, and a property's
value."""

import argparse
import sys

import tavo


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m tavo", description=__doc__)
    ap.add_argument("path", nargs="?", default="/", help="where the walk starts (default /)")
    ap.add_argument("--port", type=int, help="the daemon's port (default: as the library finds it)")
    ap.add_argument("--timeout", type=float, default=5.0, help="seconds per call (default 5)")
    args = ap.parse_args(argv)
    try:
        with tavo.Session(port=args.port, timeout=args.timeout) as s:
            for node in s.tree(args.path):
                indent = "  " * (node.path.count("/") - 1 if node.path != "/" else 0)
                # The value as the daemon writes it ("false", not "False").
                shown = "" if node.value is None else \
                    f" = {tavo.to_text(node.datatype, node.value, node.path)}"
                print(f"{indent}{node.path} ({node.kind}){shown}")
    except tavo.Error as e:
        print(f"python3 -m tavo: {e}", file=sys.stderr)
        return 1
    except BrokenPipeError:  # `| head`
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
