"""A module's process image in POSIX shared memory, as `velmorant run --image-shm NAME` publishes
it (docs/image-link.md): the outputs read whole under the host's sequence lock, the inputs written
whole under the consumer's, and a wait for the next cycle.

Linux on x86-64: the sequence locks rely on that machine keeping loads in order with loads and
stores with stores, which plain copies from Python give there. The wait is a futex through ctypes
(SYS_futex 202); without ctypes it polls the cycle word every 200 us instead."""

import mmap
import os
import struct
import time

try:
    import ctypes
except ImportError:  # a Python built without it
    ctypes = None

MAGIC = 0x474D4956
LAYOUT = 1
SIZE = 2240
INPUTS_SIZE = 669
OUTPUTS_SIZE = 1304
AXES = 50
RUNNING = 1
ENDED = 2

# Offsets in the object [bytes].
HEADER = struct.Struct("=6I2Hi")  # magic .. host_pid, at 0
CYCLE = 64
HOST_STATE = 68
OUTPUTS_SEQ = 72
OUTPUTS_CYCLE = 80
OUTPUTS_START_NS = 88
INPUTS_TAKEN = 96
INPUTS_MID_WRITE = 104
MESSAGES_POSTED = 112
OUTPUTS = 128
WAITERS = 1472
INPUTS_SEQ = 1476
INPUTS = 1536

# Offsets in the inputs.
IN_BYPASS_SHAPING = 0
IN_USE_ACTUAL_POSITIONS = 10
IN_MESSAGE_TEXT = 11
MESSAGE_TEXT_SIZE = 256
IN_MESSAGE_PENDING = 267
IN_ACTUAL_POSITIONS = 268
IN_STATUS_VALUE = 668

# Offsets in the outputs.
OUT_CURRENT_SEQUENCE = 0
OUT_SEQUENCE_STEP = 4
OUT_QUEUE_RESET_COUNT = 8
OUT_STARVATION_COUNT = 12
OUT_QUEUE_LENGTH_BEFORE_INSERT = 16
OUT_QUEUE_LENGTH_AFTER_INSERT = 20
OUT_QUEUED_FRAMES = 24
OUT_SKIPPED_FRAME_COUNT = 28
OUT_HELD_FRAME_COUNT = 32
OUT_MESSAGES_SENT = 36
OUT_MESSAGE_SEND_FAILURES = 38
OUT_POSITIONS = 40
OUT_ACCELERATIONS = 440  # before the velocities
OUT_VELOCITIES = 840

READ_ATTEMPTS = 1000
POLL_S = 0.0002

_AXIS_VALUES = struct.Struct("<%dd" % AXES)
_SYS_FUTEX = 202  # x86-64
_FUTEX_WAIT = 0
_FUTEX_WAKE_OP = 5


def _futex_add(value):
    """FUTEX_WAKE_OP's operation on the second word, waking no one: an atomic add in the kernel,
    which Python has no other way to make on shared memory."""
    return (1 << 28) | ((value & 0xFFF) << 12)  # FUTEX_OP_ADD, FUTEX_OP_CMP_EQ 0


class ImageError(Exception):
    """No image of layout 1 under that name, or not one to be had."""


class NoOutputs(ImageError):
    """The run has not published a cycle yet."""


class HostBusy(ImageError):
    """Every attempt found the host writing the outputs: a host stopped mid-write."""


def image_name(name, index=0):
    """The object of module `index` of the run `name`: "/NAME", "/NAME-2", ..."""
    if not 1 <= len(name) <= 200 or "/" in name:
        raise ValueError("a name of 1 to 200 characters without '/': %r" % name)
    return "/" + name if index == 0 else "/%s-%d" % (name, index + 1)


