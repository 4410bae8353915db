"""The page: one self-contained HTML document of a run (inline CSS and SVG, no
script, no external font), written next to the collector's file or where
asked."""
from __future__ import annotations

import argparse
import collections
import datetime
import html
import os
import sys

from .charts import COLOURS, FONT, Band, Clock, Series, format_ms, histogram_chart, time_chart
from .gateway_log import last_counters
from .metrics import (METRIC_ARRIVAL_RATE, METRIC_HOST_LOAD, METRIC_HOST_MEM, METRIC_HOST_MEM_RATE,
                      METRIC_PROC_CPU, METRIC_PROC_MEM)
from .run import PROBLEM_EXAMPLES, Run, SqlStat, read_run, shorten

CSS = """
:root { --ink:#0f172a; --muted:#64748b; --line:#e2e8f0; --bg:#f8fafc; --card:#ffffff; --bad:#dc2626; --good:#16a34a; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--ink); font:14px/1.45 %(font)s; }
main { max-width:1180px; margin:0 auto; padding:24px 24px 48px; }
header h1 { font-size:24px; margin:0 0 4px; }
header .sub { color:var(--muted); }
section { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:18px 20px; margin-top:18px; }
section h2 { font-size:17px; margin:0 0 12px; }
.cards { display:grid; grid-template-columns:repeat(auto-fit,minmax(118px,1fr)); gap:10px; margin-top:16px; }
.card { background:var(--card); border:1px solid var(--line); border-radius:10px; padding:10px 14px; }
.card .k { color:var(--muted); font-size:12px; text-transform:uppercase; letter-spacing:.04em; }
.card .v { font-size:21px; font-weight:600; margin-top:2px; white-space:nowrap; }
.card.bad .v { color:var(--bad); } .card.good .v { color:var(--good); }
figure.chart-box { margin:0; }
figcaption { font-weight:600; margin:0 0 4px; }
figcaption .note, .note { font-weight:400; color:var(--muted); font-size:13px; }
svg.chart { width:100%%; height:auto; display:block; font-family:%(font)s; }
svg .grid { stroke:#eef2f7; stroke-width:1; }
svg .axis { stroke:#94a3b8; stroke-width:1; }
svg .tick { font-size:12px; fill:#475569; }
svg .legend { font-size:12.5px; fill:#1e293b; }
svg .axis-title { font-size:12px; fill:#64748b; }
svg .nodata { font-size:15px; fill:#94a3b8; }
svg .band-label { font-size:11.5px; fill:#475569; }
svg .placeholder { fill:#f8fafc; stroke:#e2e8f0; }
.grid2 { display:grid; grid-template-columns:1fr 1fr; gap:18px 22px; align-items:start; }
ul.where { margin:0; padding-left:16px; }
table { border-collapse:collapse; width:100%%; }
th, td { text-align:left; padding:6px 8px; border-bottom:1px solid var(--line); vertical-align:top; }
th { color:var(--muted); font-weight:600; font-size:12px; text-transform:uppercase; letter-spacing:.03em; }
td.n, th.n { text-align:right; font-variant-numeric:tabular-nums; white-space:nowrap; }
td.sql { font-family:'DejaVu Sans Mono', Menlo, Consolas, monospace; font-size:12.5px; white-space:pre-wrap; word-break:break-word; }
td.sql .hash, .muted { color:var(--muted); }
.share { display:block; height:4px; margin-top:4px; border-radius:2px; background:%(tx)s; }
.stats td { font-variant-numeric:tabular-nums; }
.ok { color:var(--good); font-weight:600; }
.not-ok { color:var(--bad); font-weight:600; }
.problem-kind { color:var(--bad); font-weight:600; }
.empty-run { font-size:16px; padding:28px 20px; text-align:center; color:var(--muted); }
code { font-family:'DejaVu Sans Mono', Menlo, Consolas, monospace; font-size:12.5px; }
footer { color:var(--muted); font-size:12px; margin-top:18px; }
""" % {"font": FONT, "tx": COLOURS["tx"]}


def card(label: str, value: str, cls: str = "") -> str:
    return (f'<div class="card {cls}"><div class="k">{html.escape(label)}</div>'
            f'<div class="v">{html.escape(value)}</div></div>')


