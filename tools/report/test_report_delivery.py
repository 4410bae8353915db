"""Tests of the report's sessions, outages and delivery: the outages found in
the collector's event lines (a stopped and restarted collector, a dropped
connection, a connection replaced at once), the gateway's counters line and
its transaction ledger, the verdict on whether every transaction arrived,
and how the page shows them."""
from __future__ import annotations

import json
import os
import pathlib
import re
import tempfile
import unittest

import halvoren_report as report
from halvoren_report.delivery import verdict
from halvoren_report.gateway_log import last_counters, ledger, parse_counters
from halvoren_report.links import COLLECTOR_RESTARTED, LinkTracker

DAY = "2026-12-16T10:00:"


def at(second: float) -> str:
    return f"{DAY}{second:06.3f}+00:00"


def event(second: float, conn: int, name: str, **more) -> dict:
    return {"time": at(second), "conn": conn, "event": name, **more}


def session(second: float, conn: int, answered: str = "OK") -> list[dict]:
    return [event(second, conn, "connected", peer="127.0.0.1:1"),
            event(second + 0.001, conn, "session", request_id=1, status=1, answered=answered)]


def transaction(second: float, conn: int, txid: int) -> dict:
    return {"time": at(second), "conn": conn, "stream": 9, "kind": "request", "category": 722, "method": 2,
            "value": {"record": "transaction", "txid": txid, "elapsed": 5}}


def track(lines: list[dict]) -> LinkTracker:
    tracker = LinkTracker()
    for line in lines:
        tracker.add(report.run.parse_time(line["time"]).timestamp(), line)
    return tracker


def epoch(second: float) -> float:
    return report.run.parse_time(at(second)).timestamp()


# The demo's case: a collector stopped at 10:00:05 (its last line at 04.5,
# no "disconnected"), a new one on the same port numbering from 1 again.
RESTART = (session(0, 1) + [transaction(1, 1, 1), transaction(4.5, 1, 2)]
           + session(8, 1) + [transaction(8.5, 1, 3), transaction(9, 1, 4)])


class OutageTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # name, lines, outages as (start, end, reason), sessions, restarts, replacements
            ("collector restarted", RESTART, [(4.5, 8.001, COLLECTOR_RESTARTED)], 2, 1, 0),
            ("connection dropped", session(0, 1) + [event(3, 1, "disconnected", reason="closed")]
             + session(7, 2), [(3, 7.001, "connection 1 ended: closed")], 2, 0, 0),
            ("replaced by the gateway", session(0, 1) + [event(3, 1, "disconnected", reason="eof")]
             + session(4.2, 2), [], 2, 0, 1),
            ("new session before the old one ends", session(0, 1) + session(3, 2)
             + [event(4, 1, "disconnected", reason="eof")], [], 2, 0, 0),
            ("refused session is none", session(0, 1) + [event(2, 1, "disconnected", reason="closed")]
             + session(4, 2, answered="FAIL") + session(6, 3), [(2, 6.001, "connection 1 ended: closed")], 2, 0, 0),
            ("a connection without a session ending", session(0, 1) + [event(1, 2, "connected"),
             event(2, 2, "disconnected", reason="eof")], [], 1, 0, 0),
            ("restart before the first session", [event(0, 1, "connected"), event(1, 1, "connected")]
             + session(2, 2), [], 1, 1, 0),
        ]
        for name, lines, outages, sessions, restarts, replacements in cases:
            with self.subTest(name):
                tracker = track(lines)
                got = [(o.start, o.end, o.reason) for o in tracker.outages]
                self.assertEqual(len(got), len(outages))
                for (start, end, reason), (g_start, g_end, g_reason) in zip(outages, got):
                    self.assertAlmostEqual(g_start, epoch(start), places=3)
                    self.assertAlmostEqual(g_end, epoch(end), places=3)
                    self.assertEqual(g_reason, reason)
                self.assertEqual((tracker.sessions, tracker.restarts, len(tracker.replacements)),
                                 (sessions, restarts, replacements))
                self.assertEqual(len(tracker.gaps), len(outages) + replacements)

    def test_end_of_the_run_is_no_outage(self):
        tracker = track(session(0, 1) + [event(5, 1, "disconnected", reason="eof")])
        self.assertEqual(tracker.outages, [])
        self.assertAlmostEqual(tracker.down.start, epoch(5))
        self.assertIsNone(tracker.down.end)
        # A restarted collector that never confirms a session: still down.
        tracker = track(session(0, 1) + [event(5, 1, "connected")])
        self.assertEqual((tracker.outages, tracker.down.reason), ([], COLLECTOR_RESTARTED))

    def test_odd_connection_numbers_are_ignored(self):
        tracker = track(session(0, 1) + [
            {"time": at(1), "conn": [1], "event": "disconnected"},
            {"time": at(1), "conn": True, "event": "connected"},
            {"time": at(1), "conn": "1", "event": "connected"}])
        self.assertEqual((tracker.outages, tracker.restarts, tracker.down), ([], 0, None))


