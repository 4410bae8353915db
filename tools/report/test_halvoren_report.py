"""Tests of the report's computations and page on a small collector file.

fixtures/small.jsonl holds, at 10:00:00–10:00:02 (UTC+01:00): a connection,
three text records (SQL 101 and 202, service 404), two profiles with five SQL
executions and one entry of an unknown type, ten transactions (elapsed 1..10 ms,
three in the first second and seven in the third, one with an error code),
metrics, CPU shares and database connections once a second, one line of each
problem the collector flags, two lines that are not JSON objects and a last
line cut short.
"""
from __future__ import annotations

import html.parser
import os
import pathlib
import re
import tempfile
import unittest

import halvoren_report as report

HERE = pathlib.Path(__file__).resolve().parent
FIXTURE = HERE / "fixtures" / "small.jsonl"


class PercentileTest(unittest.TestCase):
    def test_nearest_rank(self):
        cases = [
            # values, p, expected
            ([7], 50, 7),
            ([7], 99, 7),
            ([1, 2], 50, 1),
            ([1, 2], 51, 2),
            (list(range(1, 11)), 50, 5),
            (list(range(1, 11)), 90, 9),
            (list(range(1, 11)), 91, 10),
            (list(range(1, 11)), 99, 10),
            (list(range(1, 101)), 99, 99),
            (list(range(1, 101)), 100, 100),
            ([3, 3, 3, 9], 75, 3),
            ([3, 3, 3, 9], 76, 9),
            (list(range(1, 11)), 0, 1),
        ]
        for values, p, expected in cases:
            with self.subTest(values=values[:4], p=p):
                self.assertEqual(report.percentile(values, p), expected)

    def test_empty_has_none(self):
        self.assertIsNone(report.percentile([], 50))


class FixtureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = report.read_run(str(FIXTURE))

    def test_lines_and_unreadable(self):
        self.assertEqual(self.data.lines, 44)
        self.assertEqual(self.data.unreadable, 3)
        for kind in ("not JSON", "not a JSON object", "truncated last line"):
            self.assertEqual(self.data.problems[kind], 1, kind)
        truncated = self.data.problem_examples["truncated last line"][0]
        self.assertEqual(truncated.line, 44)

    def test_record_and_line_counts(self):
        self.assertEqual(dict(self.data.records), {
            "text": 3, "profile": 2, "transaction": 10, "realtime_metric": 6,
            "cpu_time": 3, "db_connection": 3, "unknown": 1})
        others = self.data.others
        self.assertEqual(others["event disconnected"], 2)
        self.assertEqual(others["event keepalive"], 1)
        self.assertEqual(others["response"], 1)
        self.assertEqual(others["malformed frame"], 1)
        self.assertEqual(others["request 1/1"], 1)
        self.assertEqual(sum(others.values()), 13)

    def test_problems_flagged_by_the_collector(self):
        expected = {
            "collector error": "unknown command: bogus",
            "malformed frame": "envelope too short",
            "undecodable record": "kind 77: no layout",
            "undecodable value": "value cut short",
            "bytes after a value": "trailing ff",
            "unexpected envelope kind byte": "kind byte 7",
            "connection dropped": "frame too large",
            "profile entry of an unknown type": "type 99",
        }
        for kind, detail in expected.items():
            with self.subTest(kind=kind):
                self.assertEqual(self.data.problems[kind], 1)
                self.assertIn(detail, self.data.problem_examples[kind][0].detail)
        # An ordinary end of a connection ("eof") is not a problem.
        self.assertEqual(sum(self.data.problems.values()), len(expected) + 3)

    def test_elapsed_statistics(self):
        stats = self.data.elapsed_stats()
        self.assertEqual(stats, {"count": 10, "min": 1, "mean": 5.5, "p50": 5, "p90": 9, "p99": 10, "max": 10})
        self.assertEqual(self.data.tx_errors, 1)

    def test_transactions_per_second_keeps_empty_seconds(self):
        rates = self.data.tx_per_second()
        self.assertEqual([r for _, r in rates], [3, 0, 7])
        self.assertEqual([t - rates[0][0] for t, _ in rates], [0, 1, 2])

    def test_metrics_over_time(self):
        cpu = self.data.metric("metric 401")
        self.assertEqual([v for _, v in cpu], [1.5, 2.5, 3.5])
        self.assertEqual([v for _, v in self.data.metric("metric 424")], [40.5, 41.5, 42.5])
        self.assertEqual([v for _, v in self.data.metric("metric 601")], [0, 2, 4])
        self.assertEqual([v for _, v in self.data.metric("db active")], [0, 1, 2])
        self.assertAlmostEqual(self.data.metric("cpu user")[0][1], 20.0)

    def test_top_sql_orders(self):
        by_time = self.data.top_sql_by_time()
        self.assertEqual([(s.query_hash, s.count, s.total_ms) for s in by_time],
                         [(404, 1, 100), (202, 1, 50), (101, 3, 19)])
        # Equal counts are ordered by total time.
        self.assertEqual([s.query_hash for s in self.data.top_sql_by_count()], [101, 404, 202])
        self.assertEqual([s.query_hash for s in self.data.top_sql_by_time(limit=2)], [404, 202])

    def test_bound_parameter_counts(self):
        sql = self.data.sql
        self.assertEqual((sql[101].min_bound, sql[101].max_bound, sql[101].bound_label), (1, 3, "1–3"))
        self.assertEqual(sql[202].bound_label, "2")
        self.assertEqual(sql[404].bound_label, "0")
        self.assertEqual(sql[101].inline_total, 3)
        self.assertEqual(sql[101].max_ms, 10)

    def test_text_lookup_by_hash_takes_sql_texts_only(self):
        self.assertEqual(self.data.sql_text(101), "select * from orders where id = ?")
        self.assertTrue(self.data.sql_text(202).startswith("update stock"))
        # 404 is registered, but as a service name: no SQL text for it.
        self.assertIsNone(self.data.sql_text(404))
        self.assertIsNone(self.data.sql_text(999))

    def test_collector_statement_is_the_fallback(self):
        # Without a text record, the statement the collector attached is used.
        run = report.Run()
        run.read_lines([(1, '{"time":"2026-12-16T10:00:00.000Z","value":{"record":"profile","txid":1,"entries":['
                            '{"type":48,"name":"sql_execute","data":{"elapsed_time":3,"query_hash":7,'
                            '"bound_params":[]},"sql":"select 7"}]}}', True)])
        self.assertEqual(run.sql_text(7), "select 7")


class RobustnessTest(unittest.TestCase):
    def render_lines(self, lines: list[str]) -> tuple[report.Run, str]:
        run = report.Run()
        run.read_lines((i + 1, text, True) for i, text in enumerate(lines))
        return run, report.render(run, "test.jsonl")

    def test_odd_field_types_are_skipped_or_counted(self):
        cases = [
            '{"time":5,"value":{"record":"transaction","elapsed":"slow"}}',
            '{"time":"yesterday","value":{"record":"transaction","elapsed":12}}',
            '{"value":{"record":"profile","entries":{"a":1}}}',
            '{"value":{"record":"profile","entries":[1,null,{"name":"sql_execute","data":[]},'
            '{"name":"sql_execute","data":{"query_hash":"x"}},'
            '{"name":"sql_execute","data":{"query_hash":5,"elapsed_time":true,"bound_params":"no"}}]}}',
            '{"time":"2026-12-16T10:00:00Z","value":{"record":"realtime_metric","metrics":[1,2]}}',
            '{"time":"2026-12-16T10:00:00Z","value":{"record":"realtime_metric","metrics":{"401":{"Float":"x"},'
            '"402":{"Float":1e999},"424":null}}}',
            '{"time":"2026-12-16T10:00:00Z","value":{"record":"cpu_time","user":"a"}}',
            '{"time":"2026-12-16T10:00:00Z","value":{"record":"text","type":2,"hash":"1","text":5}}',
            '{"time":"2026-12-16T10:00:00Z","value":{"record":7}}',
            '{"event":["x"]}',
            '{"time":"2026-12-16T10:00:00Z","event":"disconnected"}',
            '{"kind":"malformed"}',
            '{}',
        ]
        for line in cases:
            with self.subTest(line=line):
                run, page = self.render_lines([line])
                self.assertEqual(run.lines, 1)
                self.assertIn("</html>", page)

    def test_every_cut_of_the_fixture_renders(self):
        # A file cut at any byte (a writer stopped half-way) gives a page.
        data = FIXTURE.read_bytes()
        for cut in range(0, len(data), 97):
            with self.subTest(cut=cut):
                run = report.Run()
                run.read_lines(report.numbered_lines(data[:cut]))
                self.assertLessEqual(run.unreadable, 3)
                self.assertIn("</html>", report.render(run, "cut.jsonl"))

    def test_invalid_utf8_is_read(self):
        run = report.Run()
        run.read_lines(report.numbered_lines(
            b'{"time":"2026-12-16T10:00:00Z","value":{"record":"text","type":2,"hash":1,"text":"a\xff"}}\n\xfe\xfd\n'))
        self.assertEqual(run.records["text"], 1)
        self.assertEqual(run.unreadable, 1)

    def test_deeply_nested_line_is_unreadable(self):
        run = report.Run()
        run.read_lines([(1, "[" * 100000 + "]" * 100000, True), (2, '{"event":"keepalive"}', True)])
        self.assertEqual((run.lines, run.unreadable, run.others["event keepalive"]), (2, 1, 1))

    def test_blank_lines_are_not_lines(self):
        run = report.Run()
        run.read_lines(report.numbered_lines(b'\n  \n{"event":"keepalive"}\n\n'))
        self.assertEqual((run.lines, run.unreadable), (1, 0))


