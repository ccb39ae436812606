#!/usr/bin/env python3
"""Decodes a generated capture with tshark and velmorant.lua and checks the fields.

Usage: test_velmorant_dissector.py [--lua PATH] [--workdir DIR] [--tshark PATH]

Exit codes: 0 pass, 1 fail, 77 skipped (no tshark, or Lua unusable on this machine).

Root: some Wireshark builds refuse to run Lua scripts for the superuser. When that happens
while this test runs as root, it retries tshark as the user "nobody" (via setpriv or runuser),
with the capture and a copy of the dissector in a world-readable temporary folder. If no
tool to switch users is there, the test is skipped (77) with a message; a failure as
nobody is a failure. Debian 12's tshark 4.0 runs
`-X lua_script:` as root without complaint (its init.lua sets
run_user_scripts_when_superuser = true), so there the first attempt is the one that counts.

tshark runs with HOME and XDG_CONFIG_HOME pointed at an empty folder, so that a personal
copy of the dissector or personal preferences cannot interfere.
"""

import argparse
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77

MODULE_PORT = 48898
STATUS_PORT = 40001
MESSAGE_PORT = 40002
HOST_PORT = 50000
OTHER_PORT = 50010  # a tagged message here is found by the heuristic only
TELEMETRY_PORT = 40003

# --------------------------------------------------------------------------------------------
# Building the datagrams
# --------------------------------------------------------------------------------------------


def axis_record(values):
    assert len(values) == 9
    return struct.pack("<9d", *values)


def parameter_message(tag, axes, block0=None, block1=None, trailing=b""):
    header = tag + (block0 or bytes(32)) + (block1 or bytes(32))
    assert len(header) == 72
    return header + b"".join(axis_record(a) for a in axes) + trailing


def data_message(seq, limit_set, encoding, frames, frame_count=None, cut=None, values=None):
    """frames: list of lists of values; frame_count overrides the declared F."""
    c = values if values is not None else (len(frames[0]) if frames else 0)
    f = len(frames) if frame_count is None else frame_count
    fmt = {0: "<d", 1: "<f", 2: "<h"}[encoding]
    body = b"".join(b"\0\0\0\0" + b"".join(struct.pack(fmt, v) for v in fr) for fr in frames)
    msg = b"!CP_DAT#" + struct.pack("<iHBBBB", seq, 0, limit_set, f, c, encoding) + body
    return msg[:cut] if cut is not None else msg


AXIS0 = [100.0, 1000.0, 1.0, 50.0, 500.0, 1.0, -10.0, 250.0, 0.0]
AXIS1 = [12.5, 0.0, 0.75, -3.25, 8192.0, 2.0, -1e300, 1e-300, 42.125]
AXIS_PA2 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0]
BLOCK0 = bytes(range(32))
BLOCK1 = bytes(range(0xA0, 0xC0))

F64_FRAMES = [[1.5, -2.25, 1000.0], [0.1, 4096.0, -0.5]]
F32_FRAMES = [[1.5, 2.0], [1.75, 2.5]]  # the binary32 example: sequence 1, 42 bytes
I16_FRAMES = [[-32768, 32767, 0, 7], [1, -1, 300, -300]]
CUT_FRAMES = [[0.5, -0.5], [1.25, -1.25], [3.0, -3.0]]

MESSAGE_TEXT = "axis 3 reached its limit"

# The telemetry datagram's test vectors: the fields of layout 1 in wire order, and its bytes; layout
# 2 adds two fields behind them.
TELEMETRY_FIELDS = [
    ("telemetrySequence", 7), ("cycles", 123456789012), ("timeNs", 123456789012000000),
    ("cycleTimeNs", 1000000), ("currentSequence", -5), ("queuedFrames", 12), ("limitSet", 1),
    ("statusValue", 200), ("starvationCount", 3), ("queueResetCount", 1),
    ("heldFrameCount", 4), ("skippedFrameCount", 5), ("datagramsReceived", 1000),
    ("framesLost", 10), ("messagesLost", 1), ("staleMessagesDropped", 2),
    ("gapFramesFilled", 6), ("framesDroppedAtBound", 0), ("framesDroppedAsBacklog", 198),
    ("restarts", 1), ("framesBehind", -2), ("overruns", 9), ("wakeLatencyMaxNs", 45000),
    ("executionMaxNs", 30000), ("kernelDrops", 0), ("refusedSenders", 3), ("reserved", 0),
]
TELEMETRY = bytes.fromhex(
    "2143505f54454c230100800007000000141a99be1c00000000ad2ba64b9bb60140420f00fbffffff0c000000"
    "01000000c800000003000000010000000400000005000000e80300000a000000010000000200000006000000"
    "00000000c600000001000000feffffff09000000c8af000030750000000000000300000000000000")
