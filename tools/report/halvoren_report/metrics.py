"""The keys of the real-time metric record ("realtime_metric", category 722)
as the collector prints them: the one list of them for the report and the
demo's live summary."""

METRIC_PROC_CPU = "401"  # CPU of the live slave processes, summed, percent of one processor
METRIC_HOST_LOAD = "402"  # host load average over one minute
METRIC_HOST_MEM = "422"  # host memory in use, MiB
METRIC_HOST_MEM_RATE = "423"  # host memory in use, percent of total
METRIC_PROC_MEM = "424"  # resident memory of the live slave processes, summed, MiB
METRIC_ARRIVAL_RATE = "601"  # transaction arrivals per second
