"""The shared image from Python: on an object the test lays out itself at the layout's offsets,
and against `velmorant run --image-shm` (CTest names it in VELMORANT_TOOL) when it is there."""

import csv
import ctypes
import mmap
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import velmorant_host as vh
from velmorant_host import image as vi

TOOL = os.environ.get("VELMORANT_TOOL")


def unique_name(what):
    return "velmorant-pytest-%d-%s" % (os.getpid(), what)


class MadeImage:
    """An object laid out by hand as a run would, removed at the end whatever happens."""

    def __init__(self, what, magic=vi.MAGIC, size=vi.SIZE):
        self.name = unique_name(what)
        self.file = "/dev/shm/" + self.name
        fd = os.open(self.file, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.ftruncate(fd, size)
            self.map = mmap.mmap(fd, size)
        finally:
            os.close(fd)
        struct.pack_into("=6I2Hi", self.map, 0, magic, vi.LAYOUT, vi.SIZE, vi.INPUTS_SIZE,
                         vi.OUTPUTS_SIZE, 250000, 48898, 0, 4321)
        struct.pack_into("=I", self.map, 68, vi.RUNNING)

    def put(self, fmt, offset, *values):
        struct.pack_into(fmt, self.map, offset, *values)

    def get(self, fmt, offset):
        return struct.unpack_from(fmt, self.map, offset)

    def close(self):
        self.map.close()
        os.unlink(self.file)


class MadeImageTest(unittest.TestCase):
    def made(self, what, **kwargs):
        image = MadeImage(what, **kwargs)
        self.addCleanup(image.close)
        return image

    def test_names_follow_the_module_index(self):
        self.assertEqual(vh.image_name("cell"), "/cell")
        self.assertEqual(vh.image_name("cell", 1), "/cell-2")
        self.assertEqual(vh.image_name("cell", 11), "/cell-12")
        for bad in ("", "a/b", "x" * 201):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                vh.image_name(bad)

    def test_header_is_read_and_a_foreign_or_short_object_refused(self):
        made = self.made("header")
        with vh.Image(made.name) as image:
            self.assertEqual((image.cycle_time_ns, image.port, image.module_index, image.host_pid),
                             (250000, 48898, 0, 4321))
            self.assertFalse(image.ended)
        for what, kwargs in (("foreign", {"magic": 0x12345678}), ("short", {"size": 4096})):
            with self.subTest(what):
                other = self.made(what, **kwargs)
                if what == "short":
                    os.truncate(other.file, 1024)
                with self.assertRaises(vh.ImageError):
                    vh.Image(other.name)
        with self.assertRaises(vh.ImageError):
            vh.Image(unique_name("absent"))

    def test_outputs_are_read_at_their_offsets_and_only_when_whole(self):
        made = self.made("outputs")
        with vh.Image(made.name) as image:
            with self.assertRaises(vh.NoOutputs):
                image.read_outputs()
            made.put("<iiII", 128, 77, 1, 2, 3)
            made.put("<iII", 128 + 24, 5, 6, 7)
            for axis in range(vi.AXES):
                made.put("<d", 128 + 40 + 8 * axis, axis + 0.5)
                made.put("<d", 128 + 440 + 8 * axis, -axis)
                made.put("<d", 128 + 840 + 8 * axis, axis * 2.0)
            made.put("=Qq", 80, 41, 123456789)
            made.put("=I", 72, 2)
            out = image.read_outputs()
            self.assertEqual((out.cycle, out.start_ns), (41, 123456789))
            self.assertEqual((out.current_sequence, out.sequence_step, out.queue_reset_count,
                              out.starvation_count), (77, 1, 2, 3))
            self.assertEqual((out.queued_frames, out.skipped_frame_count, out.held_frame_count),
                             (5, 6, 7))
            self.assertEqual(out.positions[49], 49.5)
            self.assertEqual(out.accelerations[3], -3.0)
            self.assertEqual(out.velocities[3], 6.0)
            # Odd: the host is at work; it never stops being so here.
            made.put("=I", 72, 3)
            with self.assertRaises(vh.HostBusy):
                image.read_outputs()

    def test_inputs_are_written_whole_at_their_offsets(self):
        made = self.made("inputs")
        inputs = vh.Inputs()
        inputs.use_actual_positions = 1
        inputs.status_value = 200
        inputs.actual_positions = [axis * 0.25 for axis in range(vi.AXES)]
        inputs.post_message(b"hello")
        with vh.Image(made.name) as image:
            image.write_inputs(inputs)
            self.assertEqual(made.get("=I", 1476)[0], 2, "even again, one write later")
            image.write_inputs(inputs)
            self.assertEqual(made.get("=I", 1476)[0], 4)
        area = made.map[1536:1536 + vi.INPUTS_SIZE]
        self.assertEqual(area[10], 1)
        self.assertEqual(area[668], 200)
        self.assertEqual(area[267], 1)
        self.assertEqual(area[11:17], b"hello\0")
        self.assertEqual(struct.unpack_from("<d", area, 268 + 8 * 49)[0], 12.25)
        self.assertEqual(vh.Inputs(area).message, b"hello")
        with self.assertRaises(ValueError):
            inputs.actual_positions = [0.0]
        with self.assertRaises(ValueError):
            inputs.message = b"x" * 257

    def test_wait_returns_on_a_new_word_on_the_hosts_wake_and_after_its_timeout(self):
        made = self.made("wait")
        with vh.Image(made.name) as image:
            self.assertTrue(image.uses_futex)
            made.put("=I", 64, 7)
            self.assertEqual(image.wait(6, 1.0), 7, "a word that moved already")
            started = time.monotonic()
            self.assertEqual(image.wait(7, 0.05), 7)
            self.assertGreaterEqual(time.monotonic() - started, 0.04)
            self.assertEqual(made.get("=I", 1472)[0], 0, "no waiter left counted")

            # The host's side: it wakes only a counted waiter, after moving the word.
            libc = ctypes.CDLL(None, use_errno=True)
            word = ctypes.c_uint32.from_buffer(made.map, 64)

            def host():
                while made.get("=I", 1472)[0] == 0:
                    time.sleep(0.001)
                made.put("=I", 64, 8)
                libc.syscall(202, ctypes.byref(word), 1, 1 << 30, None, None, 0)

            thread = threading.Thread(target=host)
            thread.start()
            try:
                self.assertEqual(image.wait(7, 5.0), 8)
            finally:
                thread.join()
                del word  # the map closes only once no view of it is left
            self.assertEqual(made.get("=I", 1472)[0], 0)

    def test_wait_without_ctypes_polls_the_word(self):
        made = self.made("poll")
        with vh.Image(made.name) as image:
            image._view = None
            image._futex = None
            self.assertFalse(image.uses_futex)
            threading.Timer(0.02, lambda: made.put("=I", 64, 3)).start()
            self.assertEqual(image.wait(0, 5.0), 3)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@unittest.skipUnless(TOOL, "CTest names the velmorant binary in VELMORANT_TOOL")
class RunRoundTripTest(unittest.TestCase):
    """What Python reads each cycle is the recording's row of that cycle; what it writes is taken
    and its message sent once."""

    def test_outputs_read_match_the_recording_and_inputs_reach_the_module(self):
        name = unique_name("run")
        self.addCleanup(lambda: os.path.exists("/dev/shm/" + name)
                        and os.unlink("/dev/shm/" + name))
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        recording = os.path.join(directory.name, "run.csv")
        port = free_port()
        messages = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(messages.close)
        messages.bind(("127.0.0.1", 0))
        messages.settimeout(0.5)
        run = subprocess.Popen(
            [TOOL, "run", "--port", str(port), "--image-shm", name, "--duration", "1",
             "--bypass", "--record", recording, "--record-axes", "0", "--status-repeat-ms", "-1",
             "--message-to", "127.0.0.1:%d" % messages.getsockname()[1]],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        for _ in range(500):
            try:
                image = vh.Image(name)
                break
            except vh.ImageError:
                time.sleep(0.01)
        else:
            self.fail("no image")
        self.addCleanup(image.close)
        # The object is there before the module's socket: the first cycle in OP says it is open.
        self.assertNotEqual(image.wait(0, 5.0), 0)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as host:
            host.sendto(vh.encode_parameter_message(vh.ParameterTag.PAR,
                                                    [vh.AxisRecord()] * vh.MAX_AXES),
                        ("127.0.0.1", port))
            frames = [[s * 0.5 + k for k in range(vh.MAX_AXES)] for s in range(1, 101)]
            host.sendto(vh.encode_data_message(1, 0, vh.Encoding.BINARY64, frames),
                        ("127.0.0.1", port))

        read = {}
        seen = image.cycle
        inputs = vh.Inputs()
        inputs.bypass_shaping = 1
        inputs.post_message(b"from python")
        written = False
        while not image.ended:
            seen = image.wait(seen, 1.0)
            try:
                out = image.read_outputs()
            except vh.NoOutputs:
                continue
            read[out.cycle] = (out.current_sequence, out.positions[0])
            if not written and out.cycle > 200:
                image.write_inputs(inputs)
                written = True
        output = run.communicate(timeout=10)[0].decode()
        self.assertEqual(run.returncode, 0, output)

        with open(recording, newline="") as file:
            rows = list(csv.DictReader(file))
        # A busy machine costs a Python reader cycles, never a wrong one.
        self.assertGreater(len(read), 10)
        moved = False
        for cycle, (sequence, position) in read.items():
            with self.subTest(cycle=cycle):
                row = rows[cycle - 1]
                self.assertEqual(int(row["cycle"]), cycle - 1)
                self.assertEqual(sequence, int(row["currentSequence"]))
                self.assertEqual(position, float(row["p0"]))
                moved = moved or position != 0
        self.assertTrue(moved, "the stream reached the outputs")
        counters = image.counters()
        self.assertGreater(counters["inputs_taken"], 0)
        self.assertEqual(counters["messages_posted"], 1)
        datagrams = []
        try:
            while True:
                datagrams.append(messages.recv(2048))
        except socket.timeout:
            pass
        self.assertEqual(len(datagrams), 1)
        self.assertIn(b"from python", datagrams[0])
        self.assertFalse(os.path.exists("/dev/shm/" + name))


if __name__ == "__main__":
    unittest.main()
