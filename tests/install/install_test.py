#!/usr/bin/env python3
"""Installs the build into a temporary prefix and runs what was installed:
the installed gateway against the installed collector, with a slave played by
the installed Python package. Passes when the slave's handshake is sent and
its record_text reaches the collector as a text record.

Usage: install_test.py --build-dir BUILD [--cmake CMAKE]

Every wait is bounded and ends as soon as the awaited line or file is there.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable

LIMIT = 60.0  # seconds; a liveness bound, normally the whole run takes about a second
PACKAGE_MODULES = ("__init__", "__main__", "link", "kinds", "drive", "demo")
MARKER = "installed slave says hello"


class Failure(Exception):
    pass


def wait_until(what: str, done: Callable[[], bool], limit: float = LIMIT) -> None:
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() >= end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.02)


def json_lines(path: Path) -> list[dict]:
    lines = []
    if not path.exists():
        return lines
    for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
        try:
            lines.append(json.loads(line))
        except ValueError:
            pass  # a line still being written
    return lines


def install(cmake: str, build: Path, prefix: Path) -> None:
    done = subprocess.run([cmake, "--install", str(build), "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise Failure(f"cmake --install failed:\n{done.stdout}\n{done.stderr}")
    expected = [
        "bin/halvoren-gateway",
        "bin/halvoren-collector",
        "share/doc/halvoren-gateway/README.md",
        "share/halvoren-gateway/halvoren.ini.example",
        *(f"lib/python3/dist-packages/halvoren_slave/{m}.py" for m in PACKAGE_MODULES),
    ]
    missing = [p for p in expected if not (prefix / p).is_file()]
    if missing:
        raise Failure(f"not installed: {missing}")
    for binary in ("bin/halvoren-gateway", "bin/halvoren-collector"):
        if not os.access(prefix / binary, os.X_OK):
            raise Failure(f"{binary} is not executable")


def gateway_config(prefix: Path, port: int) -> str:
    """The installed example configuration, pointed at the local collector."""
    text = (prefix / "share/halvoren-gateway/halvoren.ini.example").read_text(encoding="utf-8")
    text, n_address = re.subn(r"(?m)^server_address\s*=.*$", "server_address = 127.0.0.1", text)
    text, n_port = re.subn(r"(?m)^server_port\s*=.*$", f"server_port = {port}", text)
    if n_address != 1 or n_port != 1:
        raise Failure("the example configuration has no single server_address / server_port line")
    return text


def run(build: Path, cmake: str, work: Path) -> None:
    prefix = work / "prefix"
    install(cmake, build, prefix)
    site = prefix / "lib/python3/dist-packages"
    # Only the installed package: no source tree on the path, started from the temp dir.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(PYTHONPATH=str(site), PYTHONDONTWRITEBYTECODE="1")
    where = subprocess.run([sys.executable, "-c", "import halvoren_slave; print(halvoren_slave.__file__)"],
                           cwd=work, env=env, capture_output=True, text=True, timeout=LIMIT)
    if where.returncode != 0 or not where.stdout.strip().startswith(str(site)):
        raise Failure(f"the installed package does not import: {where.stdout}{where.stderr}")

    processes: list[subprocess.Popen] = []
    try:
        collector_out = work / "collector.out"
        port_file = work / "collector.port"
        with open(collector_out, "wb") as out, open(work / "collector.err", "wb") as err:
            collector = subprocess.Popen([str(prefix / "bin/halvoren-collector"), "--port-file", str(port_file)],
                                         stdin=subprocess.PIPE, stdout=out, stderr=err, cwd=work)
        processes.append(collector)
        wait_until("the collector's port file",
                   lambda: collector.poll() is not None or port_file.exists())
        if collector.poll() is not None:
            raise Failure("the installed collector did not start")
        port = int(port_file.read_text().strip())

        config = work / "gateway.ini"
        config.write_text(gateway_config(prefix, port), encoding="utf-8")
        socket_path = work / "gw.sock"
        with open(work / "gateway.log", "wb") as log:
            gateway = subprocess.Popen([str(prefix / "bin/halvoren-gateway"), str(config), str(socket_path)],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=work)
        processes.append(gateway)
        # Slaves' commands count only once the data server has answered the session.
        wait_until("the session answer",
                   lambda: gateway.poll() is not None
                   or any(l.get("event") == "session" for l in json_lines(collector_out)))
        wait_until("the gateway's socket", lambda: gateway.poll() is not None or socket_path.exists())
        if gateway.poll() is not None:
            raise Failure("the installed gateway exited")

        slave_out = work / "slave.out"
        with open(slave_out, "wb") as out, open(work / "slave.err", "wb") as err:
            slave = subprocess.Popen([sys.executable, "-m", "halvoren_slave", "drive", "--socket", str(socket_path)],
                                     stdin=subprocess.PIPE, stdout=out, stderr=err, cwd=work, env=env)
        processes.append(slave)
        wait_until("the slave's handshake",
                   lambda: slave.poll() is not None
                   or any(e.get("event") == "handshake" for e in json_lines(slave_out)))
        if slave.poll() is not None:
            raise Failure("the installed slave client exited")
        assert slave.stdin is not None
        param = json.dumps({"type": 4, "text": MARKER})
        slave.stdin.write(f"send record_text {param}\n".encode())
        slave.stdin.flush()

        def text_arrived() -> bool:
            for line in json_lines(collector_out):
                value = line.get("value")
                if isinstance(value, dict) and value.get("record") == "text" and value.get("text") == MARKER:
                    return True
            return False

        wait_until("the text record at the collector", text_arrived)
        slave.stdin.write(b"quit\n")
        slave.stdin.flush()
    except Failure:
        for name in ("collector.out", "collector.err", "gateway.log", "slave.out", "slave.err"):
            path = work / name
            if path.exists():
                print(f"--- {name}\n{path.read_text(errors='replace')}", file=sys.stderr)
        raise
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            if process.stdin is not None:
                process.stdin.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True, type=Path)
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="halvoren-install-") as work:
        try:
            run(args.build_dir.resolve(), args.cmake, Path(work))
        except Failure as failure:
            print(f"FAILED: {failure}", file=sys.stderr)
            return 1
    print("installed gateway, collector and slave package work together")
    return 0


if __name__ == "__main__":
    sys.exit(main())
