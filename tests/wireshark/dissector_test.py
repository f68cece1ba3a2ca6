#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The Wireshark dissector against a capture whose frames this test sent.

In a private network namespace (lo only) the test starts tcpdump on lo,
plays scripted exchanges between a raw-frame client and a scripted server
(every api number 100..114 with known field values, then frames of a wrong
api number, size and pairing), stops tcpdump and decodes the capture with
tshark and tools/wireshark/tavo.lua. Each decoded frame's tavo fields are
compared whole with the fields the frame was built from, and each fault
with the expert mark it must carry.

With a client and tavosim given, the capture also holds every call of the
C library against tavosim's built-in tree; those frames come from the
library's own encoder, and each must decode to the arguments the client
passed and the results the library handed back.

Usage: dissector_test.py LUA_SCRIPT [LIBRARY_CLIENT TAVOSIM]. Exits 77
(skipped) when the namespace cannot be made or tcpdump/tshark are missing.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
REQUEST_SIZE = 1560
RESPONSE_SIZE = 16396
PORT = 4001  # the dissector's default port
OTHER_PORT = 5001  # decoded only by "Decode As" or the port preference
HOST_ORDER = "<" if sys.byteorder == "little" else ">"


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


# ---- frames built from their fields -----------------------------------------
#
# Each helper returns the wire bytes of one field and the (filter, value)
# pairs the dissector must show for it, so one table gives both the frame
# and its expected decoding.


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def i32(name, v):
    return struct.pack(">i", v), [(name, str(v))]


def status(v):
    return i32("tavo.status", v)


def count(v, unsigned=False):
    return struct.pack(">I" if unsigned else ">i", v), [("tavo.count", str(v))]


def text(name, s, width):
    raw = s.encode()
    assert len(raw) < width
    return pad4(raw + b"\0" * (width - len(raw))), [(name, s)]


def int_list(name, values, width, shown=None):
    """width ints on the wire; the dissector shows the first `shown`."""
    raw = b"".join(struct.pack(">i", v) for v in values)
    raw += b"\0" * (4 * width - len(raw))
    shown = len(values) if shown is None else shown
    return raw, [(name, str(v)) for v in values[:shown]]


def unit(name, v):
    return struct.pack(">I", v), [(name, str(v))]


def param_block(strings):
    """Six NUL-terminated strings back to back in 1542 bytes."""
    assert len(strings) == 6
    raw = b"".join(s.encode() + b"\0" for s in strings)
    return pad4(raw + b"\0" * (1542 - len(raw))), [("tavo.param_string", s) for s in strings]


def param_records(records):
    """Packed 1999-byte records in 11998 bytes, limits in host order."""
    raw, fields = b"", []
    for mandatory, name, desc, datatype, lst, lo, hi in records:
        raw += bytes([mandatory]) + name.encode().ljust(35, b"\0") + desc.encode().ljust(1698, b"\0")
        raw += bytes([datatype]) + lst.encode().ljust(256, b"\0")
        raw += struct.pack(HOST_ORDER + "ii", lo, hi)
        fields += [("tavo.param.mandatory", str(mandatory)), ("tavo.param.name", name),
                   ("tavo.param.desc", desc), ("tavo.param.datatype", str(datatype)),
                   ("tavo.param.list", lst), ("tavo.param.minval", str(lo)),
                   ("tavo.param.maxval", str(hi))]
    return pad4(raw + b"\0" * (11998 - len(raw))), fields


def node_info(desc, node_type, data_type, lo, hi):
    """TAVO_node_info: the description as 1698 char units, then codes and limits."""
    raw = b"".join(struct.pack(">I", c) for c in desc.encode()) + b"\0" * (4 * (1698 - len(desc)))
    raw += struct.pack(">IIii", node_type, data_type, lo, hi)
    return raw, [("tavo.desc", desc), ("tavo.node_type", str(node_type)),
                 ("tavo.data_type", str(data_type)), ("tavo.minval", str(lo)),
                 ("tavo.maxval", str(hi))]


class Frame:
    """One frame: its bytes on the wire and the tavo fields it must decode to."""

    def __init__(self, api, parts, size, wire_api=None, length=None):
        body = b"".join(p[0] for p in parts)
        raw = struct.pack(">i", api if wire_api is None else wire_api) + body
        assert len(raw) <= size
        self.raw = (raw + b"\0" * (size - len(raw)))[: length or size]
        if length and length > size:
            self.raw += b"\0" * (length - size)
        self.fields = {}
        for name, value in [("tavo.api", str(api))] + [f for p in parts for f in p[1]]:
            self.fields.setdefault(name, []).append(value)