class ChartTest(unittest.TestCase):
    def test_value_ticks_are_round_and_cover_the_top(self):
        cases = [(7, 8, 2), (0.25, 0.25, 0.05), (3000, 3000, 1000), (42.5, 50, 10), (0, 1, 0.2), (1, 1, 0.2)]
        for top, maximum, step in cases:
            with self.subTest(top=top):
                got_max, ticks = report.value_ticks(top)
                self.assertAlmostEqual(got_max, maximum)
                self.assertAlmostEqual(ticks[1] - ticks[0], step)
                self.assertEqual(ticks[0], 0)
                self.assertAlmostEqual(ticks[-1], maximum)

    def test_time_ticks_fall_on_round_seconds(self):
        ticks = report.time_ticks(100.3, 160.2, 8)
        self.assertEqual(ticks, [110, 120, 130, 140, 150, 160])

    def test_histogram_counts_every_value(self):
        values = [1, 2, 2, 3, 50] + [5] * 200
        bins, overflow = report.histogram(values)
        self.assertEqual(sum(c for _, _, c in bins) + overflow, len(values))
        # 50 is far above the 99th percentile (5): it lands in the overflow.
        self.assertEqual(overflow, 1)
        for low, high, count in bins:
            self.assertEqual(count, sum(1 for v in values if low <= v < high))

    def test_reduce_points_keeps_the_mean(self):
        points = [(float(t), float(t % 10)) for t in range(5000)]
        reduced = report.reduce_points(points, 1200)
        self.assertLessEqual(len(reduced), 1200)
        self.assertAlmostEqual(sum(v for _, v in reduced) / len(reduced), 4.5, places=1)


