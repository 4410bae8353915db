"""The page's charts as inline SVG: time series, the elapsed-time histogram,
their axes and ticks."""
from __future__ import annotations

import dataclasses
import datetime
import html
import math

from .run import MAX_POINTS, percentile

# Beyond this many buckets, counts per bucket are drawn as a line over an area.
DENSE = 240

# One colour per figure, used for it everywhere on the page.
COLOURS = {
    "tx": "#2563eb",
    "arrival": "#ea580c",
    "hist": "#0891b2",
    "p50": "#16a34a",
    "p90": "#d97706",
    "p99": "#dc2626",
    "proc_cpu": "#7c3aed",
    "proc_mem": "#0d9488",
    "load": "#be185d",
    "host_mem": "#4f46e5",
    "cpu_user": "#2563eb",
    "cpu_system": "#dc2626",
    "cpu_iowait": "#d97706",
    "db_total": "#0369a1",
    "db_active": "#16a34a",
    "outage": "#64748b",
}

FONT = "system-ui, -apple-system, 'Segoe UI', Roboto, 'DejaVu Sans', sans-serif"


@dataclasses.dataclass
class Band:
    """A stretch of time marked across a chart (an outage)."""

    start: float
    end: float
    label: str  # shown above the chart
    title: str  # the tooltip


@dataclasses.dataclass
class Series:
    name: str
    colour: str
    points: list[tuple[float, float]]
    style: str = "line"  # "line" or "steps" (a filled step area, for counts per bucket)


def nice_step(raw: float) -> float:
    """A round step (1, 2, 2.5 or 5 times a power of ten) at least `raw`."""
    if raw <= 0:
        return 1.0
    power = 10 ** math.floor(math.log10(raw))
    for factor in (1, 2, 2.5, 5, 10):
        if factor * power >= raw - 1e-12:
            return factor * power
    return 10 * power


def value_ticks(top: float, count: int = 5) -> tuple[float, list[float]]:
    """Axis maximum and tick values from 0 for values up to `top`."""
    if top <= 0:
        top = 1.0  # all zero: an axis up to 1, with the line on its floor
    step = nice_step(top / count)
    maximum = step * math.ceil(top / step - 1e-9) if top > 0 else step
    if maximum <= 0:
        maximum = step
    ticks = [i * step for i in range(int(round(maximum / step)) + 1)]
    return maximum, ticks


def format_value(value: float, step: float | None = None) -> str:
    if step is not None and step < 1:
        decimals = min(3, max(1, -math.floor(math.log10(step) + 1e-9)))
        return f"{value:.{decimals}f}"
    if abs(value) >= 10000:
        return f"{value:,.0f}"
    if value == int(value):
        return f"{int(value)}"
    return f"{value:.1f}"


TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400]


def time_ticks(start: float, end: float, count: int) -> list[float]:
    span = max(end - start, 1.0)
    step = next((s for s in TIME_STEPS if span / s <= count), TIME_STEPS[-1])
    first = math.ceil(start / step) * step
    ticks = []
    t = first
    while t <= end + 1e-9 and len(ticks) < 100:
        ticks.append(t)
        t += step
    return ticks


