#!/usr/bin/env python3
"""The gameplay hash of a guest RAM dump (2 MiB) over a gameplay_state_regions.toml, computed
apart from the program: FNV-1a 64 of every row's included bytes in table order, and each
row's own (0 for a row with no bytes). Prints the total, then each row's, as 16 hexadecimal
digits separated by commas, as the columns of the gameplay-hash log from the third on.

Usage: gameplay_hash.py RAM.bin gameplay_state_regions.toml
"""
import sys
import tomllib

RAM_BYTES = 0x200000
BASIS, PRIME, MASK = 0xcbf29ce484222325, 0x100000001b3, (1 << 64) - 1


def in_ram(addr):
    return (addr & 0x1FFFFFFF) < RAM_BYTES


def word(ram, addr):
    if not in_ram(addr) or (addr & 0x1FFFFF) > RAM_BYTES - 4:
        return None
    off = addr & 0x1FFFFF
    return int.from_bytes(ram[off:off + 4], "little")


def extent(ram, r):
    kind, addr, size = r["kind"], r["address"], r["size"]
    second, stride = r.get("second", 0), r.get("stride", 0)
    if kind == "plain":
        if not in_ram(addr):
            return 0, 0
        base = addr
    else:
        base = word(ram, addr)
        if not base:
            return 0, 0
    off, n = base & 0x1FFFFF, size
    if kind == "pointer_end":
        end = word(ram, second)
        if end is None:
            return 0, 0
        n = 0 if end < base else min(size, end - base)
    elif kind == "pointer_count":
        count = word(ram, second)
        if count is None:
            return 0, 0
        n = min(size, count * stride) if count * stride < size else size
    elif kind == "scan":
        at, term = second & 0xFF, (second >> 8) & 0xFF
        if at < stride:
            records = 0
            while (records + 1) * stride <= size and off + (records + 1) * stride <= RAM_BYTES:
                if ram[off + records * stride + at] == term:
                    break
                records += 1
            n = records * stride
    return off, min(n, RAM_BYTES - off)


def main():
    ram = open(sys.argv[1], "rb").read()
    assert len(ram) == RAM_BYTES, len(ram)
    rows = tomllib.load(open(sys.argv[2], "rb")).get("region", [])
    total, own = BASIS, []
    for r in rows:
        off, n = extent(ram, r)
        excluded = set(r.get("exclude", []))
        per_record = r.get("per_record", False) and r.get("stride", 0)
        h, folded = BASIS, 0
        for i in range(n):
            pos = i % r["stride"] if per_record else i
            if pos in excluded:
                continue
            h = ((h ^ ram[off + i]) * PRIME) & MASK
            total = ((total ^ ram[off + i]) * PRIME) & MASK
            folded += 1
        own.append(h if folded else 0)
    print(",".join("%016x" % v for v in [total] + own))


if __name__ == "__main__":
    main()
