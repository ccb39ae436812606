"""The vectors of tests/vectors/client-vectors.txt, which the C++ client's tests read as well;
the file's head explains its keys."""

import os
import struct
from dataclasses import dataclass, field
from pathlib import Path

import velmorant_host as vh

VECTORS_PATH = Path(os.environ.get(
    "VELMORANT_CLIENT_VECTORS",
    Path(__file__).resolve().parents[2] / "tests" / "vectors" / "client-vectors.txt"))


@dataclass
class Vector:
    name: str = ""
    kind: str = ""
    line: int = 0
    entries: list = field(default_factory=list)

    def find(self, key):
        return next((value for k, value in self.entries if k == key), None)

    def all(self, key):
        return [value for k, value in self.entries if k == key]

    def __str__(self):
        return f"{self.name} (client-vectors.txt:{self.line})"


def load_vectors(path=VECTORS_PATH):
    vectors = []
    current = None
    with open(path, encoding="utf-8") as file:
        for number, text in enumerate(file, start=1):
            text = text.rstrip("\n")
            if not text:
                current = None
                continue
            if text.startswith("#"):
                continue
            key, colon, value = text.partition(": ")
            if not colon:
                raise ValueError(f"{path}:{number}: expected \"key: value\"")
            if current is None:
                current = Vector(line=number)
                vectors.append(current)
            if key in ("name", "kind"):
                setattr(current, key, value)
            current.entries.append((key, value))
    return vectors


def number(text):
    """Decimal, nan, inf, -inf, or 0x and a double's 16 hex digits of bits."""
    if text.startswith("0x") and len(text) == 18:
        return struct.unpack("<d", int(text, 16).to_bytes(8, "little"))[0]
    return float(text)


def hex_bytes(text):
    return bytes.fromhex(text.replace(" ", ""))


def parameter_inputs(vector):
    """encode_parameter_message's arguments."""
    tag = vector.find("tag")
    tag = vh.ParameterTag[tag] if tag in vh.ParameterTag.__members__ else int(tag)
    axes = []
    for line in vector.all("axis"):
        axes.append(vh.AxisRecord() if line == "default"
                    else vh.AxisRecord(*map(number, line.split())))
    axes += [vh.AxisRecord() for _ in range(int(vector.find("default-axes") or 0))]
    blocks = [hex_bytes(b) if b is not None else None
              for b in (vector.find("block0"), vector.find("block1"))]
    return (tag, axes, *blocks)


def data_inputs(vector):
    """encode_data_message's arguments."""
    frames = [[number(word) for word in line.split()] for line in vector.all("frame")]
    if (shape := vector.find("frames")) is not None:
        count, _, values = shape.split()
        frames += [[0.0] * int(values) for _ in range(int(count))]
    for line in vector.all("set"):
        i, j, value = line.split()
        frames[int(i)][int(j)] = number(value)
    return (int(vector.find("sequence")), int(vector.find("limitSetSelect")),
            int(vector.find("encoding")), frames)


def check_bytes(case, vector, actual):
    """Checks `actual` against every expectation of `vector` and that it has one."""
    checked = False
    if hexes := vector.all("hex"):
        case.assertEqual(actual.hex(), hex_bytes("".join(hexes)).hex())
        checked = True
    if (where := vector.find("bytes")) is not None:
        start, _, expected = where.partition(" ")
        expected = hex_bytes(expected)
        case.assertEqual(actual[int(start):int(start) + len(expected)].hex(), expected.hex())
        checked = True
    if (length := vector.find("length")) is not None:
        case.assertEqual(len(actual), int(length))
        checked = True
    case.assertTrue(checked, "the vector expects nothing")