class Clock:
    """Formats epoch seconds as wall-clock times in the collector's time zone."""

    def __init__(self, zone: datetime.tzinfo | None) -> None:
        self.zone = zone or datetime.timezone.utc

    def label(self, t: float) -> str:
        return datetime.datetime.fromtimestamp(t, self.zone).strftime("%H:%M:%S")

    def precise(self, t: float) -> str:
        """The time to a tenth of a second, e.g. 10:00:02.9."""
        return datetime.datetime.fromtimestamp(t, self.zone).strftime("%H:%M:%S.%f")[:-5]

    def zone_name(self) -> str:
        offset = datetime.datetime.now(self.zone).utcoffset() or datetime.timedelta(0)
        minutes = int(offset.total_seconds() // 60)
        sign = "+" if minutes >= 0 else "−"
        return f"UTC{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def svg_text(x: float, y: float, text: str, anchor: str = "middle", cls: str = "tick", extra: str = "") -> str:
    return (f'<text x="{x:.1f}" y="{y:.1f}" text-anchor="{anchor}" class="{cls}"{extra}>'
            f"{html.escape(text)}</text>")


def empty_chart(chart_id: str, title: str, message: str, width: int, height: int) -> str:
    return (f'<figure class="chart-box"><figcaption>{html.escape(title)}</figcaption>'
            f'<svg id="{chart_id}" class="chart empty" viewBox="0 0 {width} {height}" role="img" '
            f'aria-label="{html.escape(title)}: {html.escape(message)}">'
            f'<rect x="0.5" y="0.5" width="{width - 1}" height="{height - 1}" rx="6" class="placeholder"/>'
            f'{svg_text(width / 2, height / 2, message, cls="nodata")}</svg></figure>')


def time_chart(chart_id: str, title: str, unit: str, series: list[Series], clock: Clock,
               span: tuple[float, float] | None, width: int = 1120, height: int = 280,
               note: str = "", bands: list[Band] | None = None) -> str:
    """A chart of figures over time: x is wall-clock time, y starts at 0;
    `bands` are shaded across the plot, behind the series."""
    drawn = [s for s in series if s.points]
    if not drawn or span is None:
        return empty_chart(chart_id, title, "no data in this run", width, height)
    left, right, top, bottom = 64, 18, 50, 46
    plot_w, plot_h = width - left - right, height - top - bottom
    start, end = span
    for s in drawn:
        start = min(start, s.points[0][0])
        end = max(end, s.points[-1][0] + (1 if s.style == "steps" else 0))
    if end - start < 1:
        end = start + 1
    peak = max(v for s in drawn for _, v in s.points)
    maximum, ticks = value_ticks(peak)
    step = ticks[1] - ticks[0] if len(ticks) > 1 else maximum

    def x(t: float) -> float:
        return left + (t - start) / (end - start) * plot_w

    def y(v: float) -> float:
        return top + plot_h - v / maximum * plot_h

    out = [f'<figure class="chart-box"><figcaption>{html.escape(title)}'
           + (f' <span class="note">{html.escape(note)}</span>' if note else "")
           + f'</figcaption><svg id="{chart_id}" class="chart" viewBox="0 0 {width} {height}" '
           f'role="img" aria-label="{html.escape(title)}">']
    out.append(plot_area(left, top, plot_w, plot_h))
    # Grid and value axis.
    for v in ticks:
        out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(v):.1f}" y2="{y(v):.1f}" class="grid"/>')
        out.append(svg_text(left - 8, y(v) + 4, format_value(v, step), anchor="end"))
    out.append(svg_text(8, top - 12, unit, anchor="start", cls="axis-title"))
    # Time axis.
    count = max(5, plot_w // 100)
    for t in time_ticks(start, end, count):
        out.append(f'<line x1="{x(t):.1f}" x2="{x(t):.1f}" y1="{top + plot_h}" y2="{top + plot_h + 5}" class="axis"/>')
        out.append(svg_text(x(t), top + plot_h + 18, clock.label(t), anchor=tick_anchor(x(t), left + plot_w)))
    out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{top + plot_h}" y2="{top + plot_h}" class="axis"/>')
    out.append(svg_text(left + plot_w, height - 6, f"time ({clock.zone_name()})", anchor="end", cls="axis-title"))
    for band in bands or []:
        out.append(band_marks(band, x, start, end, top, plot_h))
    # Series.
    gap = max(3.5, 3 * (end - start) / MAX_POINTS)
    for s in drawn:
        name = html.escape(s.name)
        if s.style == "steps" and len(s.points) <= DENSE:
            path = step_area(s.points, x, y, top + plot_h)
            out.append(f'<path class="series area" d="{path}" fill="{s.colour}" fill-opacity="0.22" '
                       f'stroke="{s.colour}" stroke-width="1.5" data-series="{name}"><title>{name}</title></path>')
        elif s.style == "steps":
            # Too many steps to tell apart: a filled area under a line through
            # the middle of each bucket.
            bucket = s.points[1][0] - s.points[0][0]
            middle = [(t + bucket / 2, v) for t, v in s.points]
            path = line_path(middle, x, y, math.inf)
            area = (f"M{x(middle[0][0]):.1f},{top + plot_h:.1f} L" + path[1:]
                    + f" L{x(middle[-1][0]):.1f},{top + plot_h:.1f} Z")
            out.append(f'<path class="area" d="{area}" fill="{s.colour}" fill-opacity="0.18" stroke="none"/>')
            out.append(f'<path class="series line" d="{path}" fill="none" stroke="{s.colour}" '
                       f'stroke-width="1.2" stroke-linejoin="round" data-series="{name}"><title>{name}</title></path>')
        else:
            path = line_path(s.points, x, y, gap)
            out.append(f'<path class="series line" d="{path}" fill="none" stroke="{s.colour}" '
                       f'stroke-width="2" stroke-linejoin="round" stroke-linecap="round" '
                       f'data-series="{name}"><title>{name}</title></path>')
            if len(s.points) == 1:  # one sample: a dot, since a path of one point is invisible
                px, py = x(s.points[0][0]), y(s.points[0][1])
                out.append(f'<circle class="series dot" cx="{px:.1f}" cy="{py:.1f}" r="3" fill="{s.colour}"/>')
    # Legend: name and last value (and the peak, when there is room).
    lx = 8
    for s in drawn:
        label = f"{s.name}: last {format_value(s.points[-1][1], step)}"
        if len(drawn) == 1 or width > 800:
            label += f", peak {format_value(max(v for _, v in s.points), step)}"
        out.append(legend_item(lx, s.colour, label))
        lx += legend_width(label)
    out.append("</svg></figure>")
    return "".join(out)


def band_marks(band: Band, x, start: float, end: float, top: float, plot_h: float) -> str:
    """A shaded band (at least 2 px wide, so that a short one shows) with
    dashed edges and its label above the plot; nothing when outside."""
    if band.end < start or band.start > end:
        return ""
    x0, x1 = x(max(band.start, start)), x(min(band.end, end))
    if x1 - x0 < 2:
        x0, x1 = (x0 + x1) / 2 - 1, (x0 + x1) / 2 + 1
    colour = COLOURS["outage"]
    title = f"<title>{html.escape(band.title)}</title>"
    return (f'<g class="band"><rect class="band-area" x="{x0:.1f}" y="{top}" width="{x1 - x0:.1f}" '
            f'height="{plot_h}" fill="{colour}" fill-opacity="0.16">{title}</rect>'
            + "".join(f'<line x1="{px:.1f}" x2="{px:.1f}" y1="{top}" y2="{top + plot_h}" stroke="{colour}" '
                      f'stroke-width="1" stroke-dasharray="4 3"/>' for px in (x0, x1))
            + svg_text((x0 + x1) / 2, top - 4, band.label, cls="band-label") + "</g>")


def plot_area(left: float, top: float, width: float, height: float) -> str:
    """The frame of the plotted data (without legend and axes), unpainted."""
    return f'<rect class="plot" x="{left}" y="{top}" width="{width}" height="{height}" fill="none"/>'


def tick_anchor(px: float, right_edge: float) -> str:
    """Labels close to the right end of an axis end there instead of being cut."""
    return "end" if px > right_edge - 28 else "middle"


def legend_item(x: float, colour: str, label: str) -> str:
    return (f'<rect x="{x:.1f}" y="5" width="12" height="12" rx="2" fill="{colour}"/>'
            + svg_text(x + 17, 15.5, label, anchor="start", cls="legend"))


def legend_width(label: str) -> float:
    return 34 + 7.2 * len(label)


def line_path(points, x, y, gap: float) -> str:
    parts = []
    previous = None
    for t, v in points:
        command = "M" if previous is None or t - previous > gap else "L"
        parts.append(f"{command}{x(t):.1f},{y(v):.1f}")
        previous = t
    return " ".join(parts)


def step_area(points, x, y, base: float) -> str:
    """A closed step outline: each point holds its value until the next one."""
    width = points[1][0] - points[0][0] if len(points) > 1 else 1.0
    parts = [f"M{x(points[0][0]):.1f},{base:.1f}"]
    for i, (t, v) in enumerate(points):
        t_next = points[i + 1][0] if i + 1 < len(points) else t + width
        parts.append(f"L{x(t):.1f},{y(v):.1f} L{x(t_next):.1f},{y(v):.1f}")
    parts.append(f"L{x(points[-1][0] + width):.1f},{base:.1f} Z")
    return " ".join(parts)


def histogram(values: list[float], bins: int = 40) -> tuple[list[tuple[float, float, int]], int]:
    """Equal-width bins from 0 (or below, for negative values) up to a round
    value just above the 99th percentile; values beyond go to an overflow
    count. Returns [(low, high, count)] and the overflow count."""
    ordered = sorted(values)
    if not ordered:
        return [], 0
    low = min(0.0, ordered[0])
    p99 = percentile(ordered, 99)
    top = ordered[-1] if ordered[-1] <= 1.5 * max(p99, 1e-9) else p99
    width = nice_step(max(top - low, 1e-9) / bins)
    if all(float(v).is_integer() for v in ordered):
        width = max(1.0, math.ceil(width))  # whole milliseconds: no bin narrower than one
    count = max(1, math.floor((top - low) / width) + 1)
    counts = [0] * count
    overflow = 0
    for v in ordered:
        index = math.floor((v - low) / width)
        if index >= count:
            overflow += 1
        else:
            counts[index] += 1
    return [(low + i * width, low + (i + 1) * width, c) for i, c in enumerate(counts)], overflow


def histogram_chart(chart_id: str, values: list[float], stats: dict | None,
                    width: int = 1120, height: int = 300) -> str:
    title = "Transaction elapsed time"
    if not values or stats is None:
        return empty_chart(chart_id, title, "no transactions in this run", width, height)
    bins, overflow = histogram(values)
    left, right, top, bottom = 64, 18, 50, 46
    plot_w, plot_h = width - left - right, height - top - bottom
    low, high = bins[0][0], bins[-1][1]
    slots = len(bins) + (1 if overflow else 0)
    slot_w = plot_w / slots
    peak = max(max(c for _, _, c in bins), overflow)
    maximum, ticks = value_ticks(peak)

    def y(v: float) -> float:
        return top + plot_h - v / maximum * plot_h

    out_area = plot_area(left, top, plot_w, plot_h)

    def x(v: float) -> float:
        return left + (v - low) / (high - low) * (plot_w - (slot_w if overflow else 0))

    out = [f'<figure class="chart-box"><figcaption>{title} <span class="note">'
           f'{stats["count"]:,} transactions; bars count the transactions in each range'
           f'</span></figcaption><svg id="{chart_id}" class="chart" viewBox="0 0 {width} {height}" '
           f'role="img" aria-label="{title} histogram">', out_area]
    for v in ticks:
        out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(v):.1f}" y2="{y(v):.1f}" class="grid"/>')
        out.append(svg_text(left - 8, y(v) + 4, format_value(v), anchor="end"))
    out.append(svg_text(8, top - 12, "transactions", anchor="start", cls="axis-title"))
    for i, (lo, hi, c) in enumerate(bins):
        if c:
            bx = left + i * slot_w
            out.append(f'<rect class="series bar" x="{bx + 0.5:.1f}" y="{y(c):.1f}" '
                       f'width="{max(slot_w - 1, 0.6):.1f}" height="{top + plot_h - y(c):.1f}" '
                       f'fill="{COLOURS["hist"]}"><title>{format_ms(lo)} – {format_ms(hi)}: {c:,}</title></rect>')
    if overflow:
        bx = left + len(bins) * slot_w
        out.append(f'<rect class="series bar overflow" x="{bx + 0.5:.1f}" y="{y(overflow):.1f}" '
                   f'width="{max(slot_w - 1, 0.6):.1f}" height="{top + plot_h - y(overflow):.1f}" '
                   f'fill="{COLOURS["hist"]}" fill-opacity="0.55"><title>≥ {format_ms(high)}: '
                   f'{overflow:,}</title></rect>')
        out.append(svg_text(bx + slot_w / 2, top + plot_h + 18, "more", cls="tick"))
    # Elapsed-time axis.
    axis_ticks = value_ticks(high - low, count=8)[1]
    for v in axis_ticks:
        if low + v > high + 1e-9:
            break
        px = x(low + v)
        out.append(f'<line x1="{px:.1f}" x2="{px:.1f}" y1="{top + plot_h}" y2="{top + plot_h + 5}" class="axis"/>')
        out.append(svg_text(px, top + plot_h + 18, format_value(low + v), anchor=tick_anchor(px, left + plot_w)))
    out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{top + plot_h}" y2="{top + plot_h}" class="axis"/>')
    out.append(svg_text(left + plot_w, height - 6, "elapsed time (ms)", anchor="end", cls="axis-title"))
    # Percentile markers.
    lx = 8
    for key in ("p50", "p90", "p99"):
        value = stats[key]
        px = min(x(value), left + plot_w - (slot_w if overflow else 0))
        colour = COLOURS[key]
        out.append(f'<line class="marker" x1="{px:.1f}" x2="{px:.1f}" y1="{top}" y2="{top + plot_h}" '
                   f'stroke="{colour}" stroke-width="2" stroke-dasharray="5 4"><title>{key} {format_ms(value)}'
                   f'</title></line>')
        label = f"{key} {format_ms(value)}"
        out.append(legend_item(lx, colour, label))
        lx += legend_width(label)
    out.append("</svg></figure>")
    return "".join(out)


def format_ms(value: float) -> str:
    if value >= 10000:
        return f"{value / 1000:,.1f} s"
    if value == int(value):
        return f"{int(value):,} ms"
    return f"{value:,.1f} ms"