def sql_table(run: Run, stats: list[SqlStat], table_id: str, share_of: str) -> str:
    if not stats:
        return '<p class="muted">No SQL statements in the call profiles of this run.</p>'
    total_time = sum(s.total_ms for s in run.sql.values()) or 1
    total_count = sum(s.count for s in run.sql.values()) or 1
    rows = []
    for rank, s in enumerate(stats, 1):
        text = run.sql_text(s.query_hash)
        if text is None:
            statement = f'<span class="muted">(no text registered for hash {s.query_hash})</span>'
        else:
            statement = html.escape(shorten(text, 400))
        share = s.total_ms / total_time if share_of == "time" else s.count / total_count
        rows.append(
            f'<tr><td class="n">{rank}</td><td class="sql" title="hash {s.query_hash}">{statement}'
            f'<span class="share" style="width:{max(share * 100, 0.5):.1f}%"></span></td>'
            f'<td class="n">{s.count:,}</td><td class="n">{format_ms(s.total_ms)}</td>'
            f'<td class="n">{format_ms(round(s.avg_ms, 1))}</td><td class="n">{format_ms(s.max_ms)}</td>'
            f'<td class="n">{html.escape(s.bound_label)}</td></tr>')
    return (f'<table id="{table_id}"><thead><tr><th class="n">#</th><th>Statement</th>'
            f'<th class="n">Executions</th><th class="n">Total</th><th class="n">Average</th>'
            f'<th class="n">Max</th><th class="n" title="bound parameters per execution">Bound params</th>'
            f'</tr></thead><tbody>{"".join(rows)}</tbody></table>')


def kinds_table(title: str, counts: collections.Counter, table_id: str) -> str:
    if not counts:
        return f'<p class="muted">No {html.escape(title.lower())}.</p>'
    rows = "".join(f'<tr><td><code>{html.escape(name)}</code></td><td class="n">{count:,}</td></tr>'
                   for name, count in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))
    return (f'<table id="{table_id}"><thead><tr><th>{html.escape(title)}</th><th class="n">Count</th></tr></thead>'
            f'<tbody>{rows}</tbody></table>')


def problems_section(run: Run) -> str:
    if not run.problems:
        return '<p class="ok" id="no-problems">No problems: every line was readable and the collector flagged nothing.</p>'
    rows = []
    for kind, count in sorted(run.problems.items(), key=lambda kv: (-kv[1], kv[0])):
        examples = run.problem_examples[kind]
        items = "".join(
            f'<li>line {p.line:,}{" · " + html.escape(p.time) if p.time else ""}'
            f'{" · conn " + html.escape(str(p.conn)) if p.conn is not None else ""}: '
            f'<code>{html.escape(shorten(p.detail, 240))}</code></li>' for p in examples)
        more = f'<li class="muted">… and {count - len(examples):,} more</li>' if count > len(examples) else ""
        rows.append(f'<tr><td class="problem-kind">{html.escape(kind)}</td><td class="n">{count:,}</td>'
                    f'<td><ul class="where">{items}{more}</ul></td></tr>')
    return (f'<table id="problems"><thead><tr><th>Problem</th><th class="n">Count</th><th>Where (first '
            f'{PROBLEM_EXAMPLES} of each)</th></tr></thead><tbody>{"".join(rows)}</tbody></table>')


def plural(n: int, word: str) -> str:
    return f"{n:,} {word}" + ("" if n == 1 else "s")


def outage_bands(run: Run, clock: Clock) -> list[Band]:
    return [Band(o.start, o.end, "outage", f"no session {clock.precise(o.start)} – {clock.precise(o.end)} "
                 f"({o.seconds:.1f} s): {o.reason}") for o in run.outages if o.end is not None]


def link_section(run: Run, clock: Clock) -> str:
    """The sessions, the outages between them and whether every transaction
    arrived."""
    links = run.links
    restarts = f", the collector restarted {plural(links.restarts, 'time')}" if links.restarts else ""
    replaced = (f", and the gateway replaced its connection {plural(len(links.replacements), 'time')}"
                if links.replacements else "")
    text = (f'<p id="sessions">{plural(links.sessions, "session")} confirmed by the collector{restarts}; '
            f'{plural(len(run.outages), "outage")}{replaced}.</p>')
    if links.gaps:
        rows = "".join(
            f'<tr><td>{html.escape(clock.precise(o.start))}</td><td>{html.escape(clock.precise(o.end))}</td>'
            f'<td class="n">{o.seconds:.1f} s</td><td>{html.escape(o.reason)}</td></tr>'
            for o in links.gaps)
        text += ('<table id="outages"><thead><tr><th>Session ended</th><th>Next session</th>'
                 '<th class="n">Without a session</th><th>Why it ended</th></tr></thead>'
                 f'<tbody>{rows}</tbody></table>'
                 '<p class="note">A session ends with its connection\'s "disconnected" line, or with the last '
                 'line of a collector that was stopped; the next one starts with the collector\'s "session" '
                 'line. An outage is a gap the collector\'s side caused (shaded on the charts); a gap after '
                 'the gateway closed its connection ("eof", as when its last slave has left) is a replacement.'
                 '</p>')
    delivery = run.delivery()
    cls = {True: "ok", False: "not-ok", None: ""}[delivery.ok]
    source = ""
    if run.gateway is not None:
        source = (f' <span class="note">(the gateway\'s last counters line, '
                  f'{run.gateway.get("uptime_s", 0):,} s after its start)</span>')
    text += f'<p id="delivery" class="{cls}">{html.escape(delivery.text[:1].upper() + delivery.text[1:])}.{source}</p>'
    return f'<section id="link"><h2>Sessions and delivery</h2>{text}</section>'


