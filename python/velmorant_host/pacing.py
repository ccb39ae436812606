"""Pacing a stream on absolute deadlines of the monotonic clock.

Due time k is start + round(k x period), computed from k and never from the previous wake-up,
so a sleep that overshoots delays one send and not every send after it: the stream does not
drift against the module's clock.
"""

import ctypes
import sys
import time
from fractions import Fraction
from typing import Callable, Optional


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


_TIMER_ABSTIME = 1  # Linux
_EINTR = 4  # Linux


def _libc_clock_nanosleep():
    # Only where time.monotonic_ns reads CLOCK_MONOTONIC, so that both speak of the same clock.
    if not sys.platform.startswith("linux"):
        return None
    if "CLOCK_MONOTONIC" not in time.get_clock_info("monotonic").implementation:
        return None
    try:
        function = ctypes.CDLL(None, use_errno=True).clock_nanosleep
    except (OSError, AttributeError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(_Timespec),
                         ctypes.POINTER(_Timespec)]
    function.restype = ctypes.c_int
    return function


_clock_nanosleep = _libc_clock_nanosleep()

ABSOLUTE_SLEEP = _clock_nanosleep is not None
"""Whether sleep_until_ns sleeps with clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME); without
it, it sleeps for what remains with time.sleep, which is as exact only without preemption."""


def sleep_until_ns(deadline_ns: int) -> None:
    """Returns once time.monotonic_ns() has reached `deadline_ns`; at once if it has. Signals
    interrupt the wait only for their handlers to run: it goes on after them."""
    if _clock_nanosleep is not None:
        deadline = _Timespec(deadline_ns // 1_000_000_000, deadline_ns % 1_000_000_000)
        # ctypes lets go of the interpreter lock for the call, so other threads run meanwhile.
        while _clock_nanosleep(time.CLOCK_MONOTONIC, _TIMER_ABSTIME, deadline, None) == _EINTR:
            pass
        return
    while (remaining := deadline_ns - time.monotonic_ns()) > 0:
        time.sleep(remaining / 1e9)


class Pacer:
    """Due times `period_ns` apart on the monotonic clock, and how late the sends came.

    wait() sleeps until the next due time; the caller sends and calls sent(). A due time that
    has passed is not skipped: a caller that fell behind gets the missed ones at once, one per
    wait(), so every message still goes out and the stream is back on time as soon as it can
    be. A send counts as late when it leaves more than `late_after_ns` after its due time, a
    quarter of the period unless told, as `velmorant stream` counts them: lateness the module's
    buffer absorbs several times over, while the scheduler's ordinary jitter stays below it."""

    def __init__(self, period_ns, start_ns: Optional[int] = None, *,
                 late_after_ns: Optional[int] = None,
                 clock_ns: Callable[[], int] = time.monotonic_ns,
                 sleep_until: Callable[[int], None] = sleep_until_ns):
        """Due time 0 is `start_ns` (now unless told). `period_ns` may be fractional (a
        Fraction, a float or an int); due times are rounded to whole nanoseconds one by one."""
        self._period = Fraction(period_ns)
        if self._period <= 0:
            raise ValueError(f"period {period_ns} ns is not positive")
        self._clock_ns = clock_ns
        self._sleep_until = sleep_until
        self.start_ns = clock_ns() if start_ns is None else start_ns
        self.late_after_ns = (int(self._period / 4) if late_after_ns is None
                              else late_after_ns)
        self.index = 0
        """The number of the next due time."""
        self.due_ns = self.start_ns
        """The due time the latest wait() waited for."""
        self.sends = 0
        self.late_sends = 0
        self.max_lateness_ns = 0
        """The most a send came after its due time [ns]; 0 while none came after it."""

    def due_time_ns(self, index: int) -> int:
        """Due time `index` [ns] on the monotonic clock."""
        return self.start_ns + round(index * self._period)

    def wait(self) -> int:
        """Sleeps until the next due time and returns it [ns]."""
        self.due_ns = self.due_time_ns(self.index)
        self.index += 1
        self._sleep_until(self.due_ns)
        return self.due_ns

    def sent(self) -> int:
        """Records that the message of the latest due time has gone; returns how late [ns]."""
        lateness = self._clock_ns() - self.due_ns
        self.sends += 1
        self.max_lateness_ns = max(self.max_lateness_ns, lateness)
        if lateness > self.late_after_ns:
            self.late_sends += 1
        return lateness

    def summary(self) -> str:
        """One line on the sends' lateness, as `velmorant stream` gives it."""
        return (f"{self.sends} sends, up to {self.max_lateness_ns / 1e3:.1f} us late, "
                f"{self.late_sends} late by more than {self.late_after_ns / 1e3:.1f} us")