def request(api, *parts, **kw):
    return Frame(api, parts, REQUEST_SIZE, **kw)


def response(api, *parts, **kw):
    return Frame(api, parts, RESPONSE_SIZE, **kw)


# Every call once, with field values that differ from each other and from
# the zero fill, so a field read at a wrong offset shows.
CALLS = [
    (request(100, text("tavo.hierarchy", "adapters", 20), text("tavo.version", "10.0.727.65", 100)),
     response(100, status(0))),
    (request(101, i32("tavo.parent", 1), text("tavo.name", "Port", 35), i32("tavo.type", 1)),
     response(101, i32("tavo.ret_node", 17), status(0))),
    (request(102, i32("tavo.tag", 17), i32("tavo.type", 0)),
     response(102, text("tavo.name", "Network", 35), status(0))),
    (request(103, i32("tavo.tag", 17), i32("tavo.type", 2)),
     response(103, status(0), int_list("tavo.tag", [21, 22, 23], 1070), count(3, unsigned=True))),
    (request(104, i32("tavo.node", 30)),
     response(104, status(0), count(2),
              param_records([(1, "Address", "the portal address", 4, "", 0, 0),
                             (0, "Mode", "how it runs", 5, "auto,manual", -3, 70000)]))),
    (request(105, i32("tavo.tag", 23)),
     response(105, status(0), i32("tavo.parent", 17))),
    (request(106, i32("tavo.parent", 17), i32("tavo.tag", 22)),
     response(106, status(0), text("tavo.value", "1500", 256), i32("tavo.len", 5))),
    (request(107, i32("tavo.parent", 17), i32("tavo.tag", 22), text("tavo.value", "99999", 256),
             i32("tavo.len", 6)),
     response(107, status(7))),
    (request(108, i32("tavo.node", 22)),
     response(108, status(0), node_info("MTU of the port", 2, 2, 576, 9000))),
    (request(109, i32("tavo.context", 17), i32("tavo.action", 30), i32("tavo.flag", 1),
             param_block(["10.1.2.3", "", "3260", "iqn.2026-12.org.example:disk", "", "x"])),
     response(109, status(0), int_list("tavo.new_tag", [40, 41], 4097))),
    (request(110, i32("tavo.parent", 17), text("tavo.name", "Target", 35)),
     response(110, status(0), count(4), int_list("tavo.instance", [0, 1, 5, 9], 1024))),
    (request(111, count(2048)),
     response(111, status(0), int_list("tavo.gtag", [40, 41, 44], 2048), count(3, unsigned=True))),
    (request(112, i32("tavo.node", 40)),
     response(112, status(0), i32("tavo.context", 17), i32("tavo.action", 30),
              param_block(["10.1.2.3", "", "3260", "", "", ""]))),
    (request(113, i32("tavo.grp_tag", 17)),
     response(113, status(4))),
    (request(114, unit("tavo.placeholder", 0)),
     response(114, status(0), i32("tavo.last_status", 7),
              text("tavo.last_status_text", "MTU must be 576..9000", 600))),
]
assert sorted(req.fields["tavo.api"][0] for req, _ in CALLS) == [str(n) for n in range(100, 115)]

# The Info column of each frame of CALLS, request then response: the call's
# short name with what a person scans for.
CALL_INFO = [
    'init "adapters" 10.0.727.65', "init → Success",
    'get_node_tag parent 1 "Port"', "get_node_tag → tag 17",
    "get_node_name tag 17", 'get_node_name → "Network"',
    "get_child_tags tag 17", "get_child_tags → 3 children",
    "get_param_info node 30", "get_param_info → 2 parameters",
    "get_parent_tag tag 23", "get_parent_tag → parent 17",
    "get_property_val tag 22", 'get_property_val → "1500"',
    'set_property_val tag 22 "99999"', "set_property_val → Value out of range",
    "get_node_description node 22", 'get_node_description → "MTU of the port"',
    "do_action action 30 context 17", "do_action → 2 new nodes",
    'get_valid_instances parent 17 "Target"', "get_valid_instances → 4 instances",
    "get_persistent_nodes", "get_persistent_nodes → 3 persistent nodes",
    "get_persistence_info node 40", "get_persistence_info → action 30 context 17",
    "refresh_group group 17", "refresh_group → Resource Busy",
    "get_last_status", 'get_last_status → last status 7 "MTU must be 576..9000"',
]

