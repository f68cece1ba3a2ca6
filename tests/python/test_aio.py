# SPDX-License-Identifier: MIT
"""tavo.aio.Session under pytest-asyncio: the calls, gathered calls on one
connection, errors, cancellation and the walk."""

import asyncio
import ipaddress
import socket

import pytest

import tavo
import tavo.aio

pytestmark = pytest.mark.asyncio


async def test_calls_as_the_blocking_session_has_them(tavosim):
    async with tavosim.aio_session() as s:
        assert await s.get("/Port/Network/MTU") == 1500
        await s.set("/Port/Network/MTU", 9000)
        await s.set("/Port/Network/IPAddress", ipaddress.IPv4Address("10.0.0.7"))
        assert await s.get_text("/Port/Network/MTU") == "9000"
        assert await s.get("/Port/Network/IPAddress") == ipaddress.IPv4Address("10.0.0.7")
        assert (await s.describe("/Port/Network/MTU")).datatype == "integer"
        assert [p.name for p in await s.params("/Port/Network/Ping")] == ["Address", "Count"]
        assert await s.instances("/Port") == [0, 1]
        made = await s.run("/iSCSI/Targets/AddTarget", "disk1", Address="10.0.0.9")
        assert made[0].path == "/iSCSI/Targets/disk1"
        assert [p.node for p in await s.persistent()] == ["/iSCSI/Targets/disk1"]
        await s.refresh("/iSCSI/Targets")
        assert await s.status() == (0, "Success")
        nodes = [n async for n in s.tree("/Port/Link")]
        with tavo.Session() as blocking:
            assert nodes == list(blocking.tree("/Port/Link"))


async def test_gathered_gets_share_one_connection_and_get_their_own_answers(tavosim):
    with tavo.Session() as s:
        made = [s.run("/iSCSI/Targets/AddTarget", f"t{i}", Address=f"10.0.{i}.1", Port=i + 1)
                for i in range(20)]
    tavosim.requests(clear=True)
    async with tavosim.aio_session() as s:
        got = await asyncio.gather(*(s.get(m[2].path) for _ in range(5) for m in made))
        assert got == [i + 1 for _ in range(5) for i in range(20)]
    assert {e["connection"] for e in tavosim.requests()} == {tavosim.requests()[0]["connection"]}


async def test_errors_of_gathered_calls_carry_the_daemons_text(tavosim):
    async with tavosim.aio_session() as s:
        calls = [s.get("/Adapter/Serial"), s.set("/Adapter/Serial", "x"), s.get("/Port/Nowhere"),
                 s.set("/Port/Network/MTU", 10), s.get("/Adapter/Model")]
        got = await asyncio.gather(*calls, return_exceptions=True)
        assert got[0] == "NX22-4711-0815" and got[4] == "NX-2200"
        assert isinstance(got[1], tavo.ReadOnly)
        assert isinstance(got[2], tavo.NotFound) and "/Port/Nowhere" in str(got[2])
        assert isinstance(got[3], tavo.OutOfRange)
        # One at a time, the daemon's own words come with each refusal.
        with pytest.raises(tavo.OutOfRange) as e:
            await s.set("/Port/Network/MTU", 10)
        assert "is not in 576 to 9000" in str(e.value)
        with pytest.raises(TypeError):
            await s.set("/Port/Network/MTU", True)


@pytest.mark.tavosim(faults=["api=get_property_val,node=/Adapter/Serial,delay=2000"])
async def test_a_cancelled_call_leaves_the_session_in_step(tavosim):
    async with tavosim.aio_session() as s:
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(s.get("/Adapter/Serial"), 0.2)
        assert await s.get("/Adapter/Model") == "NX-2200"


@pytest.mark.tavosim(faults=["api=get_property_val,delay=3000"])
async def test_the_bound_and_the_absent_daemon(tavosim):
    async with tavosim.aio_session(timeout=0.3) as s:
        with pytest.raises(tavo.Timeout, match="no answer within 0.3 s"):
            await s.get("/Adapter/Serial")
    with socket.socket() as l:
        l.bind(("127.0.0.1", 0))
        port = l.getsockname()[1]
    with pytest.raises(tavo.NoDaemon, match=f"port {port}"):
        async with tavo.aio.Session(port=port, timeout=5):
            pass


async def test_the_loop_keeps_running_while_a_call_waits(tavosim):
    tavosim.fault("api=get_property_val,node=/Adapter/Serial,delay=500")
    ticks = 0

    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    async with tavosim.aio_session() as s:
        ticker = asyncio.ensure_future(tick())
        assert await s.get("/Adapter/Serial") == "NX22-4711-0815"
        ticker.cancel()
    assert ticks > 5  # no thread: the loop itself went on
