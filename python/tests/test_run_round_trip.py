"""The package against the real module, shaping bypassed so that every applied frame shows its
targets exactly: `velmorant run` (CTest names it in VELMORANT_TOOL) on a loopback port, and
`velmorant replay` of a capture of the same stream."""

import csv
import os
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import velmorant_host as vh

TOOL = os.environ.get("VELMORANT_TOOL")
AXES = 50
RECORDED_AXES = (0, 1, 49)
FRAMES_PER_MESSAGE = 10
MESSAGES_PER_ENCODING = 10
ENCODINGS = (vh.Encoding.BINARY64, vh.Encoding.BINARY32, vh.Encoding.INT16)
LAST_SEQUENCE = FRAMES_PER_MESSAGE * MESSAGES_PER_ENCODING * len(ENCODINGS)
STATUS = 200
MESSAGE = b"python round trip"


def encoding_of(sequence):
    return ENCODINGS[(sequence - 1) // (FRAMES_PER_MESSAGE * MESSAGES_PER_ENCODING)]


def target(sequence, axis):
    """Distinct for every frame and axis, and exact in its frame's encoding; binary64's is not
    exact in binary32, so a narrowed value would show."""
    encoding = encoding_of(sequence)
    if encoding == vh.Encoding.BINARY64:
        return sequence * 0.1 + axis
    if encoding == vh.Encoding.BINARY32:
        return sequence * 0.25 - axis
    return float(-(sequence + 100 * axis))


def stream():
    """The data messages of frames 1 to LAST_SEQUENCE, ten frames each, in order."""
    for first in range(1, LAST_SEQUENCE + 1, FRAMES_PER_MESSAGE):
        frames = [[target(s, k) for k in range(AXES)]
                  for s in range(first, first + FRAMES_PER_MESSAGE)]
        yield vh.encode_data_message(first, 0, encoding_of(first), frames)


def loopback_socket(timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(timeout)
    return s


def free_port():
    with loopback_socket() as probe:
        return probe.getsockname()[1]


class RecordingCheck:
    """What a recording of the stream must show, whichever way the frames reached the module."""

    def check_applied_frames(self, recording):
        with open(recording, newline="") as file:
            rows = list(csv.DictReader(file))
        self.assertTrue(rows, "an empty recording")
        applied = []
        for row in rows:
            sequence = int(row["currentSequence"])
            if sequence == 0:
                continue  # no frame applied yet
            with self.subTest(cycle=row["cycle"], sequence=sequence):
                for axis in RECORDED_AXES:
                    self.assertEqual(float(row[f"p{axis}"]), target(sequence, axis),
                                     f"axis {axis}")
            if not applied or applied[-1] != sequence:
                applied.append(sequence)
        self.assertEqual(applied, sorted(applied), "frames applied in order")
        self.assertEqual(applied[-1], LAST_SEQUENCE, "the stream's last frame")
        last = rows[-1]
        # A frame not applied must have been given up by the module, and counted.
        given_up = int(last["skippedFrameCount"]) + int(last["framesLost"])
        self.assertEqual(len(applied) + given_up, LAST_SEQUENCE)
        return rows, applied


@unittest.skipUnless(TOOL, "VELMORANT_TOOL names the velmorant binary")
class RunRoundTripTest(unittest.TestCase, RecordingCheck):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="velmorant-python-")
        self.recording = os.path.join(self.directory.name, "run.csv")
        self.status = loopback_socket()
        self.message = loopback_socket()
        self.port = free_port()
        self.run = subprocess.Popen(
            [TOOL, "run", "--port", str(self.port), "--bypass",
             "--status-to", "127.0.0.1:%d" % self.status.getsockname()[1],
             "--status-repeat-ms", "20", "--status-value", str(STATUS),
             "--message-to", "127.0.0.1:%d" % self.message.getsockname()[1],
             "--message", MESSAGE.decode(), "--record", self.recording,
             "--record-axes", ",".join(map(str, RECORDED_AXES)), "--duration", "3"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def tearDown(self):
        if self.run.poll() is None:
            self.run.kill()
        self.run.wait()
        self.run.stdout.close()
        self.status.close()
        self.message.close()
        self.directory.cleanup()

    def test_frames_of_every_encoding_are_applied_with_their_targets(self):
        # The first status comes in the first cycle in OP: the module listens from then on.
        data, sender = self.status.recvfrom(65536)
        self.assertEqual(vh.decode_status_datagram(data), STATUS)
        self.assertEqual(sender, ("127.0.0.1", self.port), "from the module's port")
        data, sender = self.message.recvfrom(65536)
        self.assertEqual(vh.decode_message_datagram(data), MESSAGE)
        self.assertEqual(sender, ("127.0.0.1", self.port))

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as host:
            module = ("127.0.0.1", self.port)
            host.sendto(vh.encode_parameter_message(vh.ParameterTag.PAR,
                                                    [vh.AxisRecord()] * AXES), module)
            pacer = vh.Pacer(FRAMES_PER_MESSAGE * 1_000_000)  # the module's 1 ms cycle
            for message in stream():
                pacer.wait()
                host.sendto(message, module)
                pacer.sent()

        output, _ = self.run.communicate(timeout=30)
        self.assertEqual(self.run.returncode, 0, output.decode(errors="replace"))
        rows, applied = self.check_applied_frames(self.recording)
        self.assertEqual(int(rows[-1]["queueResetCount"]), 0, "one stream that never restarted")

        # Every status datagram the run sent meanwhile decodes to the same value.
        self.status.settimeout(0)
        repeats = []
        while True:
            try:
                repeats.append(vh.decode_status_datagram(self.status.recv(65536)))
            except BlockingIOError:
                break
        self.assertTrue(repeats, "status repeated every 20 ms")
        self.assertEqual(set(repeats), {STATUS})


def write_capture(path, datagrams, port):
    """A pcap file (Ethernet, IPv4) of `datagrams`, (time [ns], payload) each, from 127.0.0.1:40000
    to 127.0.0.1:`port`."""
    with open(path, "wb") as file:
        file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for time_ns, payload in datagrams:
            udp = struct.pack(">HHHH", 40000, port, 8 + len(payload), 0) + payload
            header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                                 bytes((127, 0, 0, 1)), bytes((127, 0, 0, 1)))
            words = struct.unpack(">10H", header)
            checksum = sum(words)
            checksum = (checksum & 0xFFFF) + (checksum >> 16)
            header = header[:10] + struct.pack(">H", ~checksum & 0xFFFF) + header[12:]
            packet = bytes(12) + b"\x08\x00" + header + udp
            seconds, nanoseconds = divmod(time_ns, 1_000_000_000)
            file.write(struct.pack("<IIII", seconds, nanoseconds // 1000, len(packet),
                                   len(packet)))
            file.write(packet)


@unittest.skipUnless(TOOL, "VELMORANT_TOOL names the velmorant binary")
class ReplayRoundTripTest(unittest.TestCase, RecordingCheck):
    def test_a_capture_of_the_stream_applies_every_frame_once_in_order(self):
        port = 48898
        messages = [vh.encode_parameter_message(vh.ParameterTag.PAR, [vh.AxisRecord()] * AXES)]
        messages += stream()
        # The limits, then a message every 10 ms, as a paced host sends them.
        start = 1_700_000_000 * 1_000_000_000
        datagrams = [(start, messages[0])]
        datagrams += [(start + 1_000_000 + i * FRAMES_PER_MESSAGE * 1_000_000, m)
                      for i, m in enumerate(messages[1:])]
        with tempfile.TemporaryDirectory(prefix="velmorant-python-") as directory:
            capture = os.path.join(directory, "stream.pcap")
            recording = os.path.join(directory, "replay.csv")
            write_capture(capture, datagrams, port)
            replay = subprocess.run(
                [TOOL, "replay", capture, "--port", str(port), "--bypass", "--record", recording,
                 "--record-axes", ",".join(map(str, RECORDED_AXES)), "--tail-cycles", "20"],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(replay.returncode, 0, replay.stdout + replay.stderr)
            rows, applied = self.check_applied_frames(recording)
        self.assertEqual(applied, list(range(1, LAST_SEQUENCE + 1)))
        # In simulated time the stream is steady: one new frame every cycle, none twice.
        sequences = [int(row["currentSequence"]) for row in rows]
        first = sequences.index(1)
        self.assertEqual(sequences[first:first + LAST_SEQUENCE], applied)
        # A cycle whose frame has no successor counts as starved, the last frame's too.
        span = rows[first:first + LAST_SEQUENCE - 1]
        self.assertEqual({row["starvationCount"] for row in span}, {span[0]["starvationCount"]},
                         "no cycle starved while the stream lasted")
        self.assertEqual({row["heldFrameCount"] + row["skippedFrameCount"] for row in span},
                         {"00"}, "no frame held or skipped")


if __name__ == "__main__":
    unittest.main()