def render(run: Run, source: str, title: str = "Halvoren agent run") -> str:
    clock = Clock(run.first.tzinfo if run.first else None)
    span = run.span()
    parts = [f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8">'
             f'<meta name="viewport" content="width=device-width, initial-scale=1">'
             f'<title>{html.escape(title)}</title><style>{CSS}</style></head><body><main>']
    if span:
        duration = span[1] - span[0]
        when = (f'{run.first.strftime("%Y-%m-%d %H:%M:%S")} – {run.last.strftime("%H:%M:%S")} '
                f'({clock.zone_name()}), {format_duration(duration)}')
    else:
        duration = 0.0
        when = "no timed lines"
    parts.append(f'<header><h1>{html.escape(title)}</h1><div class="sub">'
                 f'<code>{html.escape(source)}</code> · {html.escape(when)} · {run.lines:,} lines</div></header>')

    if run.lines == 0:
        parts.append('<section class="empty-run" id="empty-run">The collector file is empty: nothing reached '
                     'the collector, so there is nothing to show.</section>')
    else:
        stats = run.elapsed_stats()
        n_tx = len(run.tx_elapsed)
        tx_rate = n_tx / duration if duration > 0 else float(n_tx)
        sql_count = sum(s.count for s in run.sql.values())
        problems = sum(run.problems.values())
        delivery = run.delivery()
        # Every transaction the slaves sent arrived, and none twice.
        arrived = {True: ("yes", "good"), False: ("no", "bad"), None: ("–", "")}[delivery.ok]
        cards = [
            card("Transactions", f"{n_tx:,}"),
            card("Per second", f"{tx_rate:.1f}"),
            card("Elapsed p50", format_ms(stats["p50"]) if stats else "–"),
            card("Elapsed p90", format_ms(stats["p90"]) if stats else "–"),
            card("Elapsed p99", format_ms(stats["p99"]) if stats else "–"),
            card("SQL calls", f"{sql_count:,}"),
            card("Records", f"{sum(run.records.values()):,}"),
            card("Problems", f"{problems:,}", "bad" if problems else "good"),
            card("Outages", f"{len(run.outages):,}"),
            card("Delivered once", arrived[0], arrived[1]),
        ]
        parts.append(f'<div class="cards">{"".join(cards)}</div>')

        bands = outage_bands(run, clock)
        # Throughput.
        tx_series = Series("transactions/s", COLOURS["tx"], run.tx_per_second(), style="steps")
        arrival = Series("arrival rate (3 s average)", COLOURS["arrival"], run.metric(f"metric {METRIC_ARRIVAL_RATE}"))
        parts.append('<section id="throughput"><h2>Throughput</h2>'
                     + time_chart("chart-throughput", "Transactions finished and arriving", "per second",
                                  [tx_series, arrival], clock, span,
                                  note="finished: transaction records per second at the collector; "
                                       "arriving: the gateway's arrival-rate figure", bands=bands)
                     + "</section>")
        parts.append(link_section(run, clock))

        # Elapsed times.
        table = ""
        if stats:
            cells = "".join(f'<td class="n">{format_ms(round(stats[k], 1))}</td>'
                            for k in ("min", "mean", "p50", "p90", "p99", "max"))
            table = ('<table class="stats" id="elapsed-stats"><thead><tr><th class="n">Transactions</th>'
                     '<th class="n">Min</th><th class="n">Mean</th><th class="n">p50</th><th class="n">p90</th>'
                     '<th class="n">p99</th><th class="n">Max</th><th class="n">With error code</th></tr></thead>'
                     f'<tbody><tr><td class="n">{stats["count"]:,}</td>{cells}'
                     f'<td class="n">{run.tx_errors:,}</td></tr></tbody></table>')
        parts.append('<section id="elapsed"><h2>Elapsed time</h2>'
                     + histogram_chart("chart-elapsed", run.tx_elapsed, stats) + table
                     + '<p class="note">Percentiles are exact (nearest rank over every transaction).</p></section>')

        # SQL.
        parts.append('<section id="sql"><h2>Top SQL statements</h2>'
                     f'<p class="note">From the <code>sql_execute</code> entries of the call profiles '
                     f'({len(run.sql):,} distinct statements, {sql_count:,} executions); statements shown '
                     f'by the text registered for their hash. The bar shows the share of all SQL time '
                     f'(first table) or executions (second table).</p>'
                     '<h3>By total time</h3>' + sql_table(run, run.top_sql_by_time(), "sql-by-time", "time")
                     + '<h3>By executions</h3>' + sql_table(run, run.top_sql_by_count(), "sql-by-count", "count")
                     + "</section>")

        # Slaves and host.
        mem_rate = run.series.get(f"metric {METRIC_HOST_MEM_RATE}")
        mem_note = f"last {mem_rate[-1][1]:.1f}% of total" if mem_rate else ""
        half = dict(width=550, height=250, bands=bands)
        charts = [
            time_chart("chart-slave-cpu", "Slaves: CPU", "percent of one CPU",
                       [Series("slaves CPU", COLOURS["proc_cpu"], run.metric(f"metric {METRIC_PROC_CPU}"))],
                       clock, span, note="summed over live slaves", **half),
            time_chart("chart-slave-mem", "Slaves: resident memory", "MiB",
                       [Series("slaves RSS", COLOURS["proc_mem"], run.metric(f"metric {METRIC_PROC_MEM}"))],
                       clock, span, note="summed over live slaves", **half),
            time_chart("chart-host-load", "Host: load average", "1-minute load",
                       [Series("load", COLOURS["load"], run.metric(f"metric {METRIC_HOST_LOAD}"))],
                       clock, span, **half),
            time_chart("chart-host-mem", "Host: memory in use", "MiB",
                       [Series("memory in use", COLOURS["host_mem"], run.metric(f"metric {METRIC_HOST_MEM}"))],
                       clock, span, note=mem_note, **half),
            time_chart("chart-host-cpu", "Host: CPU time", "percent of all CPUs",
                       [Series("user", COLOURS["cpu_user"], run.metric("cpu user")),
                        Series("system", COLOURS["cpu_system"], run.metric("cpu system")),
                        Series("iowait", COLOURS["cpu_iowait"], run.metric("cpu iowait"))],
                       clock, span, **half),
            time_chart("chart-db", "Database connections", "connections",
                       [Series("total", COLOURS["db_total"], run.metric("db total")),
                        Series("active", COLOURS["db_active"], run.metric("db active"))],
                       clock, span, note="summed over slaves", **half),
        ]
        parts.append('<section id="resources"><h2>Slaves and host</h2><div class="grid2">'
                     + "".join(charts) + "</div></section>")

        # Kinds and problems.
        parts.append('<section id="kinds"><h2>What arrived</h2><div class="grid2">'
                     + kinds_table("Record", run.records, "record-kinds")
                     + kinds_table("Other line", run.others, "other-kinds") + "</div></section>")
    unreadable = (f" {run.unreadable:,} unreadable line(s) skipped." if run.unreadable else "")
    parts.append('<section id="problems-section"><h2>Problems</h2>'
                 + (problems_section(run) if run.lines else '<p class="muted">No lines.</p>')
                 + (f'<p class="note">{html.escape(unreadable.strip())}</p>' if unreadable else "")
                 + "</section>")
    parts.append(f'<footer>Generated {datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M:%S %Z")} '
                 f'by tools/report/halvoren_report from the collector\'s JSON lines.</footer>')
    parts.append("</main></body></html>\n")
    return "".join(parts)


