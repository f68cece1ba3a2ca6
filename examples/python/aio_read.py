# SPDX-License-Identifier: MIT
"""Reads every property below a path at once with tavo.aio: the walk finds
them, then one gather reads them all on one connection, the requests in
flight together (the event loop waits on the connection's descriptor; no
thread per call).

    python3 aio_read.py [PATH]
"""
import asyncio
import sys

import tavo
import tavo.aio


async def main(path: str) -> None:
    async with tavo.aio.Session(timeout=5) as s:
        props = [n async for n in s.tree(path) if n.kind == tavo.Kind.PROPERTY]
        values = await asyncio.gather(*(s.get(n) for n in props))
        for node, value in zip(props, values):
            print(f"{node.path} = {value}")


asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "/"))
