#!/usr/bin/env python3
"""Turns the runs of measure-network into one table and, with --ci, checks them.

Usage: analyse.py WORKDIR NAME... [--ci]

Each WORKDIR/NAME holds one scenario: `meta` (key=value lines written by measure-network),
`recording.csv` (a row a cycle, from `velmorant run --record`), `run.err` and `stream.err`.
Columns are found by the recording's header, so counters that the module does not record yet
show as "-" and their checks are left out.

Exit codes: 0 measured (and every check held), 1 a check failed, 2 a scenario could not be
measured.
"""

import csv
import math
import re
import sys
from pathlib import Path

STREAM_COUNTERS = ["framesLost", "messagesLost", "staleMessagesDropped", "gapFramesFilled",
                   "framesDroppedAtBound", "framesDroppedAsBacklog", "restarts", "framesBehind",
                   "framesApplied", "framesDroppedAtRestart"]
# framesBehind is a level, the others only grow.
LEVELS = {"framesBehind"}
# Frames the cycle steps over without their being lost on the way, and that no skip counts: those
# given up at the bound (a stale backlog counts among the skipped frames already).
DROPPED_IN_MODULE = ["framesDroppedAtBound"]

REQUIRED = ["currentSequence", "queueResetCount", "starvationCount", "queuedFrames",
            "skippedFrameCount"]

# A held burst must be worked off within this time [ms].
BACKLOG_BOUND_MS = 200
# The usual fill is the queue's 99th percentile before the hold, this many messages' frames on top.
BAND_MARGIN_MESSAGES = 1
# Back in band means in band for this many message periods on end.
BAND_HOLD_MESSAGES = 2
# The burst lands within this time after the standstill ends [ms].
BURST_LANDING_MS = 50

RUN_SUMMARY = re.compile(r"velmorant run: cycles \d+ .*\breceived (\d+)")
STREAM_SUMMARY = re.compile(r"velmorant stream: (\d+) messages?, (\d+) frames?")


class Unmeasured(Exception):
    pass


def read_meta(path):
    meta = {}
    for line in path.read_text().splitlines():
        key, _, value = line.partition("=")
        meta[key] = value
    return meta


def read_recording(path):
    """The recording's columns as lists of ints (the time column is left out)."""
    with path.open(newline="") as f:
        reader = csv.reader(f)
        try:
            header = next(reader)
        except StopIteration:
            raise Unmeasured("the recording is empty")
        missing = [c for c in REQUIRED if c not in header]
        if missing:
            raise Unmeasured("the recording has no " + ", ".join(missing))
        wanted = [c for c in header if c in REQUIRED or c in STREAM_COUNTERS or c == "sequenceStep"]
        index = {c: header.index(c) for c in wanted}
        columns = {c: [] for c in wanted}
        for row in reader:
            if len(row) < len(header):
                break  # a row cut off by the end of the run
            for c, i in index.items():
                columns[c].append(int(row[i]))
    return columns


def parse_outputs(directory):
    run = directory.joinpath("run.err").read_text(errors="replace")
    stream = directory.joinpath("stream.err").read_text(errors="replace")
    r = RUN_SUMMARY.search(run)
    s = STREAM_SUMMARY.search(stream)
    if r is None:
        raise Unmeasured("run printed no summary: " + last_line(run))
    if s is None:
        raise Unmeasured("stream printed no summary: " + last_line(stream))
    return int(r.group(1)), int(s.group(1)), int(s.group(2))


def last_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[-1] if lines else "(nothing)"


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(math.ceil(p / 100 * len(ordered))) - 1)]


EXIT_MEANINGS = {"124": "timed out", "137": "killed"}


