"""Slave client of the halvoren gateway: the worker side of the slave link.

A slave is a worker process of the monitored Python application. It connects
to the gateway's Unix socket, identifies itself with a handshake and then
sends commands. The package holds the link (`halvoren_slave.link`: framing
and `SlaveLink`), the kinds of texts and profile entries
(`halvoren_slave.kinds`), a line-driven client for the integration tests
(`drive`) and a load generator for the demo (`demo`):

    python3 -m halvoren_slave drive --socket PATH [--pid N] [--version V] [--no-handshake]
    python3 -m halvoren_slave demo --socket PATH [--slaves N] [--seconds S] [--rate R]

Python 3.11, standard library only.
"""

from halvoren_slave.kinds import *  # noqa: F401,F403 - TEXT_* and DATA_* kinds
from halvoren_slave.link import (  # noqa: F401 - the public API of the link
    DETAIL_KEYS,
    DETAIL_TEXT_KEYS,
    HANDSHAKE_NAME,
    PROTOCOL_VERSION,
    FrameError,
    FrameReader,
    LinkClosed,
    SlaveLink,
    build_detail,
    decode_param,
    encode_name,
    encode_param,
    find_running,
    frame,
    same_txid,
    text_hash,
)
