"""Parameter and data messages, built from plain values: bytes out, no sockets.

An encoder of its own, not a binding of the C++ client: both are held to the same bytes by
tests/vectors/client-vectors.txt. Refusals raise EncodingError with the C++ client's texts.
"""

import decimal
import enum
import math
import operator
import struct
from dataclasses import dataclass
from typing import Iterable, Optional, Sequence

from . import wire

FLT_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
"""The largest float, 3.4028234663852886e+38."""
LARGEST_DOUBLE = 1.7976931348623157e308


class EncodingError(ValueError):
    """Inputs the module would take badly; the text names what is wrong."""


class ParameterTag(enum.IntEnum):
    """Which parameter message: no host data block, one, or two."""

    PAR = 0
    """ "!CP_PAR#": axis records only."""
    PA2 = 1
    """ "!CP_PA2#": host data block 0, then the records."""
    PA3 = 2
    """ "!CP_PA3#": host data blocks 0 and 1, then the records."""


class Encoding(enum.IntEnum):
    """How a data message carries its values."""

    BINARY64 = 0
    """8 bytes each, exact."""
    BINARY32 = 1
    """4 bytes each, rounded to the nearest float, ties to even."""
    INT16 = 2
    """2 bytes each: whole numbers from -32768 to 32767, never wrapped."""


@dataclass
class AxisRecord:
    """One axis's record of a parameter message: both limit sets, then the position limits and
    the start position, which both sets share. A velocity or acceleration limit of 0 means
    unlimited."""

    set1_max_velocity: float = 0.0  # [unit/s]
    set1_max_acceleration: float = 0.0  # [unit/s^2]
    set1_correction_gain: float = 1.0  # [1/s]
    set0_max_velocity: float = 0.0  # [unit/s]
    set0_max_acceleration: float = 0.0  # [unit/s^2]
    set0_correction_gain: float = 1.0  # [1/s]
    min_position: float = -LARGEST_DOUBLE
    max_position: float = LARGEST_DOUBLE
    start_position: float = 0.0

    def values(self) -> tuple:
        """The nine values in record order."""
        return (self.set1_max_velocity, self.set1_max_acceleration, self.set1_correction_gain,
                self.set0_max_velocity, self.set0_max_acceleration, self.set0_correction_gain,
                self.min_position, self.max_position, self.start_position)


_RECORD = struct.Struct("<9d")
_DATA_HEADER = struct.Struct("<8siHBBBB")


def format_number(value: float) -> str:
    """The shortest text that reads back as `value`, as the C++ client writes it in its texts
    (std::to_chars): fixed or scientific, whichever is shorter, fixed on a tie."""
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    sign = "-" if math.copysign(1.0, value) < 0 else ""
    if value == 0:
        return sign + "0"
    # repr gives the shortest digits that read back; only their layout differs.
    _, digit_tuple, exponent = decimal.Decimal(repr(abs(value))).normalize().as_tuple()
    digits = "".join(map(str, digit_tuple))
    count = len(digits)
    if exponent >= 0:
        # A whole number in fixed notation shows all its digits, exactly, as printf("%f") would.
        fixed = str(int(abs(value)))
    elif -exponent < count:
        fixed = digits[:count + exponent] + "." + digits[count + exponent:]
    else:
        fixed = "0." + "0" * (-exponent - count) + digits
    power = exponent + count - 1
    mantissa = digits[0] + ("." + digits[1:] if count > 1 else "")
    scientific = f"{mantissa}e{'-' if power < 0 else '+'}{abs(power):02d}"
    return sign + (fixed if len(fixed) <= len(scientific) else scientific)


def _host_data_block(block: Optional[bytes], index: int) -> bytes:
    if block is None:
        return bytes(wire.HOST_DATA_BLOCK_SIZE)
    block = bytes(block)
    if len(block) > wire.HOST_DATA_BLOCK_SIZE:
        raise EncodingError(
            f"host data block {index} has {len(block)} bytes, at most {wire.HOST_DATA_BLOCK_SIZE}")
    return block.ljust(wire.HOST_DATA_BLOCK_SIZE, b"\0")


def encode_parameter_message(tag: int, axes: Sequence[AxisRecord] = (),
                             block0: Optional[bytes] = None,
                             block1: Optional[bytes] = None) -> bytes:
    """A parameter message with one record per axis of `axes` (at most 50; the axes beyond keep
    their limits in the module) and, for PA2 and PA3, the host data blocks: 72 bytes plus 72 per
    record. A block is up to 32 bytes, filled up with zeros; None is all zeros. The 72-byte header
    is always whole: a block the tag does not carry (both for PAR, `block1` for PA2) goes out as
    zeros. No records is a valid message: it changes no axis but still lets the module start
    applying frames."""
    tag = operator.index(tag)
    if tag not in (ParameterTag.PAR, ParameterTag.PA2, ParameterTag.PA3):
        raise EncodingError(f"unknown parameter tag {tag}")
    axes = list(axes)
    if len(axes) > wire.MAX_AXES:
        raise EncodingError(
            f"{len(axes)} axis records, at most {wire.MAX_AXES} in one message")
    blocks = [_host_data_block(block0, 0), _host_data_block(block1, 1)]
    for index in range(tag, 2):
        blocks[index] = bytes(wire.HOST_DATA_BLOCK_SIZE)

    out = bytearray(wire.parameter_message_size(len(axes)))
    out[0:wire.TAG_SIZE] = wire.PARAMETER_TAGS[tag]
    for offset, block in zip(wire.HOST_DATA_BLOCK_OFFSETS, blocks):
        out[offset:offset + wire.HOST_DATA_BLOCK_SIZE] = block
    for k, axis in enumerate(axes):
        _RECORD.pack_into(out, wire.PARAMETER_HEADER_SIZE + k * wire.AXIS_RECORD_SIZE,
                          *axis.values())
    return bytes(out)