def analyse(directory, meta):
    for tool in ("run", "stream"):
        status = meta.get(tool + "_status", "")
        if status != "0":
            meaning = EXIT_MEANINGS.get(status, "failed")
            said = last_line(directory.joinpath(tool + ".err").read_text(errors="replace"))
            raise Unmeasured(f"{tool} {meaning} (exit status {status or 'unknown'}): {said}")
    received, messages, frames_sent = parse_outputs(directory)
    rec = read_recording(directory / "recording.csv")
    seq = rec["currentSequence"]
    n = len(seq)
    cycle_us = int(meta["cycle_us"])
    cycles_per_ms = 1000 / cycle_us

    # The stream's window: from the first frame applied to the last new one.
    start = next((i for i in range(1, n) if seq[i] != seq[0]), None)
    if start is None:
        raise Unmeasured("the module applied no frame")
    changes = [start] + [i for i in range(start + 1, n) if seq[i] != seq[i - 1]]
    end = changes[-1]

    gaps = [(b - a - 1, a, b) for a, b in zip(changes, changes[1:])]
    standstill, still_from, still_to = max(gaps, default=(0, start, start))

    applied = {seq[i] for i in changes}
    # Sequences 1..frames_sent: the stream starts at 1 and counts distinct frames.
    never_applied = sum(1 for s in range(1, frames_sent + 1) if s not in applied)

    # Frames the cycle stepped over: each step beyond 1 less the skips the module made on purpose
    # (a skip counts in a cycle before the step it lengthens).
    steps = rec.get("sequenceStep")
    skipped = rec["skippedFrameCount"]
    stepped_over = 0
    for previous, i in zip(changes, changes[1:]):
        step = steps[i] if steps is not None else seq[i] - seq[previous]
        skips = skipped[i - 1] - skipped[previous - 1]
        stepped_over += max(0, step - 1 - skips)

    row = {
        "sent": messages + 1,  # the limits, once, and the data messages
        "received": received,
        "resets": rec["queueResetCount"][-1] - rec["queueResetCount"][0],
        "starved": rec["starvationCount"][end] - rec["starvationCount"][start],
        "never_applied": never_applied,
        "standstill": standstill,
        "stepped_over": stepped_over,
        "counters": {},
    }
    for c in STREAM_COUNTERS:
        if c in rec:
            values = rec[c]
            row["counters"][c] = max(values[start:end + 1]) if c in LEVELS else values[-1] - values[0]

    if float(meta.get("held", "0")) > 0:
        row.update(analyse_burst(rec["queuedFrames"], start, end, still_from, still_to,
                                 cycles_per_ms, meta))
    return row


def analyse_burst(queued, start, end, still_from, still_to, cycles_per_ms, meta):
    """How long the queue stays above its usual fill after the held datagrams land."""
    frames_per_message = int(meta["frames_per_message"])
    rate = float(meta["rate"])
    message_cycles = max(1, round(frames_per_message / rate * 1000 * cycles_per_ms))
    # Half a second after the first frame the fill has settled; fewer cycles on a short run.
    settle = min(round(500 * cycles_per_ms), (still_from - start) // 2)
    before = queued[start + settle:still_from] or queued[start:still_from + 1]
    usual = percentile(before, 99)
    band = usual + BAND_MARGIN_MESSAGES * frames_per_message
    landing_end = min(end, still_to + round(BURST_LANDING_MS * cycles_per_ms))
    peak_at = max(range(still_to, landing_end + 1), key=lambda i: queued[i])
    hold = BAND_HOLD_MESSAGES * message_cycles
    # Once the stream has ended the queue only drains: being back in band then says nothing.
    last_arrival = max((i for i in range(still_to, end + 1) if queued[i] > queued[i - 1]),
                       default=end)
    back = next((t for t in range(peak_at, last_arrival - hold + 1)
                 if all(q <= band for q in queued[t:t + hold])), None)
    result = {"usual_fill": usual, "band": band, "peak": queued[peak_at]}
    if back is None:
        result["back_in_band_ms"] = None
        result["out_of_band_ms"] = (last_arrival - peak_at) / cycles_per_ms
    else:
        result["back_in_band_ms"] = (back - peak_at) / cycles_per_ms
    return result


def lost_text(row, meta):
    lost = row["sent"] - row["received"]
    where = []
    dropped = int(meta.get("nft_dropped") or 0)
    if meta.get("drop") == "fragments":
        where.append(f"{dropped} fragments dropped")
    elif meta.get("drop") and dropped != lost:
        where.append(f"nft {dropped}")
    overflows = int(meta.get("socket_overflows") or 0)
    if overflows:
        where.append(f"socket {overflows}")
    return f"{lost} ({', '.join(where)})" if where else str(lost)


def band_text(row):
    if "back_in_band_ms" not in row:
        return "-"
    if row["back_in_band_ms"] is None:
        return f">{row['out_of_band_ms']:.0f} ms"
    return f"{row['back_in_band_ms']:.0f} ms"


HEADERS = ["link", "datagrams lost", "queue resets", "starved cycles", "frames never applied",
           "longest standstill [cycles]", "back in band after burst"] + STREAM_COUNTERS


def table_row(meta, row):
    if "skipped" in meta:
        return [meta["link"], "skipped: " + meta["skipped"]] + [""] * (len(HEADERS) - 2)
    if "unmeasured" in row:
        return [meta["link"], "not measured: " + row["unmeasured"]] + [""] * (len(HEADERS) - 2)
    counters = [str(row["counters"][c]) if c in row["counters"] else "-" for c in STREAM_COUNTERS]
    return [meta["link"], lost_text(row, meta), str(row["resets"]), str(row["starved"]),
            str(row["never_applied"]), str(row["standstill"]), band_text(row)] + counters


def print_table(rows):
    widths = [max(len(r[i]) for r in [HEADERS] + rows) for i in range(len(HEADERS))]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    print(line(HEADERS))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))