# Faults, each with the expert marks its frames must carry.
FAULTS = [
    # An api number outside 100..114, both ways.
    (request(99, wire_api=99), ["tavo.api.unknown"],
     response(250), ["tavo.api.unknown", "tavo.api.mismatch"]),
    # A response that answers another call than the request made.
    (request(105, i32("tavo.tag", 23)), [],
     response(106, status(0), text("tavo.value", "x", 256), i32("tavo.len", 2)),
     ["tavo.api.mismatch"]),
    # A count beyond its list's 2048 entries.
    (request(111, count(2048)), [],
     response(111, status(0), int_list("tavo.gtag", [40] + [0] * 2047, 2048),
              count(3000, unsigned=True)),
     ["tavo.count.range"]),
    # Status codes outside 0..14, above and below, are unknown; 14 is not.
    (request(113, i32("tavo.grp_tag", 17)), [], response(113, status(15)), ["tavo.status.unknown"]),
    (request(105, i32("tavo.tag", 23)), [],
     response(105, status(-1), i32("tavo.parent", 0)), ["tavo.status.unknown"]),
    (request(113, i32("tavo.grp_tag", 17)), [], response(113, status(14)), []),
    # Not a fault: a value with a quote and a control byte, escaped in Info.
    (request(107, i32("tavo.parent", 17), i32("tavo.tag", 22), text("tavo.value", 'a"b\x01', 256),
             i32("tavo.len", 5)), [],
     response(107, status(0)), []),
    # A response 4 bytes short: the next frame's api number lands in its fill
    # and every later response is misaligned, so it comes last but one.
    (request(113, i32("tavo.grp_tag", 17)), [],
     response(113, status(0), length=RESPONSE_SIZE - 4), ["tavo.frame.fill"]),
    (request(113, i32("tavo.grp_tag", 17)), [], response(113, status(0)), None),  # never whole
]
# Info texts that the fault stream must show, among others.
FAULT_INFO = ["refresh_group → status 15 (unknown)", "get_parent_tag → status -1 (unknown)",
              "refresh_group → Last Error", 'set_property_val tag 22 "a\\"b\\x01"',
              "set_property_val → Success", "api 99 (unknown)", "response, api 250 (unknown)"]
# A request cut short by the end of the connection: flagged when each
# segment is decoded as it came (TCP desegmentation off).
SHORT = request(101, i32("tavo.parent", 1), text("tavo.name", "Port", 35), i32("tavo.type", 1),
                length=1000)


# ---- the exchanges ------------------------------------------------------------


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def serve(listener, script, errors):
    """Accepts one connection and plays its part of script: (request, response) pairs."""
    try:
        conn, _ = listener.accept()
        with conn:
            for req, resp in script:
                recv_exact(conn, len(req))
                if resp is not None:
                    conn.sendall(resp)
            conn.recv(1)  # until the client closes
    except Exception as e:  # reported by the main thread
        errors.append("server: %r" % e)


def exchange(port, script):
    """Plays script over one connection to 127.0.0.1:port."""
    listener = socket.create_server(("127.0.0.1", port))
    errors = []
    server = threading.Thread(target=serve, args=(listener, script, errors))
    server.start()
    with socket.create_connection(("127.0.0.1", port)) as client:
        for req, resp in script:
            client.sendall(req)
            if resp is not None:
                recv_exact(client, len(resp))
    server.join(10)
    listener.close()
    if errors:
        raise RuntimeError(errors[0])