TELEMETRY2_FIELDS = [("framesApplied", 123456789), ("framesDroppedAtRestart", 258)]
TELEMETRY2 = bytes.fromhex(
    "2143505f54454c230200880007000000141a99be1c00000000ad2ba64b9bb60140420f00fbffffff0c000000"
    "01000000c800000003000000010000000400000005000000e80300000a000000010000000200000006000000"
    "00000000c600000001000000feffffff09000000c8af00003075000000000000030000000000000015cd5b07"
    "02010000")


def telemetry_with(version, length, tail=b"", data=TELEMETRY):
    return data[:8] + struct.pack("<HH", version, length) + data[12:] + tail

# (source port, destination port, payload, what it is)
DATAGRAMS = [
    (HOST_PORT, MODULE_PORT, parameter_message(b"!CP_PAR#", [AXIS0, AXIS1], trailing=bytes(10)),
     "PAR, 2 axes + partial record"),
    (HOST_PORT, OTHER_PORT, parameter_message(b"!CP_PA2#", [AXIS_PA2], block0=BLOCK0),
     "PA2, 1 axis, heuristic"),
    (HOST_PORT, MODULE_PORT, parameter_message(b"!CP_PA3#", [], block0=BLOCK0, block1=BLOCK1),
     "PA3, no axis"),
    (HOST_PORT, MODULE_PORT, data_message(100, 1, 0, F64_FRAMES), "DAT binary64"),
    (HOST_PORT, OTHER_PORT, data_message(1, 0, 1, F32_FRAMES), "DAT binary32, heuristic"),
    (HOST_PORT, MODULE_PORT, data_message(-5, 0, 2, I16_FRAMES), "DAT int16"),
    (HOST_PORT, MODULE_PORT, data_message(20, 0, 1, CUT_FRAMES, cut=18 + 2 * 12 + 5),
     "DAT truncated"),
    (HOST_PORT, MODULE_PORT, data_message(3, 0, 0, [], frame_count=1, values=1)[:17],
     "DAT shorter than its header"),
    (MODULE_PORT, STATUS_PORT, b"\x2a", "status"),
    (MODULE_PORT, MESSAGE_PORT, MESSAGE_TEXT.encode(), "message"),
    (HOST_PORT, 50020, b"!CP_XYZ#" + bytes(80), "unknown tag, other port"),
    (HOST_PORT, 50021, b"!cp_dat#" + bytes(30), "lower-case tag, other port"),
    (HOST_PORT, 50022, data_message(9, 0, 0, [], frame_count=0, values=0)[:17],
     "DAT tag, 17 bytes, other port"),
    (HOST_PORT, 50023, b"!CP_PAR", "7 bytes, other port"),
    (HOST_PORT, MODULE_PORT, b"!CP_par#" + bytes(72), "unknown tag, module port"),
    (MODULE_PORT, TELEMETRY_PORT, TELEMETRY, "telemetry from the module port"),
    (50030, 50031, TELEMETRY, "telemetry, heuristic"),
    (MODULE_PORT, TELEMETRY_PORT, telemetry_with(3, 144, bytes(8), TELEMETRY2),
     "telemetry, later layout"),
    (MODULE_PORT, TELEMETRY_PORT, TELEMETRY[:40], "telemetry, 40 bytes"),
    (50032, 50033, TELEMETRY[:127], "telemetry, 127 bytes, other port"),
    (MODULE_PORT, TELEMETRY_PORT, telemetry_with(0, 128), "telemetry, layout 0"),
    (MODULE_PORT, TELEMETRY_PORT, TELEMETRY2, "telemetry, layout 2"),
    (50034, 50035, TELEMETRY2, "telemetry, layout 2, heuristic"),
    (MODULE_PORT, TELEMETRY_PORT, telemetry_with(2, 128, data=TELEMETRY2),
     "telemetry, layout 2 whose length says 128"),
    (MODULE_PORT, TELEMETRY_PORT, telemetry_with(1, 136, data=TELEMETRY2),
     "telemetry, layout 1 whose length says 136"),
]