COUNTERS = ("2026/12/17 17:32:05 counters uptime_s=31 slaves_connected=0 commands_end_transaction=100 "
            "transactions_dropped_no_session=0 transactions_sent=97 transactions_dropped=1 "
            "transactions_abandoned=2 bytes_unsent_at_close=640 transactions_oversized=0 transactions_failed=0 "
            "transactions_spooled=40 transactions_replayed=40 transactions_spool_full=0 "
            "transactions_spool_corrupt=0 spool_memory_bytes=0 spool_disk_bytes=0")


def counters(**changes: int) -> dict[str, int]:
    c = parse_counters(COUNTERS)
    c.update(changes)
    return c


class LedgerTest(unittest.TestCase):
    def test_ledger_of_a_counters_line(self):
        book = ledger(counters())
        self.assertEqual((book.from_slaves, book.sent, book.lost, book.in_flight, book.unsent_bytes),
                         (100, 97, 3, 0, 640))
        self.assertEqual(book.losses, {"transactions_dropped": 1, "transactions_abandoned": 2})
        self.assertEqual((book.spooled, book.replayed, book.spool_bytes, book.drained), (40, 40, 0, True))

    def test_no_session_drops_were_never_read(self):
        book = ledger(counters(transactions_dropped_no_session=5, transactions_sent=92))
        self.assertEqual((book.from_slaves, book.lost, book.in_flight), (105, 8, 5))
        self.assertFalse(book.drained)

    def test_spool_holding_bytes_is_not_drained(self):
        self.assertFalse(ledger(counters(spool_memory_bytes=10)).drained)
        self.assertFalse(ledger(counters(spool_disk_bytes=10)).drained)

    def test_without_the_spool(self):
        c = {k: v for k, v in counters().items() if "spool" not in k}
        book = ledger(c)
        self.assertEqual((book.spooled, book.replayed, book.spool_bytes, book.drained), (None, None, None, True))

    def test_last_counters_line_of_a_log(self):
        with tempfile.TemporaryDirectory() as folder:
            log = pathlib.Path(folder, "gateway.log")
            log.write_text("2026/12/17 data server connected\n" + COUNTERS.replace("=100", "=7") + "\n"
                           + COUNTERS + "\n2026/12/17 got SIGTERM\n")
            self.assertEqual(last_counters(str(log))["commands_end_transaction"], 100)
            log.write_text("no counters here\n")
            self.assertIsNone(last_counters(str(log)))
            with self.assertRaises(OSError):
                last_counters(os.path.join(folder, "absent.log"))


class VerdictTest(unittest.TestCase):
    def test_cases(self):
        every = counters(transactions_sent=100, transactions_dropped=0, transactions_abandoned=0)
        cases = [
            # name, records, distinct, counters, ok, words in the text
            ("every one arrived", 100, 100, every, True, ["every transaction arrived", "sent 100", "none twice"]),
            ("one twice", 101, 100, every, False, ["1 arrived more than once"]),
            ("counted losses", 97, 97, counters(), False,
             ["3 did not arrive", "3 lost (1 dropped by a full stall queue, 2 abandoned with a connection)"]),
            ("lost with a connection", 95, 95, counters(), False,
             ["5 did not arrive", "2 were written to a connection and lost with it", "640 bytes"]),
            ("not drained", 90, 90, counters(transactions_sent=90, transactions_dropped=0,
                                             transactions_abandoned=0, spool_memory_bytes=4096), False,
             ["10 did not arrive", "still held 10 in its queues and 4,096 bytes in its spool"]),
            ("counted too early", 101, 101, every, False, ["1 more than the gateway had counted"]),
        ]
        for name, records, distinct, c, ok, words in cases:
            with self.subTest(name):
                result = verdict(records, distinct, ledger(c))
                self.assertEqual(result.ok, ok, result.text)
                for text in words:
                    self.assertIn(text, result.text)
                if ok:
                    self.assertNotIn("did not arrive", result.text)

    def test_without_the_gateway(self):
        self.assertIsNone(verdict(5, 5, None).ok)
        self.assertIn("5 distinct txids, none twice", verdict(5, 5, None).text)
        self.assertFalse(verdict(6, 5, None).ok)


