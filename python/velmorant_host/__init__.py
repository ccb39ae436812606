"""The host application's side of the Velmorant Interface UDP protocol (docs/protocol.md):
parameter and data messages in every encoding, the status, message and telemetry datagrams that
come back, and pacing on absolute deadlines; and the process image a run shares in memory
(docs/image-link.md). Standard library only; no sockets of its own."""

from .decoding import (NO_LIMIT_SET, Telemetry, decode_message_datagram, decode_status_datagram,
                       decode_telemetry_datagram)
from .encoding import (AxisRecord, Encoding, EncodingError, ParameterTag, encode_data_message,
                       encode_parameter_message, format_number)
from .image import HostBusy, Image, ImageError, Inputs, NoOutputs, Outputs, image_name
from .pacing import ABSOLUTE_SLEEP, Pacer, sleep_until_ns
from .wire import (FULL_PARAMETER_MESSAGE_SIZE, MAX_AXES, MAX_FRAMES_PER_MESSAGE,
                   MAX_VALUES_PER_FRAME)

__version__ = "1.4.0"

__all__ = [
    "ABSOLUTE_SLEEP", "AxisRecord", "Encoding", "EncodingError", "FULL_PARAMETER_MESSAGE_SIZE",
    "HostBusy", "Image", "ImageError", "Inputs", "MAX_AXES", "MAX_FRAMES_PER_MESSAGE",
    "MAX_VALUES_PER_FRAME", "NO_LIMIT_SET", "NoOutputs", "Outputs", "Pacer",
    "ParameterTag", "Telemetry", "decode_message_datagram", "decode_status_datagram",
    "decode_telemetry_datagram", "encode_data_message", "encode_parameter_message",
    "format_number", "image_name", "sleep_until_ns",
]
