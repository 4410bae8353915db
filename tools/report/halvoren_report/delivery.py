"""Did every transaction arrive? The transaction records at the collector
(distinct txids, and those that came more than once) against what the
gateway's counters say the slaves sent."""
from __future__ import annotations

import dataclasses

from .gateway_log import Ledger, loss_words


@dataclasses.dataclass
class Verdict:
    ok: bool | None  # None: nothing to compare with (no gateway counters)
    text: str


def verdict(records: int, distinct: int, ledger: Ledger | None) -> Verdict:
    """`records` transaction records with `distinct` txids arrived at the
    collector; `ledger` is from the gateway's last counters line (or None)."""
    duplicates = records - distinct
    twice = f"{duplicates:,} arrived more than once" if duplicates else "none twice"
    if ledger is None:
        return Verdict(None if not duplicates else False,
                       f"{records:,} transaction records at the collector, {distinct:,} distinct txids, {twice}")
    sent = ledger.from_slaves
    missing = sent - distinct
    if missing == 0 and not duplicates and ledger.drained:
        return Verdict(True, f"every transaction arrived: the slaves sent {sent:,} (the gateway's count), "
                             f"the collector received {distinct:,} distinct txids, none twice")
    parts = [f"the slaves sent {sent:,} transactions (the gateway's count), "
             f"the collector received {distinct:,} distinct txids, {twice}"]
    if missing > 0:
        text = f"{missing:,} did not arrive"
        if ledger.lost:
            text += f": the gateway counted {ledger.lost:,} lost ({loss_words(ledger.losses)})"
        if ledger.in_flight or ledger.spool_bytes:
            text += (f"; when it was counted the gateway still held {ledger.in_flight:,} "
                     f"in its queues and {ledger.spool_bytes or 0:,} bytes in its spool")
        unexplained = missing - ledger.lost - ledger.in_flight
        if unexplained > 0:
            text += (f"; {unexplained:,} were written to a connection and lost with it "
                     f"({ledger.unsent_bytes:,} bytes were still in the gateway's send buffers "
                     f"when its connections closed)")
        parts.append(text)
    elif missing < 0:
        parts.append(f"{-missing:,} more than the gateway had counted: its counters were taken before the end")
    elif not ledger.drained:
        parts.append("the gateway had not drained when counted")
    return Verdict(False, "; ".join(parts))