def format_duration(seconds: float) -> str:
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds // 3600} h {seconds % 3600 // 60:02d} min"


def write_report(source: str, output: str, title: str = "Halvoren agent run",
                 gateway_log: str | None = None) -> Run:
    run = read_run(source)
    if gateway_log:
        run.gateway = last_counters(gateway_log)
    page = render(run, os.path.basename(source) if source else source, title)
    temporary = output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(page)
    os.replace(temporary, output)
    return run


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="halvoren_report",
                                     description="Turns the local collector's JSON lines into one HTML page.")
    parser.add_argument("jsonl", help="the collector's output file")
    parser.add_argument("-o", "--output", help="the HTML file to write (default: next to the input, report.html)")
    parser.add_argument("--title", default="Halvoren agent run", help="the page's title")
    parser.add_argument("--gateway-log", help="the gateway's log: its last counters line tells how many "
                                              "transactions the slaves sent")
    args = parser.parse_args(argv)
    output = args.output or os.path.join(os.path.dirname(os.path.abspath(args.jsonl)), "report.html")
    try:
        run = write_report(args.jsonl, output, args.title, args.gateway_log)
    except OSError as error:
        print(f"report: {error}", file=sys.stderr)
        return 1
    skipped = f", {run.unreadable} unreadable line(s) skipped" if run.unreadable else ""
    print(f"report: {output} ({run.lines} lines{skipped})")
    return 0
