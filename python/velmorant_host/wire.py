"""The layout of the datagrams between a host application and the module: tags, sizes, header
offsets and encodings, as docs/protocol.md gives them."""

TAG_SIZE = 8
"""Bytes of the tag that opens every datagram from the host application."""

PARAMETER_TAGS = (b"!CP_PAR#", b"!CP_PA2#", b"!CP_PA3#")
"""The tags of the parameter messages, by how many host data blocks they carry (0, 1, 2)."""
DATA_TAG = b"!CP_DAT#"
TELEMETRY_TAG = b"!CP_TEL#"

MAX_AXES = 50
"""Axes a module serves; a parameter message carries at most this many records."""
MAX_VALUES_PER_FRAME = 75
"""Values a module keeps of one frame (one per axis, then 25 it carries along unread)."""
MAX_FRAMES_PER_MESSAGE = 255
"""Frames one data message carries at most (its count is one byte)."""

HOST_DATA_BLOCK_SIZE = 32
HOST_DATA_BLOCK_OFFSETS = (8, 40)
PARAMETER_HEADER_SIZE = 72
AXIS_RECORD_SIZE = 72
"""Nine binary64 values: set 1 velocity, acceleration, gain; set 0 the same; minimum, maximum
and start position."""
FULL_PARAMETER_MESSAGE_SIZE = PARAMETER_HEADER_SIZE + MAX_AXES * AXIS_RECORD_SIZE

SEQUENCE_OFFSET = 8
"""Data message header: int32 sequence at 8, bytes 12 and 13 unread, then single bytes."""
LIMIT_SET_SELECT_OFFSET = 14
FRAME_COUNT_OFFSET = 15
VALUES_PER_FRAME_OFFSET = 16
VALUE_ENCODING_OFFSET = 17
DATA_HEADER_SIZE = 18
FRAME_PREFIX_SIZE = 4
"""Bytes at the start of every frame that carry no value."""

VALUE_WIDTHS = {0: 8, 1: 4, 2: 2}
"""Bytes of one value, by encoding: binary64, binary32, int16."""

MAX_MESSAGE_TEXT = 256
"""The longest text a module sends in a message datagram [bytes]."""

TELEMETRY_SIZE = 128
"""Bytes of a telemetry datagram of layout 1, the fewest a reader takes; later layouts are longer
and keep these in place."""

TELEMETRY_LAYOUT2_SIZE = 136
"""Bytes of a telemetry datagram of layout 2, the one `velmorant run` sends."""


def parameter_message_size(records: int) -> int:
    """Bytes of a parameter message of `records` axis records."""
    return PARAMETER_HEADER_SIZE + records * AXIS_RECORD_SIZE


def data_message_size(encoding: int, frames: int, values: int) -> int:
    """Bytes of a data message of `frames` frames of `values` values in `encoding`."""
    return DATA_HEADER_SIZE + frames * (FRAME_PREFIX_SIZE + values * VALUE_WIDTHS[encoding])
