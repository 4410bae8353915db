#!/usr/bin/env python3
"""Renders a local HTML page in headless Chromium and reports what drew.

Talks to the browser over the DevTools protocol on a pipe
(--remote-debugging-pipe: commands on the browser's fd 3, replies and events
on its fd 4, each message JSON followed by a NUL byte), so it needs no
WebSocket client and no network port. Standard library only.

    python3 browser.py PAGE.html --screenshot OUT.png [--width 1200] [--max-height 0]

prints the page facts (charts, their drawn elements, console errors, network
requests) as JSON.
"""
from __future__ import annotations

import argparse
import base64
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

CANDIDATES = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")

# Flags for a headless browser that may run as root, with no GPU and no
# traffic of its own.
FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--disable-extensions", "--disable-default-apps",
    "--no-default-browser-check", "--mute-audio", "--hide-scrollbars",
    "--remote-debugging-pipe",
]

# What the page is asked once loaded: every chart, its box on the page and
# each of its drawn elements (class "series") with its box, path length and
# paint colour.
FACTS_SCRIPT = r"""
(() => {
  const charts = [...document.querySelectorAll('svg.chart')].map(svg => {
    const box = svg.getBoundingClientRect();
    const frame = svg.querySelector('rect.plot');
    const plot = frame ? frame.getBoundingClientRect() : null;
    const series = [...svg.querySelectorAll('.series')].map(el => {
      const b = el.getBBox();
      const style = getComputedStyle(el);
      const stroke = style.stroke, fill = style.fill;
      const paint = (stroke && stroke !== 'none') ? stroke : fill;
      return {tag: el.tagName, d: (el.getAttribute('d') || '').length,
              width: b.width, height: b.height, paint: paint,
              opacity: parseFloat(style.strokeOpacity || '1')};
    });
    return {id: svg.id, empty: svg.classList.contains('empty'),
            x: box.left + window.scrollX, y: box.top + window.scrollY,
            width: box.width, height: box.height, series: series,
            plot: plot && {x: plot.left + window.scrollX, y: plot.top + window.scrollY,
                           width: plot.width, height: plot.height}};
  });
  return JSON.stringify({
    title: document.title,
    height: Math.ceil(document.documentElement.scrollHeight),
    width: Math.ceil(document.documentElement.scrollWidth),
    charts: charts,
    scripts: document.scripts.length,
    text: document.body ? document.body.innerText.slice(0, 20000) : ''
  });
})()
"""


class BrowserError(RuntimeError):
    pass


def find_browser() -> str | None:
    """The browser to use: $HALVOREN_CHROMIUM, else the first one on PATH."""
    configured = os.environ.get("HALVOREN_CHROMIUM")
    if configured:
        return configured if os.access(configured, os.X_OK) else None
    for name in CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    """One headless browser process and its DevTools pipe. Every wait is
    bounded by `timeout` seconds."""

    def __init__(self, executable: str, timeout: float = 60.0) -> None:
        self.timeout = timeout
        self.profile = tempfile.mkdtemp(prefix="halvoren-report-chromium-")
        self.log_path = os.path.join(self.profile, "stderr.log")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def wire_pipes() -> None:  # in the child, before exec
            high_r, high_w = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [executable, *FLAGS, f"--user-data-dir={self.profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            preexec_fn=wire_pipes, close_fds=False, start_new_session=True)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.next_id = 0
        self.buffer = b""
        self.events: list[dict] = []

    def close(self) -> None:
        if self.process.poll() is None:
            try:
                self.call("Browser.close", timeout=10)
            except (BrowserError, OSError):
                pass
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=15)
        for fd in (self.to_browser, self.from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self) -> "Browser":
        return self

    def __exit__(self, *_exc) -> None:
        self.close()

    def stderr_tail(self) -> str:
        try:
            return pathlib.Path(self.log_path).read_text(errors="replace")[-3000:]
        except OSError:
            return ""

    # -- protocol

    def send(self, method: str, params: dict | None = None, session: str | None = None) -> int:
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            written = os.write(self.to_browser, data)
            data = data[written:]
        return self.next_id

    def receive(self, deadline: float) -> dict:
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no answer from the browser in time")
            ready, _, _ = select.select([self.from_browser], [], [], min(left, 1.0))
            if not ready:
                if self.process.poll() is not None:
                    raise BrowserError(f"browser exited ({self.process.returncode}):\n{self.stderr_tail()}")
                continue
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise BrowserError(f"browser closed its pipe:\n{self.stderr_tail()}")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method: str, params: dict | None = None, session: str | None = None,
             timeout: float | None = None) -> dict:
        ident = self.send(method, params, session)
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            message = self.receive(deadline)
            if message.get("id") == ident:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def wait_event(self, method: str, session: str | None, timeout: float | None = None) -> dict:
        for event in self.events:
            if event["method"] == method and event.get("sessionId") == session:
                self.events.remove(event)
                return event
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            message = self.receive(deadline)
            if message.get("method") == method and message.get("sessionId") == session:
                return message
            if "method" in message:
                self.events.append(message)


