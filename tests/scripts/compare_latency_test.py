"""scripts/compare-latency's reading of cyclictest's histogram and of the settings it compares."""

import sys
import unittest
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "compare-latency"


def load_script():
    loader = SourceFileLoader("compare_latency", str(SCRIPT))
    module = module_from_spec(spec_from_loader("compare_latency", loader))
    loader.exec_module(module)
    return module


compare = load_script()


def histogram(buckets, overflows=0, minimum=None, maximum=None):
    lines = ["# /dev/cpu_dma_latency set to 0us", "# Histogram"]
    lines += [f"{value:06d} {count:06d}" for value, count in buckets]
    lines.append("# Total: 000000001")
    if minimum is not None:
        lines.append(f"# Min Latencies: {minimum:05d}")
    if maximum is not None:
        lines.append(f"# Max Latencies: {maximum:05d}")
    lines.append(f"# Histogram Overflows: {overflows:05d}")
    return "\n".join(lines) + "\n"


class ParseCyclictestTest(unittest.TestCase):
    def test_p99_is_the_upper_edge_of_the_bucket_that_reaches_the_rank(self):
        cases = [
            # 1000 samples: rank 990 falls in bucket 7, reported as 8 us.
            ("rank inside a bucket", [(3, 900), (7, 95), (40, 5)], 0, 3, 40, 8.0),
            # Exactly 990 up to bucket 5: that bucket reaches the rank.
            ("rank on a bucket's last sample", [(2, 500), (5, 490), (9, 10)], 0, 2, 9, 6.0),
            # The edge never passes the measured maximum.
            ("edge clamped to the maximum", [(4, 1000)], 0, 4, 4, 4.0),
            # 11 of 1000 beyond the histogram: rank 990 lies among the overflows.
            ("rank among the overflows", [(3, 989)], 11, 3, 12000, 12000.0),
        ]
        for name, buckets, overflows, minimum, maximum, p99 in cases:
            with self.subTest(name):
                figures = compare.parse_cyclictest(
                    histogram(buckets, overflows, minimum, maximum), 1000)
                self.assertEqual(figures["p99"], p99)
                self.assertEqual(figures["cycles"], sum(c for _, c in buckets) + overflows)

    def test_missed_periods_are_the_samples_of_a_period_or_more(self):
        buckets = [(10, 5000), (99, 3), (100, 2), (250, 1)]
        text = histogram(buckets, overflows=4, minimum=10, maximum=20000)
        self.assertEqual(compare.parse_cyclictest(text, 100)["missed"], 2 + 1 + 4)
        self.assertEqual(compare.parse_cyclictest(text, 250)["missed"], 1 + 4)
        self.assertEqual(compare.parse_cyclictest(text, 1000)["missed"], 4)

    def test_output_without_samples_or_maximum_is_not_a_measurement(self):
        self.assertIsNone(compare.parse_cyclictest(histogram([], 0, 0, 0), 100))
        self.assertIsNone(compare.parse_cyclictest(histogram([(3, 10)]), 100))


class SettingsKeyTest(unittest.TestCase):
    def settings(self, **changes):
        s = {"policy": "SCHED_FIFO", "priority": 80, "cpus": "0", "slack_ns": 0,
             "locked_kb": 1024, "holds_dma": True}
        s.update(changes)
        return s

    def test_every_setting_but_the_slack_under_a_real_time_policy_must_agree(self):
        same = self.settings()
        self.assertEqual(compare.settings_key(same),
                         compare.settings_key(self.settings(slack_ns=50000)))
        for change in ({"priority": 79}, {"cpus": "0-14"}, {"locked_kb": 0},
                       {"holds_dma": False}, {"policy": "SCHED_OTHER", "priority": 0}):
            with self.subTest(change):
                self.assertNotEqual(compare.settings_key(same),
                                    compare.settings_key(self.settings(**change)))
        normal = self.settings(policy="SCHED_OTHER", priority=0)
        self.assertNotEqual(compare.settings_key(normal),
                            compare.settings_key(dict(normal, slack_ns=50000)))


if __name__ == "__main__":
    sys.exit(unittest.main())