def library_calls(client, tavosim):
    """Runs the library client against tavosim; returns the client's record."""
    # tavosim and the library take the port from the same place.
    sim = subprocess.Popen([tavosim], stdout=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline()  # once it listens
        if "serving" not in line:
            raise RuntimeError("tavosim did not start: " + line.strip())
        out = subprocess.run([client], check=True, capture_output=True, text=True)
    finally:
        sim.terminate()
        sim.wait(10)
    return json.loads(out.stdout)


def capture(pcap, library=None):
    """Runs every exchange under tcpdump on lo; returns once all is written,
    with the library client's record when it ran."""
    # The capture goes to a file this process opened: tcpdump may drop its
    # privileges to another user once the capture socket is open.
    with open(pcap, "wb") as out:
        dump = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-B", "16384", "-w", "-", "tcp"],
                                stdout=out, stderr=subprocess.PIPE, text=True)
    line = dump.stderr.readline()
    if "listening" not in line:
        dump.kill()
        skip("tcpdump cannot capture on lo: " + line.strip())
    scripts = [
        (PORT, [(q.raw, r.raw) for q, r in CALLS]),
        (PORT, [(f[0].raw, f[2].raw) for f in FAULTS]),
        (PORT, [(SHORT.raw, None)]),
        (OTHER_PORT, [(q.raw, r.raw) for q, r in CALLS[5:6]]),
    ]
    for port, script in scripts:
        exchange(port, script)
    record = library_calls(*library) if library else None
    # tcpdump writes each packet as it takes it from the kernel: wait until
    # the file holds at least every payload byte, then stop it.
    payload = sum(len(q) + len(r or b"") for _, s in scripts for q, r in s)
    if record:
        payload += len(record["calls"]) * (REQUEST_SIZE + RESPONSE_SIZE)
    deadline = time.monotonic() + 20
    while os.path.getsize(pcap) < payload and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    dump.send_signal(signal.SIGINT)
    dump.wait(10)
    return record


# ---- decoding -------------------------------------------------------------------


def tshark(pcap, lua, *options):
    """The tavo frames of the capture: one dict per frame, in stream order."""
    out = subprocess.run(["tshark", "-r", pcap, "-X", "lua_script:" + lua, "-T", "json",
                          "--no-duplicate-keys", "-J", "tcp tavo", *options],
                         check=True, capture_output=True, text=True)
    frames = []
    for packet in json.loads(out.stdout):
        layers = packet["_source"]["layers"]
        port = int(as_list(layers["tcp"]["tcp.dstport"])[0])
        stream = int(as_list(layers["tcp"]["tcp.stream"])[0])
        for pdu in as_list(layers.get("tavo", [])):
            fields, experts = {}, []
            flatten(pdu, fields, experts)
            frames.append({"stream": stream, "dstport": port, "fields": fields,
                           "experts": experts})
    return frames


def as_list(v):
    return v if isinstance(v, list) else [v]


def flatten(node, fields, experts):
    """Collects the tavo.* fields of a decoded tree and its expert marks."""
    for key, value in node.items():
        for v in as_list(value):
            if key == "_ws.expert":
                # Every mark but the texts of the mark itself: a Lua error
                # in the dissector shows here as _ws.lua.error.
                experts.extend(k for k in v if not k.startswith("_ws.expert"))
            elif isinstance(v, dict):
                flatten(v, fields, experts)
            elif key.startswith("tavo."):
                fields.setdefault(key, []).append(v)


GENERATED = ("tavo.response", "tavo.call", "tavo.function", "tavo.answers")


def brief(values):
    """A list of values short enough to read in a failure message."""
    if values is None or len(values) <= 8:
        return values
    return "%s ... (%d values)" % (values[:8], len(values))


def check_frame(got, frame, is_response, failures, where):
    fields = {k: v for k, v in got["fields"].items() if k not in GENERATED}
    if fields != frame.fields:
        for name in sorted(set(fields) | set(frame.fields)):
            if fields.get(name) != frame.fields.get(name):
                failures.append("%s: %s is %s, sent %s" % (where, name, brief(fields.get(name)),
                                                          brief(frame.fields.get(name))))
    if got["fields"].get("tavo.response") != ["1" if is_response else "0"]:
        failures.append("%s: direction %s" % (where, got["fields"].get("tavo.response")))


