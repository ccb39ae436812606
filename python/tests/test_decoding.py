import dataclasses
import re
import struct
import unittest

import velmorant_host as vh

from . import vectors


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


TELEMETRY_VECTOR = next(v for v in vectors.load_vectors() if v.kind == "telemetry")
TELEMETRY_BYTES = vectors.hex_bytes(TELEMETRY_VECTOR.find("hex"))


def with_fields(data, **changes):
    """`data` with some of its header fields (tag, version, length) replaced."""
    out = bytearray(data)
    if "tag" in changes:
        out[0:8] = changes["tag"]
    if "version" in changes:
        struct.pack_into("<H", out, 8, changes["version"])
    if "length" in changes:
        struct.pack_into("<H", out, 10, changes["length"])
    return bytes(out)


class StatusAndMessageTest(unittest.TestCase):
    def test_status_is_exactly_one_byte(self):
        cases = [(b"\xff", 255), (b"\x07", 7), (b"\x00", 0), (b"", None), (b"\x07\x00", None)]
        for data, status in cases:
            with self.subTest(data=data):
                self.assertEqual(vh.decode_status_datagram(data), status)

    def test_message_is_the_bytes_as_sent_up_to_256(self):
        text = bytes(ord("a") + i % 26 for i in range(300))
        self.assertEqual(vh.decode_message_datagram(b""), b"")
        self.assertEqual(vh.decode_message_datagram(text[:5]), b"abcde")
        # A zero and a high byte are kept as sent.
        self.assertEqual(vh.decode_message_datagram(b"h\0\xff\n"), b"h\0\xff\n")
        self.assertEqual(vh.decode_message_datagram(text[:256]), text[:256])
        self.assertEqual(vh.decode_message_datagram(text), text[:256])
        self.assertEqual(vh.decode_message_datagram(memoryview(text)[:3]), b"abc")


class TelemetryTest(unittest.TestCase):
    def test_the_shared_vector_decodes_field_for_field(self):
        telemetry = vh.decode_telemetry_datagram(TELEMETRY_BYTES)
        self.assertIsNotNone(telemetry)
        expected = {snake(name): int(value) for name, value in
                    (line.split() for line in TELEMETRY_VECTOR.all("field"))}
        # Every field of the datagram is in the vector, and the vector names no other.
        self.assertEqual(dataclasses.asdict(telemetry), expected)

    def test_a_later_layout_gives_the_fields_of_layout_1(self):
        later = with_fields(TELEMETRY_BYTES + bytes(range(8)), version=2, length=136)
        telemetry = vh.decode_telemetry_datagram(later)
        self.assertEqual(dataclasses.replace(telemetry, layout_version=1, length=128),
                         vh.decode_telemetry_datagram(TELEMETRY_BYTES))

    def test_what_is_not_a_whole_telemetry_datagram_gives_none(self):
        cases = {
            "127 bytes": TELEMETRY_BYTES[:127],
            "no bytes": b"",
            "a data message's tag": with_fields(TELEMETRY_BYTES, tag=b"!CP_DAT#"),
            "a tag in lower case": with_fields(TELEMETRY_BYTES, tag=b"!cp_tel#"),
            "layout 0": with_fields(TELEMETRY_BYTES, version=0),
            "a length below 128": with_fields(TELEMETRY_BYTES, length=127),
            "a length beyond the datagram": with_fields(TELEMETRY_BYTES, length=129),
            "a status datagram": b"\x07",
        }
        for name, data in cases.items():
            with self.subTest(name):
                self.assertIsNone(vh.decode_telemetry_datagram(data))

    def test_signed_fields_and_the_limit_set_before_the_first_frame(self):
        data = bytearray(TELEMETRY_BYTES)
        struct.pack_into("<iiI", data, 36, -(2**31), 2**31 - 1, vh.NO_LIMIT_SET)
        struct.pack_into("<i", data, 100, -(2**31))
        struct.pack_into("<I", data, 12, 2**32 - 1)
        telemetry = vh.decode_telemetry_datagram(bytes(data))
        self.assertEqual((telemetry.current_sequence, telemetry.queued_frames,
                          telemetry.limit_set, telemetry.frames_behind,
                          telemetry.telemetry_sequence),
                         (-(2**31), 2**31 - 1, vh.NO_LIMIT_SET, -(2**31), 2**32 - 1))


if __name__ == "__main__":
    unittest.main()