# --------------------------------------------------------------------------------------------
# A classic pcap of Ethernet / IPv4 / UDP frames
# --------------------------------------------------------------------------------------------


def ip_checksum(header):
    s = sum(struct.unpack("!%dH" % (len(header) // 2), header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def write_pcap(path, datagrams):
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))  # LINKTYPE_ETHERNET
        for i, (sport, dport, payload, _) in enumerate(datagrams):
            udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i + 1, 0, 64, 17, 0,
                             bytes([192, 168, 0, 10]), bytes([192, 168, 0, 20]))
            ip = ip[:10] + struct.pack("!H", ip_checksum(ip)) + ip[12:]
            eth = bytes.fromhex("020000000002" "020000000001" "0800")
            frame = eth + ip + udp
            out.write(struct.pack("<IIII", 1700000000 + i, 0, len(frame), len(frame)))
            out.write(frame)


# --------------------------------------------------------------------------------------------
# Running tshark
# --------------------------------------------------------------------------------------------

FIELDS = [
    "frame.number", "frame.protocols",
    "velmorant.tag", "velmorant.host_data0", "velmorant.host_data1", "velmorant.axis_count",
    "velmorant.axis",
    "velmorant.set1.max_velocity", "velmorant.set1.max_acceleration",
    "velmorant.set1.correction_gain",
    "velmorant.set0.max_velocity", "velmorant.set0.max_acceleration",
    "velmorant.set0.correction_gain",
    "velmorant.min_position", "velmorant.max_position", "velmorant.start_position",
    "velmorant.seq", "velmorant.limit_set", "velmorant.frame_count",
    "velmorant.values_per_frame", "velmorant.encoding", "velmorant.frames_decoded",
    "velmorant.frame.seq", "velmorant.value", "velmorant.value.axis",
    "velmorant.status", "velmorant.message",
    "velmorant.telemetry.layoutVersion", "velmorant.telemetry.length",
] + ["velmorant.telemetry." + name for name, _ in TELEMETRY_FIELDS + TELEMETRY2_FIELDS] + [
    "_ws.expert.message"]
SEP = "\x1f"   # unit separator: no field value contains it
AGG = "\x1e"   # record separator between occurrences


def tshark_command(tshark, pcap, lua, prefs):
    cmd = [tshark, "-n", "-r", pcap, "-X", "lua_script:" + lua]
    for name, value in prefs.items():
        cmd += ["-o", "velmorant.%s:%s" % (name, value)]
    cmd += ["-T", "fields", "-E", "separator=" + SEP, "-E", "aggregator=" + AGG,
            "-E", "occurrence=a"]
    for field in FIELDS:
        cmd += ["-e", field]
    return cmd


def run(cmd, env, as_nobody=False):
    if as_nobody:
        if shutil.which("setpriv"):
            cmd = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + cmd
        elif shutil.which("runuser"):
            cmd = ["runuser", "-u", "nobody", "--"] + cmd
        else:
            return None
    return subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)


def lua_unavailable(proc):
    """True when the dissector did not load (Lua off, or off for root)."""
    err = proc.stderr.lower()
    return proc.returncode != 0 and ("aren't valid" in err or "lua" in err)


