"""The HAL component in a real HAL: halrun with a 1 ms thread, the component, and LinuxCNC's
sampler recording every cycle's pins through halsampler, while `velmorant stream` plays a known
trajectory to it.

loadrt only looks in the HAL's module folder. Rather than write there, each session runs in a
mount namespace of its own in which a copy of that folder, with the component added, is mounted
over it; that needs root, as CI has. rtapi_app refuses to run as root, so it runs as `nobody`
with a FIFO folder that user owns.
"""

import math
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

COMPONENT = os.environ.get("VELMORANT_HAL_COMPONENT", "")
TOOL = os.environ.get("VELMORANT_TOOL", "")
MODULES = Path("/usr/lib/linuxcnc/modules")
PERIOD_S = 0.001


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(n):
    """n consecutive free ports."""
    for _ in range(100):
        first = free_port()
        if first + n > 65535:
            continue
        sockets = []
        try:
            for p in range(first, first + n):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sockets.append(s)
                s.bind(("127.0.0.1", p))
            return first
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise RuntimeError("no free ports")


class HalSession:
    """One halrun, kept open on its standard input; commands go through halcmd beside it."""

    def __init__(self, root, setup):
        self.root = root
        self.halfile = root / "setup.hal"
        self.ready = root / "ready"
        if self.ready.exists():
            self.ready.unlink()
        self.halfile.write_text(setup + f"\nloadusr -w touch {self.ready}\n")
        self.env = dict(os.environ)
        self.env["RTAPI_UID"] = str(pwd.getpwnam("nobody").pw_uid)
        self.env["RTAPI_FIFO_PATH"] = str(root / "fifo" / "rtapi_fifo")
        self.log = root / "halrun.log"
        self.logFile = open(self.log, "w")
        self.process = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c",
             'mount --bind "$0" "$1" && exec halrun -I -k -f "$2"',
             str(root / "modules"), str(MODULES), str(self.halfile)],
            stdin=subprocess.PIPE, stdout=self.logFile, stderr=subprocess.STDOUT,
            text=True, env=self.env)

    def wait_ready(self, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.ready.exists():
                return
            if self.process.poll() is not None:
                raise AssertionError("halrun ended during the setup:\n" + self.output())
            time.sleep(0.05)
        raise AssertionError("the setup did not finish:\n" + self.output())

    def halcmd(self, *args, check=True):
        result = subprocess.run(["halcmd", "-s", *args], capture_output=True, text=True,
                                env=self.env, timeout=20)
        if check and result.returncode != 0:
            raise AssertionError(f"halcmd {' '.join(args)}: {result.stdout}{result.stderr}")
        return result.stdout.strip()

    def getp(self, name):
        text = self.halcmd("getp", name)
        if text in ("TRUE", "FALSE"):
            return text == "TRUE"
        return int(text, 0) if "." not in text else float(text)

    def close(self, timeout=30):
        """Ends halrun (which unloads everything) and returns what it printed."""
        if self.process.poll() is None:
            try:
                self.process.communicate("exit\n", timeout=timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.logFile.closed:
            self.logFile.close()
        return self.output()

    def output(self):
        if not self.logFile.closed:
            self.logFile.flush()
        return self.log.read_text()


class HalTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("skipped: needs root to mount the component where loadrt looks")
        if not COMPONENT or not Path(COMPONENT).is_file():
            raise AssertionError(f"no component at VELMORANT_HAL_COMPONENT={COMPONENT!r}")
        if shutil.which("halrun") is None or shutil.which("halsampler") is None:
            raise AssertionError("halrun and halsampler are missing (linuxcnc-uspace)")

    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="velmorant-hal-"))
        self.root.chmod(0o755)
        shutil.copytree(MODULES, self.root / "modules", symlinks=True)
        shutil.copy(COMPONENT, self.root / "modules" / "velmorant.so")
        fifo = self.root / "fifo"
        fifo.mkdir()
        nobody = pwd.getpwnam("nobody")
        os.chown(fifo, nobody.pw_uid, nobody.pw_gid)
        self.sessions = []

    def tearDown(self):
        for session in self.sessions:
            session.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def session(self, setup):
        s = HalSession(self.root, setup)
        self.sessions.append(s)
        s.wait_ready()
        return s

    def write_csv(self, name, rows):
        path = self.root / name
        path.write_text("".join(",".join(repr(v) for v in row) + "\n" for row in rows))
        return path

    def stream(self, port, *args, timeout=60):
        result = subprocess.run([TOOL, "stream", "--to", f"127.0.0.1:{port}", *args],
                                capture_output=True, text=True, timeout=timeout)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def record(self, session, channel=0):
        """Starts halsampler on `channel`; stop_recording gives its rows."""
        out = self.root / f"samples{channel}.txt"
        process = subprocess.Popen(["halsampler", "-t", "-c", str(channel), str(out)],
                                   env=session.env, stderr=subprocess.PIPE, text=True)
        return process, out

    def stop_recording(self, recording):
        process, out = recording
        time.sleep(0.2)  # what the last cycles recorded is still in the FIFO
        process.terminate()
        _, err = process.communicate(timeout=10)
        lines = out.read_text().splitlines()
        self.assertNotIn("overrun", lines, "the sampler's FIFO overran: cycles are missing")
        rows = [line.split() for line in lines if line.strip()]
        samples = [int(r[0]) for r in rows]
        # Every cycle is recorded: the sample numbers run without a gap.
        self.assertEqual(samples, list(range(samples[0], samples[0] + len(samples))), err)
        return [r[1:] for r in rows]

    def assert_accounted(self, session, sent, instance=0):
        """Every frame sent was applied once, or counted where it went, or still waits."""
        p = lambda name: session.getp(f"velmorant.{instance}.{name}")
        waiting = max(p("queued-frames") - 1, 0)
        counted = (p("frames-applied") + p("frames-lost") + p("skipped") +
                   p("frames-dropped-at-bound") + p("frames-dropped-at-restart") + waiting)
        self.assertEqual(counted, sent)