def render_page(page: str, executable: str, width: int = 1200, timeout: float = 90.0,
                screenshot: str | None = None, max_height: int = 0,
                chart_images: bool = True) -> dict:
    """Loads `page` (a local file), then returns its facts: the charts and
    their drawn elements, the console errors and exceptions, the requests it
    made to anything but local files, and (with `chart_images`) for each chart
    a count of pixels in the paint colours of its series, taken from a
    screenshot of the chart. Writes a screenshot of the page to `screenshot`
    (cut at `max_height` pixels when that is not 0)."""
    url = pathlib.Path(page).resolve().as_uri()
    with Browser(executable, timeout) as browser:
        target = next((t for t in browser.call("Target.getTargets")["targetInfos"] if t["type"] == "page"), None)
        target_id = target["targetId"] if target else browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target_id, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            browser.call(f"{domain}.enable", session=session)
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": width, "height": 900, "deviceScaleFactor": 1, "mobile": False}, session)
        navigation = browser.call("Page.navigate", {"url": url}, session)
        if navigation.get("errorText"):
            raise BrowserError(f"cannot open {url}: {navigation['errorText']}")
        browser.wait_event("Page.loadEventFired", session)
        result = browser.call("Runtime.evaluate", {"expression": FACTS_SCRIPT, "returnByValue": True}, session)
        if "exceptionDetails" in result:
            raise BrowserError(f"page query failed: {result['exceptionDetails']}")
        facts = json.loads(result["result"]["value"])
        if chart_images:
            for chart in facts["charts"]:
                # The plot area, a little wider for lines on its edges; the
                # legend's colour swatches stay outside.
                colours = {parse_rgb(s["paint"]) for s in chart["series"]} - {None}
                area = chart["plot"] or chart
                clip = {"x": area["x"] - 3, "y": area["y"] - 3, "width": area["width"] + 6,
                        "height": area["height"] + 6, "scale": 1}
                if not colours or clip["width"] < 1 or clip["height"] < 1:
                    chart["painted"] = {}
                    continue
                shot = browser.call("Page.captureScreenshot",
                                    {"format": "png", "clip": clip, "captureBeyondViewport": True}, session)
                pixels = decode_png(base64.b64decode(shot["data"]))
                chart["painted"] = {"#%02x%02x%02x" % c: count_near(pixels, c) for c in colours}
        if screenshot:
            height = facts["height"] if not max_height else min(facts["height"], max_height)
            shot = browser.call("Page.captureScreenshot",
                                {"format": "png", "captureBeyondViewport": True,
                                 "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}}, session)
            pathlib.Path(screenshot).write_bytes(base64.b64decode(shot["data"]))
        facts["console_errors"] = console_errors(browser.events)
        facts["external_requests"] = [
            e["params"]["request"]["url"] for e in browser.events
            if e["method"] == "Network.requestWillBeSent"
            and not e["params"]["request"]["url"].startswith(("file:", "data:", "about:"))]
        return facts


def console_errors(events: list[dict]) -> list[str]:
    errors = []
    for event in events:
        method, params = event["method"], event.get("params", {})
        if method == "Runtime.exceptionThrown":
            errors.append(json.dumps(params.get("exceptionDetails", {}))[:500])
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            errors.append(" ".join(str(a.get("value", a.get("description", ""))) for a in params.get("args", [])))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            entry = params["entry"]
            errors.append(f"{entry.get('source')}: {entry.get('text')} {entry.get('url', '')}".strip())
    return errors


def parse_rgb(css: str) -> tuple[int, int, int] | None:
    """rgb(1, 2, 3) or rgba(...) as a triple; None for anything else."""
    if not css or not css.startswith("rgb"):
        return None
    inside = css[css.index("(") + 1:css.rindex(")")]
    parts = [p.strip() for p in inside.replace("/", ",").split(",")]
    try:
        return int(float(parts[0])), int(float(parts[1])), int(float(parts[2]))
    except (ValueError, IndexError):
        return None


def count_near(image: tuple[int, int, int, bytes], colour: tuple[int, int, int], tolerance: int = 24) -> int:
    """Pixels within `tolerance` of `colour` in each channel."""
    width, height, channels, data = image
    r0, g0, b0 = colour
    count = 0
    for i in range(0, width * height * channels, channels):
        if abs(data[i] - r0) <= tolerance and abs(data[i + 1] - g0) <= tolerance and abs(data[i + 2] - b0) <= tolerance:
            count += 1
    return count


def decode_png(data: bytes) -> tuple[int, int, int, bytes]:
    """A non-interlaced 8-bit RGB or RGBA PNG as (width, height, channels,
    pixel bytes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    position, idat = 8, []
    width = height = channels = 0
    while position < len(data):
        length = int.from_bytes(data[position:position + 4], "big")
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            width, height = int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big")
            depth, colour_type, interlace = body[8], body[9], body[12]
            if depth != 8 or colour_type not in (2, 6) or interlace:
                raise ValueError(f"unsupported PNG: depth {depth}, colour type {colour_type}, interlace {interlace}")
            channels = 3 if colour_type == 2 else 4
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    out = bytearray(stride * height)
    previous = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 0xFF
        elif kind == 2:
            line = bytearray((a + b) & 0xFF for a, b in zip(line, previous))
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + predictor) & 0xFF
        elif kind != 0:
            raise ValueError(f"bad PNG filter {kind}")
        out[row * stride:(row + 1) * stride] = line
        previous = line
    return width, height, channels, bytes(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("page")
    parser.add_argument("--screenshot")
    parser.add_argument("--width", type=int, default=1200)
    parser.add_argument("--max-height", type=int, default=0)
    parser.add_argument("--no-chart-images", action="store_true")
    args = parser.parse_args()
    executable = find_browser()
    if not executable:
        print("no Chromium found (install the Debian package chromium)", file=sys.stderr)
        return 2
    facts = render_page(args.page, executable, args.width, screenshot=args.screenshot,
                        max_height=args.max_height, chart_images=not args.no_chart_images)
    facts.pop("text", None)
    print(json.dumps(facts, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