def checks(meta, row):
    """(passed, failure or None) for each check that applies to this scenario."""
    link = meta["link"]
    results = []
    if meta.get("drop") or meta.get("reorders") == "1":
        cause = "lost" if meta.get("drop") else "reordered"
        results.append(row["resets"] == 0 and (True, None) or (False,
            f"{link}: {cause} datagrams flushed the queue {row['resets']} times "
            f"(queueResetCount grew by {row['resets']})"))
    if "back_in_band_ms" in row:
        ms = row["back_in_band_ms"]
        if ms is not None and ms <= BACKLOG_BOUND_MS:
            results.append((True, None))
        else:
            took = f"{ms:.0f} ms" if ms is not None else f"more than {row['out_of_band_ms']:.0f} ms"
            results.append((False,
                f"{link}: a stale backlog outlived its bound: queuedFrames took {took} to fall "
                f"back to its usual fill (<= {row['band']} frames, peak {row['peak']}), "
                f"allowed {BACKLOG_BOUND_MS} ms"))
    counters = row["counters"]
    if "framesLost" in counters:
        module_dropped = sum(counters.get(c, 0) for c in DROPPED_IN_MODULE)
        expected = row["stepped_over"] - module_dropped
        results.append(counters["framesLost"] == expected and (True, None) or (False,
            f"{link}: framesLost is {counters['framesLost']}, the recording shows {expected} "
            f"(steps beyond 1 outside skips {row['stepped_over']}, less {module_dropped} "
            f"dropped at the bound)"))
    if "restarts" in counters:
        results.append(counters["restarts"] == row["resets"] and (True, None) or (False,
            f"{link}: restarts is {counters['restarts']}, queueResetCount grew by {row['resets']}"))
    return results


def main(argv):
    ci = "--ci" in argv
    args = [a for a in argv if a != "--ci"]
    if len(args) < 2:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    work = Path(args[0])
    table, failures, unmeasured = [], [], []
    unchecked = set()
    passed = 0
    for name in args[1:]:
        directory = work / name
        meta = read_meta(directory / "meta")
        row = {}
        if "skipped" not in meta:
            try:
                if "error" in meta:
                    raise Unmeasured(meta["error"])
                row = analyse(directory, meta)
            except (Unmeasured, OSError, ValueError) as e:
                row = {"unmeasured": str(e)}
                unmeasured.append(f"{meta['link']}: {e}")
        table.append(table_row(meta, row))
        if ci and row and "unmeasured" not in row:
            unchecked.update(c for c in ("framesLost", "restarts") if c not in row["counters"])
            for ok, failure in checks(meta, row):
                passed += ok
                if failure:
                    failures.append(failure)
    print_table(table)
    if not ci:
        return 2 if unmeasured else 0
    print()
    for failure in failures:
        print("FAILED " + failure)
    if unchecked:
        print("measure-network: counters not checked, the recording has no "
              + ", ".join(sorted(unchecked)))
    for problem in unmeasured:
        print("NOT MEASURED " + problem)
    print(f"measure-network: {passed} passed, {len(failures)} failed")
    if unmeasured:
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
