"""The sinks of compare.py find every transaction record, wherever the reads
of the byte stream cut it."""
from __future__ import annotations

import io
import random
import unittest

import compare


def transaction_record(txid: int) -> bytes:
    """A transaction record request as the gateway sends it, from the
    request code on: nine Numbers of various widths, then the Int64 id."""
    numbers = b"".join(bytes([n]) + bytes(range(1, n + 1)) for n in (6, 1, 2, 1, 8, 1, 3, 1, 1))
    rest = b"\x05\x01\x0a\x00\x00\x01" + b"\x00" * 4
    return compare.TRANSACTION_REQUEST + numbers + b"\x08" + txid.to_bytes(8, "big") + rest


def stream(txids: list[int], seed: int) -> bytes:
    """The records with other frames' bytes between them, some of which
    begin like a record request."""
    rng = random.Random(seed)
    parts = []
    for txid in txids:
        parts.append(bytes(rng.randrange(256) for _ in range(rng.randrange(40))))
        parts.append(compare.TRANSACTION_REQUEST[: rng.randrange(len(compare.TRANSACTION_REQUEST))])
        parts.append(transaction_record(txid))
    return b"".join(parts)


def chunks(data: bytes, seed: int, largest: int) -> list[bytes]:
    rng = random.Random(seed)
    out, at = [], 0
    while at < len(data):
        n = rng.randint(1, largest)
        out.append(data[at:at + n])
        at += n
    return out


class FakeLink:
    """Hands out the given chunks to recv_into, one a call, then the end."""

    def __init__(self, pieces: list[bytes]) -> None:
        self._pieces = list(pieces)

    def recv_into(self, view) -> int:
        if not self._pieces:
            return 0
        piece = self._pieces.pop(0)
        if len(piece) > len(view):
            self._pieces.insert(0, piece[len(view):])
            piece = piece[: len(view)]
        view[: len(piece)] = piece
        return len(piece)


class TransactionIdsTest(unittest.TestCase):
    def test_every_record_found_once_in_order_whatever_the_cuts(self):
        txids = [10**11 + i for i in range(200)]
        data = stream(txids, seed=1)
        for seed, largest in ((2, 1), (3, 7), (4, 40), (5, 300), (6, len(data))):
            with self.subTest(largest=largest):
                found, tail = [], b""
                for piece in chunks(data, seed, largest):
                    buffered = tail + piece
                    ids, keep = compare.transaction_ids(buffered)
                    found += ids
                    tail = buffered[keep:]
                self.assertEqual(found, [str(t) for t in txids])

    def test_a_record_without_its_id_is_skipped(self):
        bad = transaction_record(5).replace(b"\x08" + (5).to_bytes(8, "big"), b"\x07" + bytes(8))
        ids, _ = compare.transaction_ids(bad + transaction_record(6))
        self.assertEqual(ids, ["6"])

    def test_a_record_cut_short_is_kept_whole_for_the_next_read(self):
        record = transaction_record(7)
        for cut in range(len(compare.TRANSACTION_REQUEST), len(record) - 10):
            ids, keep = compare.transaction_ids(b"xyz" + record[:cut])
            self.assertEqual((ids, keep), ([], 3), cut)


class CountRecordsTest(unittest.TestCase):
    def test_counts_every_record_whatever_the_cuts(self):
        data = stream([1000 + i for i in range(300)], seed=7)
        for seed, largest in ((8, 1), (9, 11), (10, 500), (11, 1 << 21)):
            with self.subTest(largest=largest):
                out = io.BytesIO()
                self.assertEqual(compare.count_records(FakeLink(chunks(data, seed, largest)), out), 0)
                lines = out.getvalue().split(b"\n")[:-1]
                self.assertEqual(lines[-1], b"count 300")
                counts = [int(line.split()[1]) for line in lines]
                self.assertEqual(counts, sorted(set(counts)))


class CollectorLineTest(unittest.TestCase):
    """The lines of halvoren-collector --count-transactions."""

    def watcher(self) -> compare.Watcher:
        # A Watcher without its reading thread: only the fields the line
        # function sets.
        watcher = compare.Watcher.__new__(compare.Watcher)
        watcher.count, watcher.arrivals, watcher.answered = 0, {}, False
        return watcher

    def test_counts_and_the_session_answer(self):
        cases = [
            (b'{"time":"T","conn":1,"event":"connected","peer":"127.0.0.1:5"}\n', None, False),
            (b'{"time":"T","conn":1,"event":"tls","ok":true,"version":"TLSv1.3",'
             b'"client_certificate":false}\n', None, False),
            (b'{"time":"T","conn":1,"stream":1,"kind":"request","request_id":1}\n', None, False),
            (b'{"time":"T","conn":1,"event":"session","request_id":1,"status":1,'
             b'"answered":"OK"}\n', None, True),
            (b'{"time":"T","conn":1,"event":"transactions","count":12345}\n', 12345, False),
            (b'{"time":"T","conn":1,"event":"disconnected","reason":"eof"}\n', None, False),
        ]
        for line, count, answered in cases:
            with self.subTest(line=line):
                watcher = self.watcher()
                self.assertEqual(compare.collector_line(line, watcher), count)
                self.assertEqual(watcher.answered, answered)


if __name__ == "__main__":
    unittest.main()