def _refusal(encoding: int, value: float) -> str:
    if encoding == Encoding.BINARY32:
        # Beyond FLT_MAX an infinity would stand for a target the caller never sent.
        return (f"{format_number(value)} is beyond the range of float (magnitude at most "
                f"{format_number(FLT_MAX)})")
    # A wrapped or rounded target would move the axis somewhere the host never sent.
    return f"{format_number(value)} is not a whole number from -32768 to 32767"


def _encodable(encoding: int, value: float) -> bool:
    if encoding == Encoding.BINARY64:
        return True
    if encoding == Encoding.BINARY32:
        return not (math.isfinite(value) and abs(value) > FLT_MAX)
    return math.isfinite(value) and value.is_integer() and -32768 <= value <= 32767


_VALUE_FORMATS = {Encoding.BINARY64: "d", Encoding.BINARY32: "f", Encoding.INT16: "h"}


def encode_data_message(sequence: int, limit_set_select: int, encoding: int,
                        frames: Iterable[Sequence[float]]) -> bytes:
    """A data message: the frames from `sequence` on (frame i has sequence + i), all with the
    same number of values (at most 75; value k is axis k's target, and axes from the frame's size
    on get the target 0), in `encoding`.

    `sequence` is taken modulo 2^32 as an int32, as the module compares sequences in wrap-around
    arithmetic: a host may count on past 2147483647. `limit_set_select` 0 asks for limit set 0,
    anything else up to 255 for set 1; it is sent as given.

    BINARY64 keeps every double bit for bit. BINARY32 rounds to the nearest float (ties to
    even); NaN and infinities pass through, finite values of magnitude above FLT_MAX are
    refused. INT16 takes only finite whole numbers from -32768 to 32767.

    Raises EncodingError for no frames (the module would take an empty message as a reset and
    empty its queue), more than 255 frames, frames of different or too many values, an int16
    value that is not a whole number in range, or a binary32 value beyond float's range; a bad
    value's text names its frame and value ("frame 2, value 7: ...").

    A message is 18 + frames x (4 + values x width) bytes, width 8, 4 or 2. A UDP datagram
    holds at most 65507 bytes; splitting a stream into messages that fit is the caller's."""
    encoding = operator.index(encoding)
    if encoding not in wire.VALUE_WIDTHS:
        raise EncodingError(f"unknown encoding {encoding}")
    limit_set_select = operator.index(limit_set_select)
    if not 0 <= limit_set_select <= 255:
        raise EncodingError(f"limitSetSelect {limit_set_select} is not a byte (0 to 255)")
    frames = [[float(v) for v in frame] for frame in frames]
    if not frames:
        # The module takes a message without frames as a reset and empties its queue.
        raise EncodingError("no frames: a message must carry at least one")
    if len(frames) > wire.MAX_FRAMES_PER_MESSAGE:
        raise EncodingError(
            f"{len(frames)} frames, at most {wire.MAX_FRAMES_PER_MESSAGE} in one message")
    values = len(frames[0])
    if values > wire.MAX_VALUES_PER_FRAME:
        raise EncodingError(
            f"frame 0 has {values} values, at most {wire.MAX_VALUES_PER_FRAME}")
    for i, frame in enumerate(frames):
        if len(frame) != values:
            raise EncodingError(f"frame {i} has {len(frame)} values, frame 0 has {values}")
    if encoding != Encoding.BINARY64:
        for i, frame in enumerate(frames):
            for j, value in enumerate(frame):
                if not _encodable(encoding, value):
                    raise EncodingError(f"frame {i}, value {j}: {_refusal(encoding, value)}")

    sequence = (operator.index(sequence) + 2**31) % 2**32 - 2**31
    out = bytearray(wire.data_message_size(encoding, len(frames), values))
    _DATA_HEADER.pack_into(out, 0, wire.DATA_TAG, sequence, 0, limit_set_select, len(frames),
                           values, encoding)
    frame_values = struct.Struct(f"<{values}{_VALUE_FORMATS[encoding]}")
    stride = wire.FRAME_PREFIX_SIZE + frame_values.size
    for i, frame in enumerate(frames):
        if encoding == Encoding.INT16:
            frame = [int(v) for v in frame]
        frame_values.pack_into(out, wire.DATA_HEADER_SIZE + i * stride + wire.FRAME_PREFIX_SIZE,
                               *frame)
    return bytes(out)
