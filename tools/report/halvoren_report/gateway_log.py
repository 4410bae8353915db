"""The gateway's counters line (logged on SIGUSR1) and the transaction ledger
it gives: how many transactions the slaves sent, how many the gateway wrote
to a data server and how many it counted as lost, by reason."""
from __future__ import annotations

import dataclasses

# Counters of transactions the gateway read but did not write whole to a data
# server socket, with the words that name them. A transaction is counted in
# at most one of these, and `transactions_sent` counts the rest once the
# queues and the spool are empty.
TRANSACTION_LOSSES = [
    ("transactions_dropped_no_session", "dropped without a session"),
    ("transactions_dropped", "dropped by a full stall queue"),
    ("transactions_abandoned", "abandoned with a connection"),
    ("transactions_oversized", "oversized"),
    ("transactions_failed", "failed"),
    ("transactions_spool_full", "dropped by a full spool"),
    ("transactions_spool_corrupt", "skipped as corrupt in the spool"),
]


def parse_counters(message: str) -> dict[str, int] | None:
    """The key=value pairs of a gateway log line "... counters k=v ...", or
    None when the line is not one."""
    at = message.find(" counters ")
    if at < 0:
        return None
    out: dict[str, int] = {}
    for word in message[at + len(" counters "):].split():
        key, sep, value = word.partition("=")
        if sep and value.isdigit():
            out[key] = int(value)
    return out or None


def last_counters(path: str) -> dict[str, int] | None:
    """The last counters line of a gateway log file (None when it has none).
    Raises OSError when the file cannot be read."""
    latest = None
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            counters = parse_counters(line)
            if counters:
                latest = counters
    return latest


@dataclasses.dataclass
class Ledger:
    """The transactions of one counters line."""

    from_slaves: int  # every "end_transaction" the slaves sent
    sent: int  # written whole to a data server socket
    losses: dict[str, int]  # counter key -> transactions, only those not zero
    in_flight: int  # still queued, carried or spooled (0 once the gateway has drained)
    unsent_bytes: int  # what the kernel held of closed connections (perhaps never received)
    spooled: int | None  # None when the spool is off
    replayed: int | None
    spool_bytes: int | None  # held in memory and on disk now

    @property
    def lost(self) -> int:
        return sum(self.losses.values())

    @property
    def drained(self) -> bool:
        """Nothing left in the gateway's queues or spool."""
        return self.in_flight == 0 and not self.spool_bytes


def ledger(c: dict[str, int]) -> Ledger:
    read = c.get("commands_end_transaction", 0)
    losses = {key: c[key] for key, _ in TRANSACTION_LOSSES if c.get(key)}
    lost_after_reading = sum(n for key, n in losses.items() if key != "transactions_dropped_no_session")
    spool_on = "transactions_spooled" in c
    return Ledger(
        from_slaves=read + c.get("transactions_dropped_no_session", 0),
        sent=c.get("transactions_sent", 0),
        losses=losses,
        in_flight=max(0, read - c.get("transactions_sent", 0) - lost_after_reading),
        unsent_bytes=c.get("bytes_unsent_at_close", 0),
        spooled=c.get("transactions_spooled") if spool_on else None,
        replayed=c.get("transactions_replayed") if spool_on else None,
        spool_bytes=c.get("spool_memory_bytes", 0) + c.get("spool_disk_bytes", 0) if spool_on else None,
    )


def loss_words(losses: dict[str, int]) -> str:
    """The gateway's counted losses in words, e.g. "3 abandoned with a connection"."""
    names = dict(TRANSACTION_LOSSES)
    return ", ".join(f"{n} {names[key]}" for key, n in losses.items())