class Outputs:
    """The 1304 bytes of one cycle's outputs, read whole, with that cycle (from 1 for the first
    in OP) and its nominal start on CLOCK_MONOTONIC [ns]."""

    def __init__(self, data, cycle, start_ns):
        self.data = bytes(data)
        self.cycle = cycle
        self.start_ns = start_ns

    def _i32(self, offset):
        return struct.unpack_from("<i", self.data, offset)[0]

    def _u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    current_sequence = property(lambda self: self._i32(OUT_CURRENT_SEQUENCE))
    sequence_step = property(lambda self: self._i32(OUT_SEQUENCE_STEP))
    queue_reset_count = property(lambda self: self._u32(OUT_QUEUE_RESET_COUNT))
    starvation_count = property(lambda self: self._u32(OUT_STARVATION_COUNT))
    queue_length_before_insert = property(lambda self: self._i32(OUT_QUEUE_LENGTH_BEFORE_INSERT))
    queue_length_after_insert = property(lambda self: self._i32(OUT_QUEUE_LENGTH_AFTER_INSERT))
    queued_frames = property(lambda self: self._i32(OUT_QUEUED_FRAMES))
    skipped_frame_count = property(lambda self: self._u32(OUT_SKIPPED_FRAME_COUNT))
    held_frame_count = property(lambda self: self._u32(OUT_HELD_FRAME_COUNT))
    messages_sent = property(
        lambda self: struct.unpack_from("<H", self.data, OUT_MESSAGES_SENT)[0])
    message_send_failures = property(
        lambda self: struct.unpack_from("<H", self.data, OUT_MESSAGE_SEND_FAILURES)[0])
    # Per axis [host unit], [unit/s], [unit/s^2].
    positions = property(lambda self: _AXIS_VALUES.unpack_from(self.data, OUT_POSITIONS))
    velocities = property(lambda self: _AXIS_VALUES.unpack_from(self.data, OUT_VELOCITIES))
    accelerations = property(lambda self: _AXIS_VALUES.unpack_from(self.data, OUT_ACCELERATIONS))


class Inputs:
    """The 669 bytes a consumer hands the module: all of them replace the run's own once written,
    so every field says what it means to, bypass and status included."""

    def __init__(self, data=None):
        self.data = bytearray(data if data is not None else INPUTS_SIZE)
        if len(self.data) != INPUTS_SIZE:
            raise ValueError("the inputs are %d bytes" % INPUTS_SIZE)

    def _flag(offset):
        return property(lambda self: self.data[offset],
                        lambda self, value: self.data.__setitem__(offset, value))

    bypass_shaping = _flag(IN_BYPASS_SHAPING)
    use_actual_positions = _flag(IN_USE_ACTUAL_POSITIONS)
    message_pending = _flag(IN_MESSAGE_PENDING)
    status_value = _flag(IN_STATUS_VALUE)
    del _flag

    @property
    def actual_positions(self):
        return _AXIS_VALUES.unpack_from(self.data, IN_ACTUAL_POSITIONS)

    @actual_positions.setter
    def actual_positions(self, values):
        values = list(values)
        if len(values) != AXES:
            raise ValueError("%d actual positions" % AXES)
        _AXIS_VALUES.pack_into(self.data, IN_ACTUAL_POSITIONS, *values)

    @property
    def message(self):
        """The text before its first zero."""
        text = bytes(self.data[IN_MESSAGE_TEXT:IN_MESSAGE_TEXT + MESSAGE_TEXT_SIZE])
        return text.split(b"\0", 1)[0]

    @message.setter
    def message(self, text):
        if len(text) > MESSAGE_TEXT_SIZE:
            raise ValueError("a message of at most %d bytes" % MESSAGE_TEXT_SIZE)
        self.data[IN_MESSAGE_TEXT:IN_MESSAGE_TEXT + MESSAGE_TEXT_SIZE] = (
            text.ljust(MESSAGE_TEXT_SIZE, b"\0"))

    def post_message(self, text):
        """The text, sent once by the module for the write that carries it."""
        self.message = text
        self.message_pending = 1


