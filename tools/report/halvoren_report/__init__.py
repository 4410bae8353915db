"""Turns the local collector's JSON lines into one self-contained HTML page:
throughput, transaction elapsed times, the top SQL statements, the slaves' and
the host's figures over time, every record kind seen and every problem the
collector flagged. Standard library only; the page needs no network (inline
CSS and SVG, no script, no external font).

Three parts: the run model (run.py: reading and computing), the charts
(charts.py: inline SVG) and the page (page.py: the HTML document and the
command line); metrics.py names the metric keys.

Usage: python3 tools/report/halvoren_report COLLECTOR_JSONL [-o REPORT_HTML] [--title TEXT]
   or: PYTHONPATH=tools/report python3 -m halvoren_report ...
"""
from __future__ import annotations

from .charts import Clock, Series, histogram, histogram_chart, time_chart, time_ticks, value_ticks
from .metrics import (METRIC_ARRIVAL_RATE, METRIC_HOST_LOAD, METRIC_HOST_MEM, METRIC_HOST_MEM_RATE,
                      METRIC_PROC_CPU, METRIC_PROC_MEM)
from .page import main, render, write_report
from .run import Problem, Run, SqlStat, numbered_lines, percentile, read_run, reduce_points

__all__ = [
    "Clock", "Series", "histogram", "histogram_chart", "time_chart", "time_ticks", "value_ticks",
    "METRIC_ARRIVAL_RATE", "METRIC_HOST_LOAD", "METRIC_HOST_MEM", "METRIC_HOST_MEM_RATE",
    "METRIC_PROC_CPU", "METRIC_PROC_MEM",
    "main", "render", "write_report",
    "Problem", "Run", "SqlStat", "numbered_lines", "percentile", "read_run", "reduce_points",
]