def decode(tshark, workdir, lua, prefs):
    env = dict(os.environ)
    home = os.path.join(workdir, "home")
    os.makedirs(home, exist_ok=True)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    pcap = os.path.join(workdir, "cap.pcap")
    proc = run(tshark_command(tshark, pcap, lua, prefs), env)
    if lua_unavailable(proc) and os.geteuid() == 0:
        sys.stderr.write("tshark did not load the Lua dissector as root; retrying as nobody\n"
                         + proc.stderr)
        os.chmod(workdir, 0o755)
        os.chmod(home, 0o777)
        local_lua = os.path.join(workdir, "velmorant.lua")
        shutil.copyfile(lua, local_lua)
        for p in (local_lua, pcap):
            os.chmod(p, 0o644)
        proc = run(tshark_command(tshark, pcap, local_lua, prefs), env, as_nobody=True)
        if proc is None:
            print("SKIP: tshark runs no Lua as root here, and neither setpriv nor runuser "
                  "is there to run it as nobody")
            sys.exit(SKIP)
        # As nobody a failure is the dissector's own: it falls through to the failure below.
    if proc.returncode != 0:
        sys.stderr.write("tshark failed (%d):\n%s\n" % (proc.returncode, proc.stderr))
        sys.exit(1)
    rows = {}
    for line in proc.stdout.split("\n"):
        if not line:
            continue
        cols = line.split(SEP)
        assert len(cols) == len(FIELDS), "unexpected tshark line: %r" % line
        row = {}
        for name, col in zip(FIELDS, cols):
            row[name] = col.split(AGG) if col != "" else []
        rows[int(row["frame.number"][0])] = row
    return rows


# --------------------------------------------------------------------------------------------
# Checks
# --------------------------------------------------------------------------------------------

failures = []


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def floats(values):
    return [float(v) for v in values]


def check_floats(what, got, want):
    """Exact comparison: tshark prints doubles in shortest round-trip form."""
    g = floats(got)
    ok = len(g) == len(want) and all(a == b or (math.isnan(a) and math.isnan(b))
                                     for a, b in zip(g, want))
    if not ok:
        failures.append("%s: got %r, want %r" % (what, got, want))