class PageTest(unittest.TestCase):
    """A run whose collector restarted, with the gateway's log beside it."""

    def write(self, lines: list[dict], counters_line: str | None) -> tuple[report.Run, str]:
        with tempfile.TemporaryDirectory() as folder:
            source = pathlib.Path(folder, "collector.jsonl")
            source.write_text("".join(json.dumps(line) + "\n" for line in lines))
            target = os.path.join(folder, "report.html")
            argv = [str(source), "-o", target]
            if counters_line is not None:
                log = pathlib.Path(folder, "gateway.log")
                log.write_text(counters_line + "\n")
                argv += ["--gateway-log", str(log)]
            self.assertEqual(report.main(argv), 0)
            run = report.read_run(str(source))
            return run, pathlib.Path(target).read_text()

    def test_outage_and_delivery_shown(self):
        line = COUNTERS.replace("=100 ", "=4 ").replace("sent=97", "sent=4").replace("dropped=1", "dropped=0") \
            .replace("abandoned=2", "abandoned=0")
        # The gateway replaces its connection at the end (its last slave left).
        replaced = [event(9.5, 1, "disconnected", reason="eof")] + session(10.5, 2)
        run, page = self.write(RESTART + replaced, line)
        self.assertEqual(len(run.outages), 1)
        self.assertIn("1 outage, and the gateway replaced its connection 1 time", page)
        outages = re.search(r'<table id="outages">.*?</table>', page).group(0)
        self.assertEqual(outages.count("<tr>"), 3)
        self.assertIn("<td>10:00:04.5</td><td>10:00:08.0</td><td class=\"n\">3.5 s</td>"
                      f"<td>{COLLECTOR_RESTARTED}</td>", outages)
        self.assertIn("<td>10:00:09.5</td><td>10:00:10.5</td><td class=\"n\">1.0 s</td>"
                      "<td>the gateway closed connection 1</td>", outages)
        # One band, the outage's, on the one time chart with data here.
        self.assertEqual(page.count('<rect class="band-area"'), 1)
        delivery = re.search(r'<p id="delivery" class="ok">(.*?)</p>', page).group(1)
        self.assertIn("Every transaction arrived: the slaves sent 4", delivery)
        # The outage is shaded on the throughput chart, between its edges.
        svg = re.search(r'<svg id="chart-throughput".*?</svg>', page).group(0)
        band = re.search(r'<rect class="band-area" x="([\d.]+)" y="[\d.]+" width="([\d.]+)"', svg)
        self.assertIsNotNone(band)
        self.assertGreater(float(band.group(2)), 100)  # 3.5 s of a 9 s run on a 1038 px plot
        self.assertIn(">outage</text>", svg)
        self.assertIn('<div class="k">Delivered once</div><div class="v">yes</div>', page)

    def test_missing_transaction_shown(self):
        _, page = self.write(RESTART[:-1], COUNTERS.replace("=100 ", "=4 ").replace("sent=97", "sent=4")
                             .replace("dropped=1", "dropped=0").replace("abandoned=2", "abandoned=0"))
        delivery = re.search(r'<p id="delivery" class="not-ok">(.*?)</p>', page).group(1)
        self.assertIn("1 did not arrive", delivery)
        self.assertIn('<div class="k">Delivered once</div><div class="v">no</div>', page)

    def test_without_the_gateway_log(self):
        run, page = self.write(session(0, 1) + [transaction(1, 1, 7), transaction(2, 1, 8)], None)
        self.assertEqual(run.outages, [])
        self.assertNotIn('id="outages"', page)
        self.assertNotIn('class="band', page)
        self.assertIn("2 transaction records at the collector, 2 distinct txids, none twice", page)

    def test_fixture_repeats_one_txid(self):
        # Every transaction of fixtures/small.jsonl carries txid 1.
        run = report.read_run(str(pathlib.Path(__file__).resolve().parent / "fixtures" / "small.jsonl"))
        self.assertEqual((run.tx_with_id, len(run.txids)), (10, 1))
        self.assertIn("9 arrived more than once", run.delivery().text)


if __name__ == "__main__":
    unittest.main()