class PageTest(unittest.TestCase):
    """The page: parsed back, its charts, tables and texts."""

    @classmethod
    def setUpClass(cls):
        cls.page = report.render(report.read_run(str(FIXTURE)), "small.jsonl")

    def test_page_is_self_contained(self):
        self.assertNotRegex(self.page, r'(?i)<script|<link|@import|url\(|src=|https?://(?!www\.w3\.org)')

    def test_page_parses_and_balances(self):
        checker = TagChecker()
        checker.feed(self.page)
        checker.close()
        self.assertEqual(checker.stack, [])
        ids = checker.ids
        for chart in ("chart-throughput", "chart-elapsed", "chart-slave-cpu", "chart-slave-mem",
                      "chart-host-load", "chart-host-mem", "chart-host-cpu", "chart-db"):
            self.assertIn(chart, ids)
        self.assertEqual(len(ids), len(set(ids)), "ids repeat")

    def test_texts_are_escaped(self):
        self.assertIn("where item = ? and &lt;b&gt;x&lt;/b&gt; &amp; y", self.page)
        self.assertNotIn("<b>x</b>", self.page)

    def test_figures_shown(self):
        for text in ("p50 5 ms", "p90 9 ms", "p99 10 ms", "(no text registered for hash 404)",
                     "1–3", "truncated last line", "UTC+01:00", "10:00:02"):
            self.assertIn(text, self.page)
        sql_by_time = self.page[self.page.index('id="sql-by-time"'):self.page.index('id="sql-by-count"')]
        order = [sql_by_time.index(t) for t in ("hash 404", "update stock", "select * from orders")]
        self.assertEqual(order, sorted(order))

    def test_charts_have_paths(self):
        for chart_id in ("chart-throughput", "chart-slave-cpu", "chart-host-mem"):
            svg = re.search(rf'<svg id="{chart_id}".*?</svg>', self.page).group(0)
            paths = re.findall(r'<path class="series[^"]*" d="([^"]+)"', svg)
            self.assertTrue(paths, chart_id)
            self.assertTrue(all(p.startswith("M") and "L" in p for p in paths), chart_id)

    def test_empty_file_says_so(self):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "collector.jsonl")
            pathlib.Path(source).write_bytes(b"")
            target = os.path.join(folder, "report.html")
            self.assertEqual(report.main([source, "-o", target]), 0)
            page = pathlib.Path(target).read_text()
        self.assertIn('id="empty-run"', page)
        self.assertIn("The collector file is empty", page)
        self.assertNotIn("<svg", page)

    def test_no_transactions_gives_placeholders(self):
        run = report.Run()
        run.read_lines([(1, '{"time":"2026-12-16T10:00:00Z","conn":1,"event":"keepalive"}', True)])
        page = report.render(run, "x.jsonl")
        self.assertIn("no transactions in this run", page)
        self.assertIn('class="chart empty"', page)
        self.assertIn('id="no-problems"', page)

    def test_long_run_draws_a_line_over_an_area(self):
        # Ten minutes of transactions, one every second or two: too many
        # steps to draw each, so a line through the buckets over an area.
        lines = [(i + 1, '{"time":"2026-12-16T10:%02d:%02d.500Z","value":{"record":"transaction","elapsed":%d}}'
                  % (i * 3 // 2 // 60, i * 3 // 2 % 60, i), True) for i in range(400)]
        run = report.Run()
        run.read_lines(lines)
        self.assertEqual(len(run.tx_per_second()), 599)
        svg = re.search(r'<svg id="chart-throughput".*?</svg>', report.render(run, "x.jsonl")).group(0)
        self.assertIn('<path class="area"', svg)
        line = re.search(r'<path class="series line" d="([^"]+)"', svg).group(1)
        self.assertEqual(line.count("L"), 598)
        self.assertIn("transactions/s: last 1.0, peak 1.0", svg)

    def test_missing_file_is_an_error_exit(self):
        with tempfile.TemporaryDirectory() as folder:
            self.assertEqual(report.main([os.path.join(folder, "absent.jsonl"), "-o",
                                          os.path.join(folder, "r.html")]), 1)


class TagChecker(html.parser.HTMLParser):
    """Checks that every opened element is closed in order."""

    VOID = {"meta", "br", "img", "input", "link", "hr", "wbr"}
    SELF_CLOSING_SVG = {"rect", "line", "circle", "path"}

    def __init__(self) -> None:
        super().__init__()
        self.stack: list[str] = []
        self.ids: list[str] = []

    def handle_starttag(self, tag, attrs):
        self.ids += [v for k, v in attrs if k == "id"]
        if tag not in self.VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.ids += [v for k, v in attrs if k == "id"]

    def handle_endtag(self, tag):
        if tag in self.VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            raise AssertionError(f"</{tag}> closes <{self.stack[-1] if self.stack else None}>")
        self.stack.pop()


if __name__ == "__main__":
    unittest.main()
