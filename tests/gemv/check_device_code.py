#!/usr/bin/env python3
"""Compile-only checks of the GEMV kernel units.

From each unit's object file: its device images are machine code for exactly
the five GPU versions and carry no PTX. From nvcc's resource report of each
unit: all eighteen kernels for every image, none with a stack frame, spills,
local memory or static shared memory. Prints the registers per kernel group.
"""
import argparse
import collections
import pathlib
import re
import struct
import subprocess
import sys
import tempfile

UNITS = [f"weightOnlyBatchedGemvBs{r}Int{q}b" for r in (1, 2, 3, 4) for q in (4, 8)]
IMAGES = {75, 80, 86, 89, 90}
KERNELS_PER_UNIT = 18
FAT_MAGIC = 0xBA55ED50


def fatbin_entries(obj):
    """(kind, sm) of every entry of the object's .nv_fatbin section; kind 1 is PTX, 2 machine code."""
    with tempfile.NamedTemporaryFile() as out:
        subprocess.run(["objcopy", "-O", "binary", "--only-section=.nv_fatbin", str(obj), out.name], check=True)
        data = pathlib.Path(out.name).read_bytes()
    entries = []
    off = 0
    while off + 16 <= len(data):
        magic, _version, header_size, fat_size = struct.unpack_from("<IHHQ", data, off)
        if magic != FAT_MAGIC:
            break
        pos, end = off + header_size, off + header_size + fat_size
        while pos + 32 <= end:
            kind, _v, ehs, padded = struct.unpack_from("<HHIQ", data, pos)
            sm = struct.unpack_from("<I", data, pos + 28)[0]
            if ehs == 0:
                break
            entries.append((kind, sm))
            pos += ehs + padded
        off = end
        # fatbins are 8-byte aligned inside the section
        off = (off + 7) & ~7
    return entries


ENTRY = re.compile(r"Compiling entry function '(\w+)' for 'sm_(\d+)'")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers(.*)")


def report_entries(text):
    """[(kernel, sm, frame, spill stores, spill loads, registers, rest of the 'Used' line)]"""
    out, cur = [], None
    for line in text.splitlines():
        m = ENTRY.search(line)
        if m:
            cur = {"kernel": m.group(1), "sm": int(m.group(2))}
            continue
        m = FRAME.search(line)
        if m and cur is not None:
            cur["frame"], cur["stores"], cur["loads"] = map(int, m.groups())
            continue
        m = USED.search(line)
        if m and cur is not None:
            cur["registers"], cur["rest"] = int(m.group(1)), m.group(2)
            out.append(cur)
            cur = None
    return out


def group_of(mangled):
    """(scale kind, activation scales) from the mangled kernel name."""
    scale = "group-wise" if "WeightOnlyGroupWise" in mangled else "per-channel"
    flags = re.search(r"IdentityActivationELb(\d)ELb(\d)ELb(\d)E", mangled)
    return scale, flags.group(3) == "1" if flags else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reports", required=True)
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    args.objects = [o for arg in args.objects for o in arg.split(";") if o]  # a CMake list arrives as one word
    failures = []

    objects = {u: [o for o in args.objects if pathlib.Path(o).name == f"{u}.cu.o"] for u in UNITS}
    for unit, objs in objects.items():
        if len(objs) != 1:
            failures.append(f"{unit}: expected one object file, found {objs}")
            continue
        entries = fatbin_entries(objs[0])
        ptx = [sm for kind, sm in entries if kind == 1]
        sass = {sm for kind, sm in entries if kind == 2}
        if ptx:
            failures.append(f"{unit}: PTX embedded for compute_{ptx}")
        if sass != IMAGES:
            failures.append(f"{unit}: machine code for {sorted(sass)}, expected {sorted(IMAGES)}")

    reports = pathlib.Path(args.reports)
    print(f"{'unit':34} {'scales':12} {'act. scales':11} " + " ".join(f"sm_{sm:<6}" for sm in sorted(IMAGES)))
    for unit in UNITS:
        found = sorted(reports.glob(f"*weight_only_gemv_{unit}.cu.o.txt"))
        if len(found) != 1:
            failures.append(f"{unit}: expected one resource report, found {[str(f) for f in found]}")
            continue
        rows = report_entries(found[0].read_text())
        kernels = {r["kernel"] for r in rows}
        if len(kernels) != KERNELS_PER_UNIT:
            failures.append(f"{unit}: {len(kernels)} kernels in the report, expected {KERNELS_PER_UNIT}")
        per_kernel = collections.Counter(r["kernel"] for r in rows)
        for k, count in per_kernel.items():
            sms = sorted(r["sm"] for r in rows if r["kernel"] == k)
            if set(sms) != IMAGES or count != len(IMAGES):
                failures.append(f"{unit}: {k} compiled for {sms}")
        regs = collections.defaultdict(list)
        for r in rows:
            if r["frame"] or r["stores"] or r["loads"]:
                failures.append(f"{unit}: {r['kernel']} sm_{r['sm']}: {r['frame']} bytes stack frame, "
                                f"{r['stores']}/{r['loads']} bytes spilled")
            if "lmem" in r["rest"] or "smem" in r["rest"]:
                failures.append(f"{unit}: {r['kernel']} sm_{r['sm']}: {r['rest'].strip()}")
            regs[group_of(r["kernel"]) + (r["sm"],)].append(r["registers"])
        for scale in ("per-channel", "group-wise"):
            for ascale in (False, True):
                cells = []
                for sm in sorted(IMAGES):
                    v = regs.get((scale, ascale, sm), [])
                    cells.append(f"{min(v)}-{max(v)}" if v else "-")
                print(f"{unit:34} {scale:12} {str(ascale):11} " + " ".join(f"{c:10}" for c in cells))

    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