def check_default(frames, failures):
    """Default port and "Decode As": every call field by field, then the faults."""
    by_stream = {}
    for f in frames:
        by_stream.setdefault(f["stream"], []).append(f)
    streams = [by_stream.get(n, []) for n in range(4)]
    calls, faults, short, other = streams

    expected = [(f, r, q.fields["tavo.api"][0]) for q, s in CALLS for f, r in ((q, 0), (s, 1))]
    if len(calls) != len(expected):
        failures.append("calls: %d frames decoded, %d sent" % (len(calls), len(expected)))
    for got, (frame, is_response, api) in zip(calls, expected):
        where = "api %s %s" % (api, "response" if is_response else "request")
        check_frame(got, frame, is_response, failures, where)
        if got["experts"]:
            failures.append("%s: unexpected marks %s" % (where, got["experts"]))
        name = NAMES[int(api)]
        if got["fields"].get("tavo.call") != [name]:
            failures.append("%s: call %s, not %s" % (where, got["fields"].get("tavo.call"), name))
        if got["fields"].get("tavo.function") != ["TAVO_" + name]:
            failures.append("%s: function %s, not TAVO_%s"
                            % (where, got["fields"].get("tavo.function"), name))
        if is_response and got["fields"].get("tavo.answers") != [api]:
            failures.append("%s: answers %s" % (where, got["fields"].get("tavo.answers")))

    # The fault stream, each direction in its order: a frame ends where its
    # bytes end, so the short response's frame completes only with the next
    # response, and the last response, misaligned, is never whole.
    for is_response in (0, 1):
        got = [f for f in faults if f["fields"].get("tavo.response") == [str(is_response)]]
        want = [(f[2 * is_response], f[1 + 2 * is_response], k) for k, f in enumerate(FAULTS)]
        want = [w for w in want if w[1] is not None]
        if len(got) != len(want):
            failures.append("faults: %d %s frames decoded, want %d"
                            % (len(got), "response" if is_response else "request", len(want)))
        for frame, (sent, marks, k) in zip(got, want):
            where = "fault %d %s" % (k, "response" if is_response else "request")
            if sorted(frame["experts"]) != sorted(marks):
                failures.append("%s: marks %s, want %s" % (where, frame["experts"], marks))
            if "tavo.frame.fill" not in marks:  # misaligned: its fields are not the sent ones
                check_frame(frame, sent, is_response, failures, where)

    if short:
        failures.append("a frame cut short was decoded with desegmentation on")
    if len(other) != 2:
        failures.append("Decode As: %d frames on port %d" % (len(other), OTHER_PORT))
    for got, (frame, is_response) in zip(other, zip(CALLS[5], (0, 1))):
        check_frame(got, frame, is_response, failures, "Decode As %s" % frame.fields["tavo.api"])


NAMES = {100: "init", 101: "get_node_tag", 102: "get_node_name", 103: "get_child_tags",
         104: "get_param_info", 105: "get_parent_tag", 106: "get_property_val",
         107: "set_property_val", 108: "get_node_description", 109: "do_action",
         110: "get_valid_instances", 111: "get_persistent_nodes", 112: "get_persistence_info",
         113: "refresh_group", 114: "get_last_status"}


def check_port_preference(frames, failures):
    """With tavo.port moved, only the other port's connection is tavo."""
    streams = sorted({f["stream"] for f in frames})
    if streams != [3]:
        failures.append("port preference: tavo decoded on streams %s, want [3]" % streams)
    for got, (frame, is_response) in zip(frames, zip(CALLS[5], (0, 1))):
        check_frame(got, frame, is_response, failures, "preference %s" % frame.fields["tavo.api"])


def check_short(frames, failures):
    """Each segment decoded as it came: the cut-off request is marked short."""
    short = [f for f in frames if f["stream"] == 2]
    if len(short) != 1 or short[0]["experts"] != ["tavo.frame.short"]:
        failures.append("short frame: %s" % short)


def check_library(frames, record, failures):
    """The library's frames, stream 4: each field the client recorded, exactly."""
    calls = record["calls"]
    if sorted({c["api"] for c in calls}) != list(range(100, 115)):
        failures.append("library: the client made apis %s" % sorted({c["api"] for c in calls}))
    lib = [f for f in frames if f["stream"] == 4]
    for is_response, side in ((0, "request"), (1, "response")):
        got = [f for f in lib if f["fields"].get("tavo.response") == [str(is_response)]]
        if len(got) != len(calls):
            failures.append("library: %d %s frames decoded, %d calls" % (len(got), side, len(calls)))
        for k, (frame, call) in enumerate(zip(got, calls)):
            where = "library call %d (api %d) %s" % (k, call["api"], side)
            want = dict(call[side], **{"tavo.api": [str(call["api"])]})
            for name, values in want.items():
                if frame["fields"].get(name) != values:
                    failures.append("%s: %s is %s, the library had %s"
                                    % (where, name, brief(frame["fields"].get(name)), values))
            if frame["experts"]:
                failures.append("%s: unexpected marks %s" % (where, frame["experts"]))


