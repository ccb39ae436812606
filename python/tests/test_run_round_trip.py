"""The package against the real module, shaping bypassed so that every applied frame shows its
targets exactly: `velmorant run` (CTest names it in VELMORANT_TOOL) on a loopback port, and
`velmorant replay` of a capture of the same stream."""

import csv
import os
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import velmorant_host as vh

TOOL = os.environ.get("VELMORANT_TOOL")
PACKAGE_ROOT = Path(__file__).resolve().parents[1]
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
        self.assertEqual(int(last["framesApplied"]), len(applied), "the module's own count")
        return rows, applied


def drain(sock):
    """The datagrams waiting on `sock`."""
    sock.settimeout(0)
    waiting = []
    while True:
        try:
            waiting.append(sock.recvfrom(65536))
        except BlockingIOError:
            return waiting


def run_knows(option):
    help_text = subprocess.run([TOOL, "run", "--help"], capture_output=True, text=True).stdout
    return option in help_text


@unittest.skipUnless(TOOL, "VELMORANT_TOOL names the velmorant binary")
class RunRoundTripTest(unittest.TestCase, RecordingCheck):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="velmorant-python-")
        self.addCleanup(self.directory.cleanup)
        self.recording = os.path.join(self.directory.name, "run.csv")
        self.status = self.socket()
        self.message = self.socket()
        self.port = free_port()
        self.module = ("127.0.0.1", self.port)
        self.run = None

    def socket(self):
        sock = loopback_socket()
        self.addCleanup(sock.close)
        return sock

    def tearDown(self):
        if self.run is not None:
            if self.run.poll() is None:
                self.run.kill()
            self.run.communicate()

    def start(self, *options):
        """`velmorant run` with shaping bypassed, sending its status and message to us."""
        self.run = subprocess.Popen(
            [TOOL, "run", "--port", str(self.port), "--bypass",
             "--status-to", "127.0.0.1:%d" % self.status.getsockname()[1],
             "--status-repeat-ms", "20", "--status-value", str(STATUS),
             "--message-to", "127.0.0.1:%d" % self.message.getsockname()[1],
             "--message", MESSAGE.decode(), "--record", self.recording,
             "--record-axes", ",".join(map(str, RECORDED_AXES)), "--duration", "3", *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def receive(self, sock):
        """The next datagram on `sock` and its sender; the run's output if none comes."""
        try:
            return sock.recvfrom(65536)
        except TimeoutError:
            self.run.kill()
            self.fail("nothing from velmorant run: " + self.run.communicate()[0].decode())

    def stream_and_finish(self):
        """The limits and the stream, paced for the module's 1 ms cycle; then the run's end."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as host:
            host.sendto(vh.encode_parameter_message(vh.ParameterTag.PAR,
                                                    [vh.AxisRecord()] * AXES), self.module)
            pacer = vh.Pacer(FRAMES_PER_MESSAGE * 1_000_000)
            for message in stream():
                pacer.wait()
                host.sendto(message, self.module)
                pacer.sent()
        output, _ = self.run.communicate(timeout=30)
        self.assertEqual(self.run.returncode, 0, output.decode(errors="replace"))

    def test_frames_of_every_encoding_are_applied_with_their_targets(self):
        self.start()
        # The first status comes in the first cycle in OP: the module listens from then on.
        data, sender = self.receive(self.status)
        self.assertEqual(vh.decode_status_datagram(data), STATUS)
        self.assertEqual(sender, self.module, "from the module's port")
        data, sender = self.receive(self.message)
        self.assertEqual(vh.decode_message_datagram(data), MESSAGE)
        self.assertEqual(sender, self.module)

        self.stream_and_finish()
        rows, _ = self.check_applied_frames(self.recording)
        self.assertEqual(int(rows[-1]["queueResetCount"]), 0, "one stream that never restarted")
        # Every status datagram the run sent meanwhile decodes to the same value.
        repeats = [vh.decode_status_datagram(data) for data, _ in drain(self.status)]
        self.assertTrue(repeats, "status repeated every 20 ms")
        self.assertEqual(set(repeats), {STATUS})

    def test_the_example_streams_a_sine_that_the_run_applies(self):
        self.start()
        self.receive(self.status)
        example = subprocess.run(
            [sys.executable, str(PACKAGE_ROOT / "examples" / "stream_sine.py"),
             "--to", "127.0.0.1:%d" % self.port, "--duration", "0.5", "--encoding", "f32"],
            env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT)), capture_output=True, text=True,
            timeout=30)
        self.assertEqual(example.returncode, 0, example.stderr)
        self.assertRegex(example.stderr, r"stream_sine: 50 messages of 10 frames; 50 sends, ")
        output, _ = self.run.communicate(timeout=30)
        self.assertEqual(self.run.returncode, 0, output.decode(errors="replace"))
        with open(self.recording, newline="") as file:
            applied = {int(row["currentSequence"]) for row in csv.DictReader(file)}
        self.assertIn(500, applied, "the example's last frame")

    def test_telemetry_of_the_run_decodes_and_follows_the_stream(self):
        if not run_knows("--telemetry-to"):
            self.skipTest("this velmorant run sends no telemetry")
        telemetry = self.socket()
        self.start("--telemetry-to", "127.0.0.1:%d" % telemetry.getsockname()[1],
                   "--telemetry-ms", "50")
        self.receive(self.status)
        self.stream_and_finish()

        received = drain(telemetry)
        self.assertGreater(len(received), 10, "every 50 ms for 3 s")
        decoded = [vh.decode_telemetry_datagram(data) for data, _ in received]
        self.assertNotIn(None, decoded)
        self.assertEqual({sender for _, sender in received}, {self.module})
        self.assertEqual([t.telemetry_sequence for t in decoded], list(range(len(decoded))))
        self.assertEqual({(t.layout_version, t.cycle_time_ns, t.status_value) for t in decoded},
                         {(2, 1_000_000, STATUS)})
        cycles = [t.cycles for t in decoded]
        self.assertEqual(cycles, sorted(cycles))
        last = decoded[-1]
        # The limits and the 30 messages, then the last frame held.
        self.assertEqual((last.current_sequence, last.datagrams_received, last.limit_set),
                         (LAST_SEQUENCE, 1 + LAST_SEQUENCE // FRAMES_PER_MESSAGE, 0))
        # Every frame of the stream applied once or given up, and none held at a restart.
        self.assertEqual(last.frames_applied + last.frames_lost + last.skipped_frame_count
                         + last.frames_dropped_at_bound, LAST_SEQUENCE)
        self.assertEqual(last.frames_dropped_at_restart, 0)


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
