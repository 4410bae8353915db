"""The report in a real browser: headless Chromium loads the page written from
fixtures/small.jsonl, and the test checks that every chart drew (its elements
have a size and their colours are on the screenshot), that the page logged no
error and asked the network for nothing. A control page with hidden series, a
console error and an outside request shows that these checks do catch faults.

Run as a script: exits 77 (skipped) when no Chromium is installed, after
saying so; otherwise runs the tests. Screenshots go to $HALVOREN_REPORT_OUT
(default: a temporary folder).
"""
from __future__ import annotations

import os
import pathlib
import sys
import tempfile
import unittest

import browser
import halvoren_report as report

HERE = pathlib.Path(__file__).resolve().parent
FIXTURE = HERE / "fixtures" / "small.jsonl"
SKIPPED = 77

CHARTS = ("chart-throughput", "chart-elapsed", "chart-slave-cpu", "chart-slave-mem",
          "chart-host-load", "chart-host-mem", "chart-host-cpu", "chart-db")
# Pixels of a series' colour that a drawn chart shows at the least: a line
# two pixels wide across a small chart has hundreds.
MIN_PAINTED = 40


class BrowserTest(unittest.TestCase):
    executable: str
    out: pathlib.Path

    @classmethod
    def setUpClass(cls):
        cls.executable = browser.find_browser()
        folder = os.environ.get("HALVOREN_REPORT_OUT")
        if folder:
            cls.out = pathlib.Path(folder)
            cls.out.mkdir(parents=True, exist_ok=True)
        else:
            cls.temporary = tempfile.TemporaryDirectory()
            cls.out = pathlib.Path(cls.temporary.name)

    def write_page(self, name: str, source: pathlib.Path) -> pathlib.Path:
        page = self.out / name
        report.write_report(str(source), str(page))
        return page

    def test_fixture_page_draws_every_chart(self):
        page = self.write_page("report-fixture.html", FIXTURE)
        screenshot = self.out / "report-fixture.png"
        facts = browser.render_page(str(page), self.executable, screenshot=str(screenshot))

        self.assertEqual(facts["console_errors"], [])
        self.assertEqual(facts["external_requests"], [])
        self.assertEqual(facts["scripts"], 0)
        self.assertEqual(facts["title"], "Halvoren agent run")
        self.assertIn("select * from orders where id = ?", facts["text"])
        self.assertIn("truncated last line", facts["text"])
        # No horizontal scrolling at the width the page is made for.
        self.assertLessEqual(facts["width"], 1200)

        charts = {c["id"]: c for c in facts["charts"]}
        self.assertEqual(sorted(charts), sorted(CHARTS))
        for chart_id, chart in charts.items():
            with self.subTest(chart=chart_id):
                self.assertFalse(chart["empty"])
                self.assertGreater(chart["width"], 300)
                self.assertGreater(chart["height"], 150)
                self.assertTrue(chart["series"])
                for series in chart["series"]:
                    if series["tag"] == "path":
                        self.assertGreater(series["d"], 0)
                    # A flat line has no height, a bar no zero width: one of
                    # the two is always there.
                    self.assertGreater(max(series["width"], series["height"]), 0)
                self.assertTrue(chart["painted"])
                for colour, pixels in chart["painted"].items():
                    self.assertGreaterEqual(pixels, MIN_PAINTED, f"{colour} barely on screen")

        width, height, _, _ = browser.decode_png(screenshot.read_bytes())
        self.assertEqual((width, height), (1200, facts["height"]))

    def test_empty_file_page(self):
        source = self.out / "empty.jsonl"
        source.write_bytes(b"")
        page = self.write_page("report-empty.html", source)
        facts = browser.render_page(str(page), self.executable, screenshot=str(self.out / "report-empty.png"))
        self.assertEqual(facts["console_errors"], [])
        self.assertEqual(facts["charts"], [])
        self.assertIn("The collector file is empty", facts["text"])

    def test_checks_catch_a_broken_page(self):
        page = self.write_page("report-control.html", FIXTURE)
        broken = page.read_text().replace(
            "</style>", "svg .series { visibility:hidden; }</style>").replace(
            "</main>", '</main><script>console.error("control error")</script>'
                       '<img src="http://127.0.0.1:9/pixel.png" alt="">')
        page.write_text(broken)
        facts = browser.render_page(str(page), self.executable)
        self.assertTrue(any("control error" in e for e in facts["console_errors"]), facts["console_errors"])
        self.assertEqual(facts["external_requests"], ["http://127.0.0.1:9/pixel.png"])
        for chart in facts["charts"]:
            with self.subTest(chart=chart["id"]):
                self.assertTrue(chart["painted"])
                self.assertTrue(all(p < MIN_PAINTED for p in chart["painted"].values()), chart["painted"])


class PngTest(unittest.TestCase):
    def test_decodes_every_filter(self):
        # Rows filtered with None, Sub, Up, Average and Paeth decode to the
        # same known pixels.
        import struct
        import zlib

        width, height = 3, 5
        pixels = [[(10 * x + y, 200 - x, (x * y * 37) % 256) for x in range(width)] for y in range(height)]
        raw_rows = [bytes(c for p in row for c in p) for row in pixels]
        previous = bytes(width * 3)
        data = b""
        for kind, row in enumerate(raw_rows):
            data += bytes([kind]) + filter_row(kind, row, previous, 3)
            previous = row

        def chunk(tag: bytes, body: bytes) -> bytes:
            return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body))

        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(data)) + chunk(b"IEND", b""))
        self.assertEqual(browser.decode_png(png), (width, height, 3, b"".join(raw_rows)))


def filter_row(kind: int, row: bytes, previous: bytes, bpp: int) -> bytes:
    out = bytearray()
    for i, value in enumerate(row):
        a = row[i - bpp] if i >= bpp else 0
        b = previous[i]
        c = previous[i - bpp] if i >= bpp else 0
        if kind == 0:
            predictor = 0
        elif kind == 1:
            predictor = a
        elif kind == 2:
            predictor = b
        elif kind == 3:
            predictor = (a + b) >> 1
        else:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
        out.append((value - predictor) & 0xFF)
    return bytes(out)


if __name__ == "__main__":
    if browser.find_browser() is None:
        print("SKIPPED: no Chromium found (tried $HALVOREN_CHROMIUM, then chromium, chromium-browser, "
              "google-chrome on PATH); scripts/install-deps.sh installs the Debian package chromium",
              flush=True)
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
