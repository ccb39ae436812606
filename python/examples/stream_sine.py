#!/usr/bin/env python3
"""Streams a sine on every axis to a module, as `velmorant stream` does by default: the limits
once, then 10 frames every 10 ms at 1000 frames a second, paced on absolute deadlines.

    ./build/release/tools/velmorant run --status-to 127.0.0.1:6002 --status-repeat-ms 100 &
    PYTHONPATH=python python3 python/examples/stream_sine.py --to 127.0.0.1:48898 --listen 6002
"""

import argparse
import math
import socket
import sys

import velmorant_host as vh

ENCODINGS = {"f64": vh.Encoding.BINARY64, "f32": vh.Encoding.BINARY32,
             "i16": vh.Encoding.INT16}


def address(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--to", type=address, default=("127.0.0.1", 48898),
                        help="HOST:PORT of the module (default 127.0.0.1:48898)")
    parser.add_argument("--duration", type=float, default=10.0, help="seconds to stream")
    parser.add_argument("--axes", type=int, default=vh.MAX_AXES, help="axes 0 to N-1 move")
    parser.add_argument("--rate", type=int, default=1000,
                        help="frames a second: the module's cycle rate")
    parser.add_argument("--frames-per-message", type=int, default=10)
    parser.add_argument("--encoding", choices=ENCODINGS, default="f64")
    parser.add_argument("--amplitude", type=float, default=100.0)
    parser.add_argument("--frequency", type=float, default=0.5, help="[Hz]")
    parser.add_argument("--listen", type=int, metavar="PORT",
                        help="print the status datagrams that come back to this port")
    args = parser.parse_args()

    # Limits the sine keeps well within: it is the stream, not the shaping, that shows here.
    peak_velocity = 2 * math.pi * args.frequency * args.amplitude
    limits = vh.AxisRecord(set0_max_velocity=4 * peak_velocity,
                           set0_max_acceleration=40 * peak_velocity, set0_correction_gain=20,
                           set1_max_velocity=4 * peak_velocity,
                           set1_max_acceleration=40 * peak_velocity, set1_correction_gain=20)
    encoding = ENCODINGS[args.encoding]

    def frame(sequence):
        t = sequence / args.rate
        values = [args.amplitude * math.sin(2 * math.pi * args.frequency * t + axis * 0.1)
                  for axis in range(args.axes)]
        return [round(v) for v in values] if encoding == vh.Encoding.INT16 else values

    status = None
    if args.listen is not None:
        status = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        status.bind(("0.0.0.0", args.listen))
        status.setblocking(False)

    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.sendto(vh.encode_parameter_message(vh.ParameterTag.PAR, [limits] * args.axes),
                  args.to)
    pacer = vh.Pacer(args.frames_per_message * 1_000_000_000 / args.rate)
    messages = int(args.duration * args.rate) // args.frames_per_message
    last_status = None
    try:
        for index in range(messages):
            # Sequence 1 first, as the module starts at 0 and takes a first 0 for a late copy.
            first = 1 + index * args.frames_per_message
            # Built before the sleep, so that waking up is all between due time and send.
            message = vh.encode_data_message(
                first, 0, encoding, [frame(first + i) for i in range(args.frames_per_message)])
            pacer.wait()
            sender.sendto(message, args.to)
            pacer.sent()
            while status is not None:
                try:
                    value = vh.decode_status_datagram(status.recv(65536))
                except BlockingIOError:
                    break
                if value is not None and value != last_status:
                    print(f"status {value}", file=sys.stderr)
                    last_status = value
    except KeyboardInterrupt:
        pass
    print(f"stream_sine: {pacer.sends} messages of {args.frames_per_message} frames; "
          f"{pacer.summary()}", file=sys.stderr)


if __name__ == "__main__":
    main()
