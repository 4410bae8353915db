"""Tests of the demo's live summary: the figures it takes from the collector's
lines and the gateway's counters line it reads."""
from __future__ import annotations

import json
import unittest

import summary

METRICS_LINE = json.loads(
    '{"kind":"request","value":{"record":"realtime_metric","metrics":{'
    '"401":{"Float":12.5},"402":{"Float":0.75},"422":{"Float":2048},'
    '"423":{"Float":40},"424":{"Float":96.5},"601":{"Float":3.25}}}}')


class SummaryTest(unittest.TestCase):
    def test_metric_figures_by_key(self):
        s = summary.Summary()
        s.add(METRICS_LINE)
        self.assertEqual(s.latest, {"proc_cpu": 12.5, "load": 0.75, "sys_mem": 2048,
                                    "proc_mem": 96.5, "arrivals": 3.25})
        line = s.line("10:00:00")
        self.assertIn("metric 1", line)
        self.assertIn("arrivals 3.2/s", line)
        self.assertIn("slaves cpu 12.5% mem 96.5 MiB", line)
        self.assertIn("host load 0.75 mem 2048 MiB", line)

    def test_missing_or_odd_metrics_are_left_out(self):
        s = summary.Summary()
        s.add({"value": {"record": "realtime_metric", "metrics": {"401": {"Int": 3}, "402": None}}})
        self.assertEqual(s.latest, {})
        self.assertEqual(s.line("10:00:00"), "10:00:00  metric 1")

    def test_records_events_and_answers_counted(self):
        s = summary.Summary()
        s.add({"value": {"record": "transaction"}})
        s.add({"value": {"record": "transaction"}})
        s.add({"value": {"record": "active_services", "services": [1, 2, 3]}})
        s.add({"kind": "response"})
        s.add({"event": "connected", "conn": 7})
        self.assertEqual(s.line("t"), "t  tx 2  active 1  answers 1  |  running 3  [conn 7 connected]")


class CountersTest(unittest.TestCase):
    def test_counters_line(self):
        counters = summary.parse_counters(
            "2026-12-16 10:00:00 INFO counters slaves_connected=2 commands_end_transaction=5 "
            "commands_start=1 frames_sent=9 bytes_sent=1500000 frames_dropped=1 odd=x")
        self.assertEqual(counters, {"slaves_connected": 2, "commands_end_transaction": 5,
                                    "commands_start": 1, "frames_sent": 9, "bytes_sent": 1500000,
                                    "frames_dropped": 1})
        self.assertEqual(summary.gateway_state(counters),
                         "gw: slaves 2, commands 6, sent 9 frames 1.5 MB, dropped 1")

    def test_other_lines(self):
        for text in ("2026-12-16 INFO slave connected", "counters", " counters nothing=here"):
            with self.subTest(text=text):
                self.assertIsNone(summary.parse_counters(text))


if __name__ == "__main__":
    unittest.main()