def widened(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def check_axes(n, row, axes, first_axis=0):
    names = ["set1.max_velocity", "set1.max_acceleration", "set1.correction_gain",
             "set0.max_velocity", "set0.max_acceleration", "set0.correction_gain",
             "min_position", "max_position", "start_position"]
    check("frame %d axis" % n, row["velmorant.axis"],
          [str(first_axis + k) for k in range(len(axes))])
    for i, name in enumerate(names):
        check_floats("frame %d %s" % (n, name), row["velmorant." + name], [a[i] for a in axes])


def check_data(n, row, seq, limit_set, encoding, frames, declared, decoded):
    c = len(frames[0])
    check("frame %d tag" % n, row["velmorant.tag"], ["!CP_DAT#"])
    check("frame %d seq" % n, row["velmorant.seq"], [str(seq)])
    check("frame %d limit_set" % n, row["velmorant.limit_set"], [str(limit_set)])
    check("frame %d frame_count" % n, row["velmorant.frame_count"], [str(declared)])
    check("frame %d values_per_frame" % n, row["velmorant.values_per_frame"], [str(c)])
    check("frame %d encoding" % n, row["velmorant.encoding"], [str(encoding)])
    check("frame %d frames_decoded" % n, row["velmorant.frames_decoded"], [str(decoded)])
    check("frame %d frame.seq" % n, row["velmorant.frame.seq"],
          [str(seq + i) for i in range(decoded)])
    want = [v for fr in frames[:decoded] for v in fr]
    if encoding == 1:
        want = [widened(v) for v in want]
    check_floats("frame %d value" % n, row["velmorant.value"], want)
    check("frame %d value.axis" % n, row["velmorant.value.axis"],
          [str(j) for _ in range(decoded) for j in range(c)])


def has_velmorant(row):
    return "velmorant" in row["frame.protocols"][0].split(":")


def experts(row):
    return row["_ws.expert.message"]


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--lua", default=os.path.join(here, "velmorant.lua"))
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--tshark", default=None)
    args = ap.parse_args()

    tshark = args.tshark or shutil.which("tshark")
    if not tshark:
        print("SKIP: tshark not found on PATH (apt-get install tshark)")
        return SKIP

    workdir = args.workdir or tempfile.mkdtemp(prefix="velmorant_dissector_")
    os.makedirs(workdir, exist_ok=True)
    write_pcap(os.path.join(workdir, "cap.pcap"), DATAGRAMS)

    rows = decode(tshark, workdir, os.path.abspath(args.lua),
                  {"status_port": STATUS_PORT, "message_port": MESSAGE_PORT})
    check("frame count", sorted(rows), list(range(1, len(DATAGRAMS) + 1)))
    if failures:
        return report()

    # 1: PAR with 2 axes and a partial third record
    r = rows[1]
    check("1 tag", r["velmorant.tag"], ["!CP_PAR#"])
    check("1 axis_count", r["velmorant.axis_count"], ["2"])
    check("1 host data", r["velmorant.host_data0"] + r["velmorant.host_data1"], [])
    check_axes(1, r, [AXIS0, AXIS1])
    check("1 expert", experts(r), ["Partial axis record (10 bytes)"])

    # 2: PA2 on another port, found by the heuristic
    r = rows[2]
    check("2 tag", r["velmorant.tag"], ["!CP_PA2#"])
    check("2 host_data0", r["velmorant.host_data0"], [BLOCK0.hex()])
    check("2 host_data1", r["velmorant.host_data1"], [])
    check("2 axis_count", r["velmorant.axis_count"], ["1"])
    check_axes(2, r, [AXIS_PA2])

    # 3: PA3 with both blocks and no axis record
    r = rows[3]
    check("3 tag", r["velmorant.tag"], ["!CP_PA3#"])
    check("3 host_data0", r["velmorant.host_data0"], [BLOCK0.hex()])
    check("3 host_data1", r["velmorant.host_data1"], [BLOCK1.hex()])
    check("3 axis_count", r["velmorant.axis_count"], ["0"])
    check("3 axis", r["velmorant.axis"], [])

    # 4-6: one data message per encoding
    check_data(4, rows[4], 100, 1, 0, F64_FRAMES, 2, 2)
    check_data(5, rows[5], 1, 0, 1, F32_FRAMES, 2, 2)
    check_data(6, rows[6], -5, 0, 2, I16_FRAMES, 2, 2)
    for n in (4, 5, 6):
        check("%d expert" % n, experts(rows[n]), [])

    # 7: declares 3 frames, holds 2 and a piece
    check_data(7, rows[7], 20, 0, 1, CUT_FRAMES, 3, 2)
    ex = experts(rows[7])
    if not any(m.startswith("Malformed") for m in ex):
        failures.append("7: no malformed expert info, got %r" % ex)

    # 8: shorter than the 18-byte header, on the module port
    r = rows[8]
    check("8 tag", r["velmorant.tag"], ["!CP_DAT#"])
    check("8 seq", r["velmorant.seq"], [])
    if not any(m.startswith("Malformed") for m in experts(r)):
        failures.append("8: no malformed expert info, got %r" % experts(r))

    # 9, 10: status and message, by their ports
    check("9 status", rows[9]["velmorant.status"], ["42"])
    check("9 tag", rows[9]["velmorant.tag"], [])
    check("10 message", rows[10]["velmorant.message"], [MESSAGE_TEXT])
    check("10 tag", rows[10]["velmorant.tag"], [])

    # 11-14: not ours, the heuristic must leave them alone
    for n in (11, 12, 13, 14):
        if has_velmorant(rows[n]):
            failures.append("%d (%s) was decoded as velmorant: %r"
                            % (n, DATAGRAMS[n - 1][3], rows[n]["frame.protocols"]))

    # 15: an unknown tag on the module port is shown, as dropped by the module
    r = rows[15]
    check("15 tag", r["velmorant.tag"], [])
    check("15 expert", experts(r), ["Not one of the module's tags: the module drops it"])

    # 16, 17: the telemetry vector, by the module port and by the heuristic; every field
    for n in (16, 17):
        r = rows[n]
        check("%d tag" % n, r["velmorant.tag"], ["!CP_TEL#"])
        check("%d layoutVersion" % n, r["velmorant.telemetry.layoutVersion"], ["1"])
        check("%d length" % n, r["velmorant.telemetry.length"], ["128"])
        for name, value in TELEMETRY_FIELDS:
            check("%d %s" % (n, name), r["velmorant.telemetry." + name], [str(value)])
        for name, _ in TELEMETRY2_FIELDS:
            check("%d %s" % (n, name), r["velmorant.telemetry." + name], [])
        check("%d expert" % n, experts(r), [])

    # 18: a later layout shows the fields of layout 2 and leaves the rest
    r = rows[18]
    check("18 layoutVersion", r["velmorant.telemetry.layoutVersion"], ["3"])
    check("18 length", r["velmorant.telemetry.length"], ["144"])
    check("18 framesBehind", r["velmorant.telemetry.framesBehind"], ["-2"])
    check("18 framesDroppedAtRestart", r["velmorant.telemetry.framesDroppedAtRestart"], ["258"])
    check("18 expert", experts(r), ["Layout 3: the fields of layout 2 shown",
                                    "Bytes past the fields of layout 2 (8 bytes)"])

    # 19, 21: what a reader refuses shows no field past the header; 20 is not found elsewhere
    for n, header in ((19, ["1"]), (21, ["0"])):
        r = rows[n]
        check("%d tag" % n, r["velmorant.tag"], ["!CP_TEL#"])
        check("%d layoutVersion" % n, r["velmorant.telemetry.layoutVersion"], header)
        check("%d cycles" % n, r["velmorant.telemetry.cycles"], [])
        if not any(m.startswith("Malformed") for m in experts(r)):
            failures.append("%d: no malformed expert info, got %r" % (n, experts(r)))
    if has_velmorant(rows[20]):
        failures.append("20 (%s) was decoded as velmorant" % DATAGRAMS[19][3])

    # 22, 23: the layout-2 vector, by the module port and by the heuristic; every field
    for n in (22, 23):
        r = rows[n]
        check("%d tag" % n, r["velmorant.tag"], ["!CP_TEL#"])
        check("%d layoutVersion" % n, r["velmorant.telemetry.layoutVersion"], ["2"])
        check("%d length" % n, r["velmorant.telemetry.length"], ["136"])
        for name, value in TELEMETRY_FIELDS + TELEMETRY2_FIELDS:
            check("%d %s" % (n, name), r["velmorant.telemetry." + name], [str(value)])
        check("%d expert" % n, experts(r), [])

    # 24, 25: layout 2's fields only where both the version and the length say they are there
    for n, version, length, expert in (
            (24, "2", "128", ["Layout 2 with length 128: the fields of layout 1 shown",
                              "Bytes past the fields of layout 1 (8 bytes)"]),
            (25, "1", "136", ["Bytes past the fields of layout 1 (8 bytes)"])):
        r = rows[n]
        check("%d layoutVersion" % n, r["velmorant.telemetry.layoutVersion"], [version])
        check("%d length" % n, r["velmorant.telemetry.length"], [length])
        check("%d reserved" % n, r["velmorant.telemetry.reserved"], ["0"])
        for name, _ in TELEMETRY2_FIELDS:
            check("%d %s" % (n, name), r["velmorant.telemetry." + name], [])
        check("%d expert" % n, experts(r), expert)

    # With the port preferences off (the defaults), status and message are not decoded.
    rows = decode(tshark, workdir, os.path.abspath(args.lua), {})
    for n in (9, 10):
        if has_velmorant(rows[n]):
            failures.append("without port preferences, %d was decoded: %r"
                            % (n, rows[n]["frame.protocols"]))
    check("defaults: 4 values", len(rows[4]["velmorant.value"]), 6)

    # A moved module port: the heuristic still finds the tagged messages elsewhere.
    rows = decode(tshark, workdir, os.path.abspath(args.lua),
                  {"port": OTHER_PORT, "status_port": STATUS_PORT})
    check("moved port: 1 axis_count", rows[1]["velmorant.axis_count"], ["2"])
    check("moved port: 9 status", rows[9]["velmorant.status"], ["42"])
    check("moved port: 10 message", rows[10]["velmorant.message"], [])

    return report()


def report():
    if failures:
        print("FAIL")
        for f in failures:
            print("  " + f)
        return 1
    print("PASS: %d datagrams decoded as expected" % len(DATAGRAMS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