class Image:
    """One module's image, mapped; a context manager. Only one program writes the inputs."""

    def __init__(self, name, index=0):
        self.path = image_name(name, index)
        try:
            fd = os.open("/dev/shm" + self.path, os.O_RDWR)
        except OSError as error:
            raise ImageError("%s: %s" % (self.path, error.strerror)) from error
        try:
            if os.fstat(fd).st_size < SIZE:
                raise ImageError("%s: not an image of layout %d" % (self.path, LAYOUT))
            self._map = mmap.mmap(fd, SIZE, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE)
        finally:
            os.close(fd)
        (self.magic, self.layout, self.size, self.inputs_size, self.outputs_size,
         self.cycle_time_ns, self.port, self.module_index,
         self.host_pid) = HEADER.unpack_from(self._map, 0)
        if (self.magic, self.layout, self.size) != (MAGIC, LAYOUT, SIZE):
            self._map.close()
            raise ImageError("%s: not an image of layout %d" % (self.path, LAYOUT))
        self._futex = None
        if ctypes is not None:
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                self._words = ctypes.c_uint32 * (SIZE // 4)
                self._view = self._words.from_buffer(self._map)
                self._futex = libc.syscall
                self._futex.restype = ctypes.c_long
            except (OSError, AttributeError):
                self._futex = None

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def close(self):
        # The ctypes view holds the buffer: it goes first.
        self._view = None
        self._futex = None
        if not self._map.closed:
            self._map.close()

    def _u32(self, offset):
        return struct.unpack_from("=I", self._map, offset)[0]

    def _u64(self, offset):
        return struct.unpack_from("=Q", self._map, offset)[0]

    @property
    def uses_futex(self):
        """Whether wait sleeps on the futex, rather than polling."""
        return self._futex is not None

    @property
    def cycle(self):
        """The futex word: the low 32 bits of the latest published cycle; it moves at the end."""
        return self._u32(CYCLE)

    @property
    def host_state(self):
        return self._u32(HOST_STATE)

    @property
    def ended(self):
        return self.host_state != RUNNING

    def counters(self):
        """The host's counters: cycles that took the inputs, found them mid-write, and writes
        whose message went to the module."""
        return {"inputs_taken": self._u64(INPUTS_TAKEN),
                "inputs_mid_write": self._u64(INPUTS_MID_WRITE),
                "messages_posted": self._u64(MESSAGES_POSTED)}

    def read_outputs(self):
        """The latest outputs, whole. NoOutputs before the first cycle, HostBusy when every
        attempt found the host at work."""
        if self._u32(OUTPUTS_SEQ) == 0:
            raise NoOutputs(self.path + ": no cycle yet")
        for _ in range(READ_ATTEMPTS):
            begun = self._u32(OUTPUTS_SEQ)
            if begun & 1:
                continue
            cycle, start_ns = struct.unpack_from("=Qq", self._map, OUTPUTS_CYCLE)
            data = self._map[OUTPUTS:OUTPUTS + OUTPUTS_SIZE]
            if self._u32(OUTPUTS_SEQ) == begun:
                return Outputs(data, cycle, start_ns)
        raise HostBusy(self.path + ": the host was writing the outputs at every attempt")

    def write_inputs(self, inputs):
        """Hands `inputs` (an Inputs) whole to the host's next cycle."""
        seq = self._u32(INPUTS_SEQ)
        struct.pack_into("=I", self._map, INPUTS_SEQ, (seq + 1) & 0xFFFFFFFF)
        self._map[INPUTS:INPUTS + INPUTS_SIZE] = bytes(inputs.data)
        struct.pack_into("=I", self._map, INPUTS_SEQ, (seq + 2) & 0xFFFFFFFF)

    def _add_waiters(self, value):
        at = ctypes.addressof(self._view) + WAITERS
        self._futex(_SYS_FUTEX, ctypes.c_void_p(at), _FUTEX_WAKE_OP, 0, None,
                    ctypes.c_void_p(at), _futex_add(value))

    def wait(self, seen, timeout_s=None):
        """Until the cycle word differs from `seen` or `timeout_s` has passed (None: no limit);
        the word now."""
        if self._futex is None:
            until = None if timeout_s is None else time.monotonic() + timeout_s
            while self.cycle == seen and (until is None or time.monotonic() < until):
                time.sleep(POLL_S)
            return self.cycle
        # Counted as a waiter before the word is read: the host wakes only when one waits.
        self._add_waiters(1)
        try:
            if self.cycle == seen:
                limit = None
                if timeout_s is not None:
                    whole = int(timeout_s)
                    limit = ctypes.byref((ctypes.c_long * 2)(whole,
                                                             int((timeout_s - whole) * 1e9)))
                at = ctypes.addressof(self._view) + CYCLE
                self._futex(_SYS_FUTEX, ctypes.c_void_p(at), _FUTEX_WAIT,
                            ctypes.c_uint32(seen), limit, None, 0)
            return self.cycle
        finally:
            self._add_waiters(-1)