def info_texts(pcap, lua, *options):
    """The Info column of each tavo frame, by TCP stream, in order (a
    packet that ends several frames lists them joined by " | ")."""
    out = subprocess.run(["tshark", "-r", pcap, "-X", "lua_script:" + lua, "-Y", "tavo",
                          "-T", "fields", "-e", "tcp.stream", "-e", "_ws.col.Info", *options],
                         check=True, capture_output=True, text=True)
    by_stream = {}
    for line in out.stdout.splitlines():
        stream, info = line.split("\t", 1)
        by_stream.setdefault(int(stream), []).extend(info.split(" | "))
    return by_stream


def check_info(infos, failures):
    """The Info column: every call of CALLS exactly, the faults' texts."""
    got = infos.get(0, [])
    if got != CALL_INFO:
        for k in range(max(len(got), len(CALL_INFO))):
            g = got[k] if k < len(got) else None
            w = CALL_INFO[k] if k < len(CALL_INFO) else None
            if g != w:
                failures.append("Info of call frame %d: %r, want %r" % (k, g, w))
    for want in FAULT_INFO:
        if want not in infos.get(1, []):
            failures.append("Info of the fault stream lacks %r: %s" % (want, infos.get(1)))


def check_call_filter(pcap, lua, failures):
    """tavo.call == "set_property_val" picks the 107 frames, and only those."""
    out = subprocess.run(["tshark", "-r", pcap, "-X", "lua_script:" + lua,
                          "-Y", 'tavo.call == "set_property_val"', "-T", "fields",
                          "-e", "tcp.stream", "-e", "tavo.api"],
                         check=True, capture_output=True, text=True)
    rows = [line.split("\t") for line in out.stdout.splitlines()]
    if any(api.split(",") != ["107"] for _, api in rows):
        failures.append('tavo.call == "set_property_val" matched other calls: %s' % rows)
    if sum(1 for stream, _ in rows if stream == "0") != 2:
        failures.append('tavo.call == "set_property_val": %s, want the two frames of stream 0'
                        % rows)


def in_namespace():
    """Re-runs this script in a fresh network namespace unless already there."""
    if os.environ.get("TAVO_WIRESHARK_NS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, TAVO_WIRESHARK_NS="1")
    # Without root: a user namespace that keeps this user's id and passes
    # the namespace's capabilities on as ambient ones. Mapped to root
    # instead, tcpdump would try to drop to its own user, which the
    # namespace cannot map.
    unshare = ["unshare", "-n"]
    if os.geteuid() != 0:
        unshare += ["--map-current-user", "--keep-caps"]
    probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip("cannot make a private network namespace (%s): %s"
             % (" ".join(unshare), probe.stderr.strip()))
    sys.exit(subprocess.run(unshare + [sys.executable] + sys.argv, env=env).returncode)


def main():
    if len(sys.argv) not in (2, 4):
        sys.exit("usage: dissector_test.py LUA_SCRIPT [LIBRARY_CLIENT TAVOSIM]")
    lua = os.path.abspath(sys.argv[1])
    library = sys.argv[2:4] or None
    for tool in ("tcpdump", "tshark", "unshare", "ip"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed (scripts/install-deps installs it)")
    in_namespace()
    with tempfile.TemporaryDirectory(prefix="tavo-wireshark-") as tmp:
        pcap = os.path.join(tmp, "tavo.pcap")
        record = capture(pcap, library)
        failures = []
        decode_as = ["-d", "tcp.port==%d,tavo" % OTHER_PORT]
        if record and record["port"] not in (PORT, OTHER_PORT):  # /etc/tavo.conf names another
            decode_as += ["-d", "tcp.port==%d,tavo" % record["port"]]
        frames = tshark(pcap, lua, *decode_as)
        check_default(frames, failures)
        check_info(info_texts(pcap, lua, *decode_as), failures)
        check_call_filter(pcap, lua, failures)
        if record:
            check_library(frames, record, failures)
        check_port_preference(tshark(pcap, lua, "-o", "tavo.port:%d" % OTHER_PORT), failures)
        check_short(tshark(pcap, lua, "-o", "tcp.desegment_tcp_streams:FALSE"), failures)
    for f in failures:
        print("FAIL: " + f)
    print("%s: %d calls, %d faults, %d library calls decoded"
          % ("FAILED" if failures else "ok", len(CALLS), len(FAULTS),
             len(record["calls"]) if record else 0))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
