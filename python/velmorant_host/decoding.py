"""The datagrams a module and `velmorant run` send back: status, message and telemetry.

Decoders take whatever arrived on a socket and return None for what is not their datagram, as a
host's receive loop meets stray or truncated datagrams in normal operation.
"""

import struct
from dataclasses import dataclass
from typing import Optional

from . import wire

NO_LIMIT_SET = 0xFFFFFFFF
"""`Telemetry.limit_set` before the first frame was applied."""


def decode_status_datagram(data: bytes) -> Optional[int]:
    """The status byte (0 to 255) of a status datagram; None unless it is exactly one byte."""
    if len(data) != 1:
        return None
    return data[0]


def decode_message_datagram(data: bytes) -> bytes:
    """The text of a message datagram: the bytes as sent (no terminator; an empty datagram is an
    empty text). A module sends at most 256 bytes; only the first 256 of a longer one count.
    Bytes, not str: the module passes the configuration's bytes on without an encoding."""
    return bytes(data[:wire.MAX_MESSAGE_TEXT])


@dataclass(frozen=True)
class Telemetry:
    """One telemetry datagram of `velmorant run --telemetry-to`, layout 1, field for field."""

    layout_version: int
    length: int  # [bytes]
    telemetry_sequence: int
    """0 for a run's first telemetry datagram, then +1 each, wrapping at 2^32."""
    cycles: int
    """Cycles run since the first cycle in OP."""
    time_ns: int
    """Nominal start of the latest cycle [ns] since the first cycle in OP."""
    cycle_time_ns: int
    """The task's nominal period [ns]."""
    current_sequence: int
    queued_frames: int
    limit_set: int
    """Active limit set of the frame applied last: 0, 1, or NO_LIMIT_SET before the first."""
    status_value: int
    starvation_count: int
    queue_reset_count: int
    held_frame_count: int
    skipped_frame_count: int
    datagrams_received: int
    """Datagrams handed to the module since the start of the run."""
    frames_lost: int
    messages_lost: int
    stale_messages_dropped: int
    gap_frames_filled: int
    frames_dropped_at_bound: int
    frames_dropped_as_backlog: int
    restarts: int
    frames_behind: int
    overruns: int
    """Cycles whose execution overran the period, since the start."""
    wake_latency_max_ns: int
    """Largest wake-up latency [ns] since the previous telemetry datagram (saturating)."""
    execution_max_ns: int
    """Largest execution time [ns] since the previous telemetry datagram (saturating)."""
    kernel_drops: int
    """Datagrams the kernel dropped on the module's socket."""
    refused_senders: int
    """Datagrams refused by --allow-from."""
    reserved: int


# After the tag, in the order of Telemetry's fields.
_TELEMETRY = struct.Struct("<8sHHIQQIiiIIIIIIIIIIIIIIiIIIIII")


def decode_telemetry_datagram(data: bytes) -> Optional[Telemetry]:
    """The fields of a telemetry datagram; None for another tag, a layout version of 0, or
    fewer bytes than 128 or than its length field says. A longer datagram of a later layout
    gives the fields of layout 1, which later layouts keep."""
    if len(data) < wire.TELEMETRY_SIZE:
        return None
    tag, *values = _TELEMETRY.unpack_from(data)
    telemetry = Telemetry(*values)
    if tag != wire.TELEMETRY_TAG or telemetry.layout_version == 0:
        return None
    if not wire.TELEMETRY_SIZE <= telemetry.length <= len(data):
        return None
    return telemetry
