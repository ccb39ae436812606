import signal
import sys
import time
import unittest
from fractions import Fraction
from unittest import mock

import velmorant_host as vh
from velmorant_host import pacing

MS = 1_000_000


class FakeClock:
    """A monotonic clock that a sleep moves to its deadline, plus what the next sleeps
    overshoot by [ns], one value per sleep."""

    def __init__(self, now, overshoots=()):
        self.now = now
        self.overshoots = list(overshoots)
        self.sleeps = []

    def __call__(self):
        return self.now

    def sleep_until(self, deadline):
        self.sleeps.append(deadline)
        overshoot = self.overshoots.pop(0) if self.overshoots else 0
        self.now = max(self.now, deadline) + overshoot


def pacer(clock, period=10 * MS, **options):
    return vh.Pacer(period, clock_ns=clock, sleep_until=clock.sleep_until, **options)


class PacerTest(unittest.TestCase):
    def test_due_times_stay_on_the_grid_however_late_the_sleeps_return(self):
        clock = FakeClock(5_000, overshoots=[3 * MS, 2 * MS, 9 * MS, 1 * MS])
        p = pacer(clock)
        lateness = []
        for _ in range(5):
            p.wait()
            lateness.append(p.sent())
        self.assertEqual(clock.sleeps, [5_000 + k * 10 * MS for k in range(5)])
        self.assertEqual(lateness, [3 * MS, 2 * MS, 9 * MS, 1 * MS, 0])
        self.assertEqual(p.max_lateness_ns, 9 * MS)
        self.assertEqual(p.late_sends, 2, "later than 2.5 ms: 3 and 9 ms")

    def test_a_stall_is_not_skipped_the_missed_due_times_come_at_once(self):
        clock = FakeClock(0, overshoots=[35 * MS])
        p = pacer(clock)
        woke = []
        for _ in range(6):
            p.wait()
            woke.append(clock.now)
            p.sent()
        # Due at 0, 10, 20, 30, 40, 50 ms; the stall to 35 ms sends 10, 20 and 30 at once.
        self.assertEqual(woke, [35 * MS, 35 * MS, 35 * MS, 35 * MS, 40 * MS, 50 * MS])
        # 35, 25, 15 and 5 ms late.
        self.assertEqual(p.late_sends, 4)
        self.assertEqual(p.max_lateness_ns, 35 * MS)
        self.assertEqual(p.sends, 6)

    def test_late_means_later_than_a_quarter_of_the_period(self):
        cases = [(2_500_000, 0), (2_500_001, 1), (-1, 0)]
        for lateness, late in cases:
            with self.subTest(lateness=lateness):
                clock = FakeClock(0)
                p = pacer(clock)
                p.wait()
                clock.now = lateness
                self.assertEqual(p.sent(), lateness)
                self.assertEqual(p.late_sends, late)
        clock = FakeClock(0)
        self.assertEqual(pacer(clock, late_after_ns=100).late_after_ns, 100)

    def test_a_fractional_period_does_not_drift(self):
        clock = FakeClock(0)
        p = pacer(clock, period=Fraction(10**9, 3))
        self.assertEqual([p.due_time_ns(k) for k in range(4)],
                         [0, 333_333_333, 666_666_667, 1_000_000_000])
        self.assertEqual(p.due_time_ns(3 * 86_400 * 1000), 86_400 * 1000 * 10**9)

    def test_a_period_must_be_positive(self):
        for period in (0, -1):
            with self.subTest(period=period), self.assertRaises(ValueError):
                vh.Pacer(period)


class SleepUntilTest(unittest.TestCase):
    @unittest.skipUnless(sys.platform.startswith("linux"), "Linux has clock_nanosleep")
    def test_linux_sleeps_on_absolute_deadlines(self):
        self.assertTrue(vh.ABSOLUTE_SLEEP)

    def test_returns_no_earlier_than_the_deadline_and_at_once_for_a_past_one(self):
        # Both ways: with clock_nanosleep and with the time.sleep of elsewhere.
        for absolute in (pacing._clock_nanosleep, None):
            for offset in (2 * MS, 0, -5 * MS):
                with self.subTest(absolute=absolute is not None, offset=offset), \
                        mock.patch.object(pacing, "_clock_nanosleep", absolute):
                    deadline = time.monotonic_ns() + offset
                    vh.sleep_until_ns(deadline)
                    self.assertGreaterEqual(time.monotonic_ns(), deadline)

    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
    def test_a_signal_runs_its_handler_and_the_sleep_goes_on(self):
        caught = []
        previous = signal.signal(signal.SIGALRM, lambda number, frame: caught.append(number))
        try:
            deadline = time.monotonic_ns() + 60 * MS
            signal.setitimer(signal.ITIMER_REAL, 0.01)
            vh.sleep_until_ns(deadline)
            self.assertGreaterEqual(time.monotonic_ns(), deadline)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        self.assertEqual(caught, [signal.SIGALRM])


if __name__ == "__main__":
    unittest.main()
