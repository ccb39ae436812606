import dataclasses
import re
import struct
import unittest

import velmorant_host as vh

from . import vectors


def snake(name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


TELEMETRY_VECTORS = {v.name: v for v in vectors.load_vectors() if v.kind == "telemetry"}
# What the run sends, and a datagram of an earlier run.
LAYOUT2_BYTES = vectors.hex_bytes(TELEMETRY_VECTORS["telemetry.layout-2"].find("hex"))
TELEMETRY_BYTES = vectors.hex_bytes(TELEMETRY_VECTORS["telemetry.layout-1"].find("hex"))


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
    def test_the_shared_vectors_decode_field_for_field(self):
        self.assertEqual(set(TELEMETRY_VECTORS), {"telemetry.layout-1", "telemetry.layout-2"})
        for vector_name, vector in TELEMETRY_VECTORS.items():
            with self.subTest(vector_name):
                telemetry = vh.decode_telemetry_datagram(vectors.hex_bytes(vector.find("hex")))
                self.assertIsNotNone(telemetry)
                # A field the vector leaves out is of a later layout than the datagram's.
                expected = {f.name: None for f in dataclasses.fields(vh.Telemetry)}
                expected.update({snake(name): int(value) for name, value in
                                 (line.split() for line in vector.all("field"))})
                # The vector names no field the datagram lacks.
                self.assertEqual(dataclasses.asdict(telemetry), expected)

    def test_the_fields_of_layout_2_come_only_from_a_datagram_that_says_it_has_them(self):
        fields = vh.decode_telemetry_datagram(LAYOUT2_BYTES)
        cases = {
            "layout 2 and a byte behind its length": (LAYOUT2_BYTES + b"\xee", 2, 136, True),
            "layout 3, 8 bytes longer":
                (with_fields(LAYOUT2_BYTES + bytes(range(8)), version=3, length=144), 3, 144,
                 True),
            "layout 1 whose length says 136": (with_fields(LAYOUT2_BYTES, version=1), 1, 136,
                                               False),
            "layout 2 whose length says 128": (with_fields(LAYOUT2_BYTES, length=128), 2, 128,
                                               False),
            "layout 2 whose length says 132": (with_fields(LAYOUT2_BYTES, length=132), 2, 132,
                                               False),
            "layout 1 and 8 bytes behind its length": (TELEMETRY_BYTES + bytes(range(8)), 1, 128,
                                                       False),
        }
        for name, (data, version, length, layout2) in cases.items():
            with self.subTest(name):
                expected = dataclasses.replace(fields, layout_version=version, length=length)
                if not layout2:
                    expected = dataclasses.replace(expected, frames_applied=None,
                                                   frames_dropped_at_restart=None)
                self.assertEqual(vh.decode_telemetry_datagram(data), expected)

    def test_what_is_not_a_whole_telemetry_datagram_gives_none(self):
        cases = {
            "127 bytes": TELEMETRY_BYTES[:127],
            "no bytes": b"",
            "a data message's tag": with_fields(TELEMETRY_BYTES, tag=b"!CP_DAT#"),
            "a tag in lower case": with_fields(TELEMETRY_BYTES, tag=b"!cp_tel#"),
            "layout 0": with_fields(TELEMETRY_BYTES, version=0),
            "a length below 128": with_fields(TELEMETRY_BYTES, length=127),
            "a length beyond the datagram": with_fields(TELEMETRY_BYTES, length=129),
            "layout 2 cut a byte short": LAYOUT2_BYTES[:-1],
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
