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
    """One telemetry datagram of `velmorant run --telemetry-to`, field for field: those of layout
    1 from every datagram, those of layout 2 only from one that has them, else None."""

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
    frames_applied: Optional[int] = None
    """Layout 2 on: frames applied, each once however often it is applied again."""
    frames_dropped_at_restart: Optional[int] = None
    """Layout 2 on: frames held and not yet applied when the stream restarted."""


# After the tag, in the order of Telemetry's fields: layout 1's, then layout 2's from byte 128.
_TELEMETRY = struct.Struct("<8sHHIQQIiiIIIIIIIIIIIIIIiIIIIII")
_TELEMETRY_LAYOUT2 = struct.Struct("<II")


def decode_telemetry_datagram(data: bytes) -> Optional[Telemetry]:
    """The fields of a telemetry datagram; None for another tag, a layout version of 0, or
    fewer bytes than 128 or than its length field says. Layout 2's fields come only from a
    datagram of version 2 or more whose length field says 136 or more; they are None otherwise.
    A longer datagram of a later layout gives the fields of the layouts before, which it keeps."""
    if len(data) < wire.TELEMETRY_SIZE:
        return None
    tag, *values = _TELEMETRY.unpack_from(data)
    layout_version, length = values[0], values[1]
    if tag != wire.TELEMETRY_TAG or layout_version == 0:
        return None
    if not wire.TELEMETRY_SIZE <= length <= len(data):
        return None
    if layout_version >= 2 and length >= wire.TELEMETRY_LAYOUT2_SIZE:
        values += _TELEMETRY_LAYOUT2.unpack_from(data, wire.TELEMETRY_SIZE)
    return Telemetry(*values)