def setup_hal(port, params="", sampled=(), extra=""):
    """A 1 ms thread with the component and a sampler of `sampled` (pairs of type letter, pin)."""
    lines = ["loadrt threads name1=servo period1=1000000",
             f"loadrt velmorant port={port} {params}",
             "addf velmorant.0 servo"]
    if sampled:
        cfg = "".join(kind for kind, _ in sampled)
        lines += [f"loadrt sampler depth=20000 cfg={cfg}", "addf sampler.0 servo"]
        lines += [f"net s{i} {pin} => sampler.0.pin.{i}" for i, (_, pin) in enumerate(sampled)]
    lines += [extra, "start"]
    return "\n".join(lines)


def unloaded_line(output):
    return [line for line in output.splitlines() if "velmorant: unloaded:" in line]


class HalComponentTest(HalTestCase):
    def test_in_bypass_every_frame_appears_on_the_pins_exactly_and_in_order(self):
        port = free_port()
        frames = 1500
        trajectory = [[k * 0.001, -k * 0.5, 1.0 + (k % 37) * 0.25] for k in range(frames)]
        csv = self.write_csv("trajectory.csv", trajectory)
        sampled = [("u", "velmorant.0.frames-applied"), ("s", "velmorant.0.current-sequence")]
        sampled += [("f", f"velmorant.0.axis.{a}.pos-cmd") for a in range(3)]
        session = self.session(setup_hal(port, "", sampled, "setp velmorant.0.bypass 1"))
        recording = self.record(session)
        first = 1000
        self.stream(port, "--trajectory", str(csv), "--encoding", "f64", "--start-sequence",
                    str(first))
        time.sleep(0.3)
        rows = self.stop_recording(recording)

        seen = []
        for row in rows:
            applied, sequence = int(row[0]), int(row[1])
            if applied == 0:
                continue
            expected = [float(f"{v:f}") for v in trajectory[sequence - first]]
            self.assertEqual([float(v) for v in row[2:]], expected, f"frame {sequence}")
            if not seen or seen[-1] != sequence:
                seen.append(sequence)
        self.assertEqual(seen, list(range(first, first + frames)), "each frame once, in order")
        self.assertEqual(session.getp("velmorant.0.skipped"), 0)
        self.assert_accounted(session, frames)

    def test_shaped_set_points_keep_the_limits(self):
        port = free_port()
        velocity, acceleration = 40.0, 2000.0
        # Steps the shaping has to take in ramps, both ways.
        trajectory = [[0.0 if (k // 400) % 2 == 0 else 5.0] for k in range(1600)]
        csv = self.write_csv("steps.csv", trajectory)
        sampled = [("u", "velmorant.0.frames-applied")]
        sampled += [("f", f"velmorant.0.axis.0.{pin}") for pin in ("pos-cmd", "vel-cmd", "acc-cmd")]
        session = self.session(setup_hal(port, "", sampled))
        recording = self.record(session)
        self.stream(port, "--trajectory", str(csv), "--max-velocity", str(velocity),
                    "--max-acceleration", str(acceleration))
        time.sleep(0.3)
        rows = [[float(v) for v in row] for row in self.stop_recording(recording)]

        # halsampler prints six decimals.
        slack = 2e-6
        previous = None
        for cycle, (_, pos, vel, acc) in enumerate(rows):
            self.assertLessEqual(abs(vel), velocity + slack, f"cycle {cycle}")
            self.assertLessEqual(abs(acc), acceleration + slack, f"cycle {cycle}")
            if previous is not None:
                self.assertLessEqual(abs(pos - previous), velocity * PERIOD_S + slack,
                                     f"cycle {cycle}")
            previous = pos
        self.assertGreater(max(r[1] for r in rows), 5.0 - 1e-3, "the step was reached")
        self.assertAlmostEqual(rows[-1][1], 5.0, places=3)
        self.assert_accounted(session, len(trajectory))

    def test_the_status_pin_reaches_the_status_datagram(self):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
            listener.bind(("127.0.0.1", 0))
            listener.settimeout(0.2)
            status_port = listener.getsockname()[1]
            session = self.session(setup_hal(
                port, f"status_to=127.0.0.1:{status_port} status_repeat_ms=20"))
            # HAL has no byte pin: above 255 is sent as 255.
            for value, sent in ((42, 42), (7, 7), (300, 255), (0, 0)):
                with self.subTest(status=value):
                    session.halcmd("setp", "velmorant.0.status", str(value))
                    received = []
                    deadline = time.monotonic() + 3
                    while time.monotonic() < deadline and sent not in received[-1:]:
                        try:
                            data, sender = listener.recvfrom(64)
                        except socket.timeout:
                            continue
                        self.assertEqual(sender[1], port)
                        received.append(data[0])
                    self.assertEqual(received[-1:], [sent], received)

    def test_pos_fb_is_where_each_cycle_starts_with_the_use_feedback_bit(self):
        velocity = 10.0
        feedback = 3.5
        trajectory = [[20.0] for _ in range(500)]
        csv = self.write_csv("target.csv", trajectory)
        for use, check in ((1, lambda top: self.assertLessEqual(
                top, feedback + velocity * PERIOD_S + 2e-6)),
                           (0, lambda top: self.assertGreater(top, 4.0))):
            with self.subTest(use_pos_fb=use):
                port = free_port()
                sampled = [("u", "velmorant.0.frames-applied"),
                           ("f", "velmorant.0.axis.0.pos-cmd")]
                session = self.session(setup_hal(
                    port, "", sampled,
                    f"setp velmorant.0.axis.0.pos-fb {feedback}\n"
                    f"setp velmorant.0.use-pos-fb {use}"))
                recording = self.record(session)
                self.stream(port, "--trajectory", str(csv), "--max-velocity", str(velocity),
                            "--max-acceleration", "1000")
                rows = [[float(v) for v in row] for row in self.stop_recording(recording)]
                moving = [pos for applied, pos in rows if applied > 0]
                self.assertTrue(moving)
                check(max(moving))
                session.close()
                self.sessions.remove(session)

    def test_unloading_while_a_stream_runs_gives_everything_back(self):
        port = free_port()
        session = self.session(setup_hal(port, "msg_level=3"))
        stream = subprocess.Popen([TOOL, "stream", "--to", f"127.0.0.1:{port}", "--duration",
                                   "30"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 10
            while session.getp("velmorant.0.frames-applied") < 200:
                self.assertLess(time.monotonic(), deadline, "no frames applied")
                time.sleep(0.05)
            session.halcmd("unloadrt", "velmorant")
            # The thread runs on without the component, and the stream has nowhere to go.
            self.assertIn("servo", session.halcmd("show", "thread"))
            self.assertNotIn("velmorant", session.halcmd("show", "comp"))
        finally:
            stream.terminate()
            stream.wait(timeout=10)
        output = session.close()
        self.assertEqual(unloaded_line(output),
                         ["velmorant: unloaded: blocks outstanding 0, references 0"], output)

    def test_a_flood_beside_the_stream_loses_no_cycle_and_no_frame_goes_uncounted(self):
        port = free_port()
        # The stream outlasts the flood, so that a gap the flood left is seen as one.
        frames = 3000
        csv = self.write_csv("ramp.csv", [[k * 0.01] for k in range(frames)])
        sampled = [("u", "velmorant.0.frames-applied")]
        session = self.session(setup_hal(port, "msg_level=3", sampled,
                                         "setp velmorant.0.bypass 1"))
        recording = self.record(session)
        flood = subprocess.Popen([sys.executable, "-c", FLOOD, str(port), "1.5"])
        self.stream(port, "--trajectory", str(csv))
        flood.wait(timeout=30)
        rows = self.stop_recording(recording)
        self.assertGreater(len(rows), 2500)
        received = session.getp("velmorant.0.datagrams-received")
        dropped = session.getp("velmorant.0.datagrams-dropped")
        self.assertGreater(received + dropped, frames // 10)
        self.assert_accounted(session, frames)
        output = session.close()
        self.assertEqual(unloaded_line(output),
                         ["velmorant: unloaded: blocks outstanding 0, references 0"], output)


# Junk and bare tags as fast as one socket sends them, for a while: nothing a module could take
# for a message of the stream.
FLOOD = """
import os, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
junk = [b"x" + os.urandom(n) for n in (0, 8, 64, 700, 1400)] + [b"!CP_DAT#", b"!CP_PAR#"]
end = time.monotonic() + seconds
i = 0
while time.monotonic() < end:
    try:
        s.sendto(junk[i % len(junk)], ("127.0.0.1", port))
    except OSError:
        pass
    i += 1
"""


class HalLoadTest(HalTestCase):
    def test_bad_parameters_are_refused_in_one_line_and_leave_nothing_loaded(self):
        held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        held.bind(("127.0.0.1", 0))
        good = free_ports(8)
        cases = [
            ("count=0", "count=0: 1 to 8 instances"),
            ("count=9", "count=9: 1 to 8 instances"),
            ("port=0", "port=0: the instances' ports must lie within 1 to 65535"),
            ("port=65535 count=2", "port=65535: the instances' ports must lie within 1 to 65535"),
            ("port=70000", "port=70000: the instances' ports must lie within 1 to 65535"),
            ("cycle_us=5", "cycle_us=5: 10 to 1000000"),
            ("trace_level=9", "trace_level=9: 0 to 4"),
            (f"port={good} bind_address=1.2.3.400", "'1.2.3.400' is not an IPv4 address"),
            (f"port={good} status_to=127.0.0.1", "status_to=127.0.0.1: "),
            (f"port={held.getsockname()[1]}", "already in use"),
        ]
        setup = ["loadrt threads name1=servo period1=1000000"]
        setup += [f"loadrt velmorant {params}" for params, _ in cases]
        # After every refusal, the most instances load and run.
        setup += [f"loadrt velmorant count=8 port={good}"]
        setup += [f"addf velmorant.{i} servo" for i in range(8)] + ["start"]
        try:
            session = self.session("\n".join(setup))
            self.assertFalse(session.getp("velmorant.7.period-mismatch"))
        finally:
            held.close()
        output = session.close()
        ours = [line for line in output.splitlines()
                if line.startswith("velmorant: ") and "rtapi_app_main" not in line]
        self.assertEqual(len(ours), len(cases), output)
        for (params, words), line in zip(cases, ours):
            with self.subTest(params=params):
                self.assertIn(words, line)

    def test_a_thread_of_another_period_stops_the_modules_with_one_line(self):
        port = free_port()
        setup = "\n".join(["loadrt threads name1=servo period1=2000000",
                           f"loadrt velmorant port={port}", "addf velmorant.0 servo", "start",
                           "loadusr -w sleep 0.2"])
        session = self.session(setup)
        self.assertTrue(session.getp("velmorant.0.period-mismatch"))
        self.stream(port, "--trajectory", str(self.write_csv("t.csv", [[1.0]] * 50)))
        self.assertEqual(session.getp("velmorant.0.frames-applied"), 0)
        output = session.close()
        lines = [line for line in output.splitlines() if "the module does not run" in line]
        self.assertEqual(lines, ["velmorant.0: the thread's period is 2000000 ns, cycle_us=1000: "
                                 "the module does not run"], output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
