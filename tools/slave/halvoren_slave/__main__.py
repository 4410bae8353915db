"""Command line: python3 -m halvoren_slave drive|demo ...

  drive --socket PATH [--pid N] [--version V] [--no-handshake]
  demo  --socket PATH [--slaves N] [--seconds S] [--rate R]
"""

from __future__ import annotations

import argparse
import sys

from halvoren_slave.demo import run_demo
from halvoren_slave.drive import run_drive
from halvoren_slave.link import PROTOCOL_VERSION

def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _positive_float(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError("must be greater than 0")
    return value


def _non_negative_float(text: str) -> float:
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m halvoren_slave", description="Slave client of the halvoren gateway.")
    sub = parser.add_subparsers(dest="command", required=True)

    drive = sub.add_parser("drive", help="one slave driven by stdin lines, events as JSON lines on stdout")
    drive.add_argument("--socket", required=True, help="the gateway's slave socket")
    drive.add_argument("--pid", type=int, default=None, help="pid in the handshake (default: own pid)")
    drive.add_argument("--version", type=int, default=PROTOCOL_VERSION, help="protocol version in the handshake")
    drive.add_argument("--no-handshake", action="store_true", help="connect without sending the handshake")

    demo = sub.add_parser("demo", help="several slave processes sending a realistic load")
    demo.add_argument("--socket", required=True, help="the gateway's slave socket")
    demo.add_argument("--slaves", type=_positive_int, default=4, help="number of slave processes (default 4)")
    demo.add_argument("--seconds", type=_non_negative_float, default=0.0, help="run time, 0 for until stopped")
    demo.add_argument("--rate", type=_positive_float, default=4.0, help="transaction arrivals per second per slave")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    if args.command == "drive":
        return run_drive(args, sys.stdin.buffer, sys.stdout)
    return run_demo(args)


if __name__ == "__main__":
    sys.exit(main())
