#!/usr/bin/env python3
"""Load against the real gateway binary: many connected slaves and a stream
of "end_transaction" commands with a typical profile (40 entries, 8 SQL
statements, about 9 KB of JSON), relayed to the local collector.

Reports the gateway's resident memory idle, with every slave connected and at
its peak under load, the gateway's CPU time while every slave is connected
and silent (--idle-seconds; the once-a-second loops and their per-slave
figures are all it does then), and its CPU time per end_transaction. The
slaves' handshakes name the pids of --workers sleeping processes in turn, so
the gateway reads /proc for that many distinct workers each second, as it
does on a host. Standard library only; run after a build (scripts/build or
scripts/test).

Usage: bench/load/load.py [--build DIR] [--gateway PATH] [--slaves 10000] [--seconds 10]
                          [--rate 2000] [--idle-seconds 10] [--workers 50]
"""
from __future__ import annotations

import argparse
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The slave link's framing comes from the slave client itself.
sys.path.insert(0, os.path.join(ROOT, "tools", "slave"))
from halvoren_slave.link import frame  # noqa: E402


def typical_end_transaction(txid: int) -> bytes:
    """A web request's summary and a 40-entry profile: methods, 8 SQL
    executions in both parameter styles with their fetches, external calls,
    messages, files, sockets and an error."""
    queries = [
        ("SELECT id, name, email FROM users WHERE id = %s AND status = 'active' LIMIT 1",
         "format", [4211]),
        ("SELECT id, total FROM orders WHERE user_id = %(user_id)s AND created_at > %(since)s",
         "pyformat", {"user_id": 4211, "since": "2024-01-01"}),
        ("UPDATE sessions SET last_seen = %s, hits = hits + 1 WHERE session_key = %s",
         "format", [1718000000.25, "9f8e7d6c5b4a3928"]),
        ("SELECT p.id, p.title FROM products p WHERE p.id IN (101, 102, 103) AND p.visible = 1",
         "format", []),
        ("INSERT INTO audit_log (user_id, action, detail) VALUES (%(user_id)s, %(action)s, %(d)s)",
         "pyformat", {"user_id": 4211, "action": "checkout", "d": "cart 77"}),
        ("SELECT COUNT(*) FROM notifications WHERE user_id = %s AND read = 0 AND kind <> 'digest'",
         "format", [4211]),
        ("/* cache miss */ SELECT value FROM settings WHERE scope = 'global' AND key = %s",
         "format", ["theme"]),
        ("DELETE FROM carts WHERE updated_at < %s AND user_id = %s", "format", [1717000000, 4211]),
    ]
    profiles = []
    clock = 1718000000000

    def header(kind: int, parent: int) -> dict:
        nonlocal clock
        clock += 3
        return {"type": kind, "index": len(profiles), "parent_index": parent,
                "start_time": clock, "start_cpu": clock // 10, "elapsed_time": 2, "elapsed_cpu": 1}

    profiles.append({**header(16, -1), "name_hash": 1001, "error_hash": 0})
    for i, (query, style, params) in enumerate(queries):
        profiles.append({**header(16, 0), "name_hash": 2000 + i, "error_hash": 0})
        method_index = len(profiles) - 1
        profiles.append({**header(48, method_index), "query": query, "format": style,
                         "params": params, "db": 24, "host": "db.internal", "port": 5432,
                         "method": 1, "error_hash": 0})
        profiles.append({**header(64, len(profiles) - 1), "count": 20 + i})
    for i in range(3):
        profiles.append({**header(32, 0), "protocol": 1, "host": "api.partner.example",
                         "port": 443, "text_hash": 3000 + i, "desc_hash": 0, "error_hash": 0})
    for i in range(3):
        profiles.append({**header(80, 0), "message": f"cache lookup {i} for user 4211 took 2 ms"})
    profiles.append({**header(96, 0), "message": "connection pool at 80%", "message_type": 1})
    profiles.append({**header(128, 0), "name": "/srv/app/templates/order.html", "mode": 1})
    profiles.append({**header(144, 0), "host": "10.0.0.12", "port": 6379, "local_port": 51234})
    profiles.append({**header(1, 0), "error_type": 2, "error_hash": 4001})
    while len(profiles) < 40:
        profiles.append({**header(16, 0), "name_hash": 5000 + len(profiles), "error_hash": 0})
    param = {
        "transaction": {"txid": txid, "elapsed": 120, "elapsed_cpu": 40, "end_time": clock,
                        "sql_count": 8, "sql_time": 30, "fetch_count": 8, "fetch_time": 4,
                        "external_call_count": 3, "external_call_time": 50,
                        "client_address": "192.168.10.20", "wmonid": 77, "user_hash": 88,
                        "service_hash": 99, "guid": "3f2a9c", "browser_info_hash": 5,
                        "error_code": 0},
        "profiler": {"txid": txid, "service_hash": 99, "profiles": profiles},
    }
    return json.dumps(param, separators=(",", ":")).encode()


def proc_status(pid: int, key: str) -> int:
    """A kB figure of /proc/<pid>/status (VmRSS, VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid: int) -> float:
    """The process's CPU time: from schedstat in nanoseconds where the kernel
    keeps it (the clock ticks of stat are 10 ms apart, as coarse as the idle
    figure itself), else from stat."""
    try:
        with open(f"/proc/{pid}/schedstat") as schedstat:
            return int(schedstat.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        pass
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(path: str, limit: float) -> None:
    deadline = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit(f"load: {path} did not appear")
        time.sleep(0.05)


def gateway_config(work: str, port_file: str) -> str:
    """Waits for the collector's port file and writes a gateway configuration
    for that port into `work`; returns its path."""
    wait_for(port_file, 10)
    time.sleep(0.1)  # the file is renamed into place whole; this is slack only
    with open(port_file) as f:
        port = int(f.read())
    config = os.path.join(work, "gateway.ini")
    with open(config, "w") as f:
        f.write(f"[HALVOREN]\nserver_address = 127.0.0.1\nserver_port = {port}\n"
                "domain_id = 1\ninst_id = 1\n")
    return config


def stop(processes: list[subprocess.Popen | None], work: str) -> None:
    """Ends the processes still running (SIGTERM, then SIGKILL after 5 s) and
    removes the work directory."""
    for process in processes:
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    os.rmdir(work)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--slaves", type=int, default=10000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--rate", type=float, default=2000, help="end_transactions per second")
    parser.add_argument("--gateway", help="the gateway binary (default: the build's)")
    parser.add_argument("--idle-seconds", type=float, default=10,
                        help="how long to measure the gateway's CPU with every slave silent")
    parser.add_argument("--workers", type=int, default=50,
                        help="sleeping processes whose pids the slaves' handshakes name")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.slaves + 64 > hard:
        raise SystemExit(f"load: {args.slaves} slaves need more than the {hard} descriptors allowed")

    work = tempfile.mkdtemp(prefix="halvoren-load-")
    port_file = os.path.join(work, "collector.port")
    socket_path = os.path.join(work, "gw.sock")
    collector = subprocess.Popen(
        [os.path.join(args.build, "tools/collector/halvoren-collector"), "--port-file", port_file],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    gateway = None
    links: list[socket.socket] = []
    workers = [subprocess.Popen(["sleep", "3600"]) for _ in range(max(1, args.workers))]
    try:
        config = gateway_config(work, port_file)
        gateway = subprocess.Popen(
            [args.gateway or os.path.join(args.build, "halvoren-gateway"), config, socket_path,
             "debug"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(work, "gateway.log"), "w"))
        wait_for(socket_path, 10)
        time.sleep(1.5)  # the session is confirmed and the loops have run
        idle_kib = proc_status(gateway.pid, "VmRSS")

        handshakes = [frame("halvoren", json.dumps({"version": 1, "pid": w.pid}).encode())
                      for w in workers]
        started = time.monotonic()
        for i in range(args.slaves):
            link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            link.connect(socket_path)
            link.sendall(handshakes[i % len(handshakes)])
            links.append(link)
        time.sleep(2)
        connected_kib = proc_status(gateway.pid, "VmRSS")
        connect_seconds = time.monotonic() - started
        idle_before = cpu_seconds(gateway.pid)
        time.sleep(args.idle_seconds)
        idle_cpu = cpu_seconds(gateway.pid) - idle_before

        messages = [frame("end_transaction", typical_end_transaction(1000 + i)) for i in range(64)]
        cpu_before = cpu_seconds(gateway.pid)
        sent = 0
        begin = time.monotonic()
        deadline = begin + args.seconds
        while time.monotonic() < deadline:
            due = int((time.monotonic() - begin) * args.rate)
            while sent < due:
                links[sent % len(links)].sendall(messages[sent % len(messages)])
                sent += 1
            time.sleep(0.001)
        time.sleep(1)  # lets the gateway finish what was sent
        cpu_used = cpu_seconds(gateway.pid) - cpu_before
        peak_kib = proc_status(gateway.pid, "VmHWM")
        alive = gateway.poll() is None

        print(f"slaves connected:             {len(links)} in {connect_seconds:.1f} s")
        print(f"gateway RSS idle:             {idle_kib / 1024:.1f} MiB")
        print(f"gateway RSS with all slaves:  {connected_kib / 1024:.1f} MiB "
              f"({(connected_kib - idle_kib) * 1024 / max(1, len(links)):.0f} bytes a slave)")
        print(f"gateway CPU, slaves silent:   {idle_cpu * 1e3:.0f} ms in {args.idle_seconds:.0f} s "
              f"({len(workers)} worker processes)")
        print(f"gateway peak RSS under load:  {peak_kib / 1024:.1f} MiB")
        print(f"end_transactions sent:        {sent} in {args.seconds:.0f} s "
              f"({len(messages[0])} bytes each)")
        print(f"gateway CPU per transaction:  {cpu_used / max(1, sent) * 1e6:.1f} us "
              f"(all its work: slaves, data server, loops)")
        print(f"gateway still running:        {'yes' if alive else 'NO'}")
        return 0 if alive else 1
    finally:
        for link in links:
            link.close()
        stop([gateway, collector, *workers], work)


if __name__ == "__main__":
    sys.exit(main())
