import math
import struct
import unittest

import velmorant_host as vh

from . import vectors

VECTORS = vectors.load_vectors()


def of_kind(kind, refusals):
    return [v for v in VECTORS if v.kind == kind and (v.find("error") is not None) == refusals]


class SharedVectorTest(unittest.TestCase):
    """The bytes and refusals the C++ client's tests hold it to."""

    def each(self, kind, refusals, check):
        chosen = of_kind(kind, refusals)
        self.assertTrue(chosen, f"no {kind} vectors")
        for vector in chosen:
            with self.subTest(str(vector)):
                check(vector)

    def test_every_vector_has_a_name_and_a_kind_the_suites_know(self):
        self.assertTrue(VECTORS)
        for vector in VECTORS:
            with self.subTest(str(vector)):
                self.assertTrue(vector.name)
                self.assertIn(vector.kind, ("parameters", "data", "telemetry"))

    def test_parameter_messages_are_the_vectors_bytes(self):
        self.each("parameters", False, lambda vector: vectors.check_bytes(
            self, vector, vh.encode_parameter_message(*vectors.parameter_inputs(vector))))

    def test_data_messages_are_the_vectors_bytes(self):
        self.each("data", False, lambda vector: vectors.check_bytes(
            self, vector, vh.encode_data_message(*vectors.data_inputs(vector))))

    def expect_refusal(self, encode, vector):
        with self.assertRaises(vh.EncodingError) as refused:
            encode()
        self.assertEqual(str(refused.exception), vector.find("error"))

    def test_refused_parameter_messages_name_what_is_wrong(self):
        self.each("parameters", True, lambda vector: self.expect_refusal(
            lambda: vh.encode_parameter_message(*vectors.parameter_inputs(vector)), vector))

    def test_refused_data_messages_name_what_is_wrong(self):
        self.each("data", True, lambda vector: self.expect_refusal(
            lambda: vh.encode_data_message(*vectors.data_inputs(vector)), vector))


class DataMessageTest(unittest.TestCase):
    def test_length_is_18_plus_frames_times_stride_and_only_prefixes_are_zero(self):
        cases = [
            (vh.Encoding.BINARY64, 1, 1, 30),
            (vh.Encoding.BINARY64, 3, 0, 30),  # frames of their 4-byte prefix alone
            (vh.Encoding.BINARY64, 255, 75, 154038),
            (vh.Encoding.BINARY32, 255, 75, 77538),
            (vh.Encoding.INT16, 255, 75, 39288),
            (vh.Encoding.INT16, 1, 50, 122),
        ]
        for encoding, frames, values, length in cases:
            with self.subTest(encoding=encoding.name, frames=frames, values=values):
                # No zero byte in any encoding (-1 = FF FF, 0.1 = CD CC CC 3D and
                # 9A 99 99 99 99 99 B9 3F), so that the zeros of the prefixes stand out.
                value = -1.0 if encoding == vh.Encoding.INT16 else 0.1
                out = vh.encode_data_message(7, 0, encoding, [[value] * values] * frames)
                self.assertEqual(len(out), length)
                stride = (length - 18) // frames
                for i in range(frames):
                    frame = out[18 + i * stride:18 + (i + 1) * stride]
                    self.assertEqual([b == 0 for b in frame],
                                     [b < 4 for b in range(stride)], f"frame {i}")

    def test_sequence_is_taken_modulo_2_to_the_32_as_an_int32(self):
        cases = [(2**31 - 1, "ffffff7f"), (2**31, "00000080"), (-1, "ffffffff"),
                 (2**32 + 5, "05000000"), (-(2**31) - 1, "ffffff7f")]
        for sequence, expected in cases:
            with self.subTest(sequence=sequence):
                out = vh.encode_data_message(sequence, 0, vh.Encoding.INT16, [[1]])
                self.assertEqual(out[8:12].hex(), expected)

    def test_limit_set_select_is_sent_as_given_and_must_be_a_byte(self):
        self.assertEqual(vh.encode_data_message(1, 200, 0, [[1]])[14], 200)
        for bad in (256, -1):
            with self.subTest(limit_set_select=bad), self.assertRaises(vh.EncodingError) as e:
                vh.encode_data_message(1, bad, 0, [[1]])
            self.assertEqual(str(e.exception), f"limitSetSelect {bad} is not a byte (0 to 255)")

    def test_binary32_passes_nan_through_as_a_nan(self):
        out = vh.encode_data_message(1, 0, vh.Encoding.BINARY32, [[math.nan]])
        self.assertTrue(math.isnan(struct.unpack_from("<f", out, 22)[0]))

    def test_frames_may_be_any_iterables_of_numbers(self):
        listed = vh.encode_data_message(3, 1, vh.Encoding.INT16, [[1.0, -2.0], [3.0, 4.0]])
        generated = vh.encode_data_message(3, 1, 2, (iter((1, -2)), (3, 4)))
        self.assertEqual(generated, listed)


class ParameterMessageTest(unittest.TestCase):
    def test_fifty_axes_make_a_full_message(self):
        out = vh.encode_parameter_message(vh.ParameterTag.PAR, [vh.AxisRecord()] * vh.MAX_AXES)
        self.assertEqual(len(out), vh.FULL_PARAMETER_MESSAGE_SIZE)
        self.assertEqual(vh.FULL_PARAMETER_MESSAGE_SIZE, 3672)

    def test_a_short_host_data_block_is_filled_up_with_zeros_and_a_long_one_refused(self):
        out = vh.encode_parameter_message(vh.ParameterTag.PA3, [], b"cell 3", bytes(range(32)))
        self.assertEqual(out[8:40], b"cell 3" + bytes(26))
        self.assertEqual(out[40:72], bytes(range(32)))
        with self.assertRaises(vh.EncodingError) as refused:
            vh.encode_parameter_message(vh.ParameterTag.PA3, [], None, bytes(33))
        self.assertEqual(str(refused.exception), "host data block 1 has 33 bytes, at most 32")

    def test_non_finite_limits_go_out_as_given(self):
        # The module refuses such a record itself and keeps the axis's limits; nothing here
        # may turn them into something it would take.
        axis = vh.AxisRecord(set1_max_velocity=math.inf, start_position=math.nan)
        out = vh.encode_parameter_message(vh.ParameterTag.PAR, [axis])
        self.assertEqual(struct.unpack_from("<d", out, 72)[0], math.inf)
        self.assertTrue(math.isnan(struct.unpack_from("<d", out, 72 + 64)[0]))


class FormatNumberTest(unittest.TestCase):
    """The texts of the refusals show numbers as the C++ client does (std::to_chars)."""

    def test_shortest_of_fixed_and_scientific(self):
        cases = [
            (32768.0, "32768"), (32766.5, "32766.5"), (0.1, "0.1"), (1e39, "1e+39"),
            (-1e39, "-1e+39"), (3.4028234663852886e38, "3.4028234663852886e+38"),
            (100000.0, "1e+05"), (10000.0, "10000"), (0.0001, "1e-04"), (0.001, "0.001"),
            (1e-300, "1e-300"), (5e-324, "5e-324"), (-0.0, "-0"), (0.0, "0"),
            # A whole number in fixed notation shows every digit of its exact value.
            (5764607523034234880.0, "5764607523034234880"),
            (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "nan"), (-math.nan, "-nan"),
        ]
        for value, text in cases:
            with self.subTest(value=value):
                self.assertEqual(vh.format_number(value), text)


if __name__ == "__main__":
    unittest.main()
