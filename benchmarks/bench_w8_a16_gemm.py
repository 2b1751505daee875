#!/usr/bin/env python3
"""w8_a16_gemm (int8 weights, fp16 activations) against torch.matmul in fp16.

For every shape (n, k) and row count m: the median of at least 100 timed
runs (CUDA events around each), weight buffers rotated so that the working
set exceeds the L2 cache, the speedup over fp16 and the fraction of the
GPU's peak memory bandwidth reached (bytes of weights, scales, input and
output over the time). Checks the small-batch targets: at m = 1 at least
85% of peak bandwidth and 1.85x fp16; m = 4 within 1.10x of m = 1; m = 5
(the GEMM) within 1.25x of m = 4.

Without a CUDA GPU it says so and exits with status 0.

    python benchmarks/bench_w8_a16_gemm.py [--runs 200] [--shapes 4096x4096,...] [--strict]
"""
import argparse
import math
import os
import pathlib
import statistics
import sys

ROWS = [1, 2, 3, 4, 5, 8, 16, 32, 64, 128, 512, 4096]
SHAPES = [(4096, 4096), (11008, 4096), (4096, 11008), (12288, 4096), (28672, 8192)]
NAMESPACE = "_quantization_wexa_h4tz8qmw2xre6"


def load_ops():
    import torch
    root = pathlib.Path(__file__).resolve().parents[1]
    build = pathlib.Path(os.environ.get("MW_BUILD_DIR", root / "build"))
    sys.path.insert(0, str(build / "python"))
    __import__(NAMESPACE)
    return getattr(torch.ops, NAMESPACE)


def median_ms(fn, copies, runs, warmup=10):
    import torch
    for i in range(warmup):
        fn(i % copies)
    starts = [torch.cuda.Event(enable_timing=True) for _ in range(runs)]
    ends = [torch.cuda.Event(enable_timing=True) for _ in range(runs)]
    for i in range(runs):
        starts[i].record()
        fn(i % copies)
        ends[i].record()
    torch.cuda.synchronize()
    return statistics.median(s.elapsed_time(e) for s, e in zip(starts, ends))


def copies_for(buffer_bytes, l2_bytes):
    # enough distinct buffers that consecutive runs never find their weights in L2
    return max(2, math.ceil(2 * l2_bytes / buffer_bytes) + 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--shapes", default=",".join(f"{n}x{k}" for n, k in SHAPES))
    ap.add_argument("--strict", action="store_true", help="exit with status 1 when a target is missed")
    args = ap.parse_args()
    if args.runs < 100:
        ap.error("--runs must be at least 100")

    import torch
    if not torch.cuda.is_available():
        print("no CUDA GPU on this machine: nothing to benchmark")
        return 0
    ops = load_ops()
    props = torch.cuda.get_device_properties(0)
    # memory_clock_rate is in kHz, two transfers per clock; the bus width in bits.
    peak = 2.0 * props.memory_clock_rate * 1e3 * props.memory_bus_width / 8
    l2 = props.L2_cache_size
    print(f"{props.name}: sm {props.major}{props.minor}, {props.multi_processor_count} SMs, "
          f"peak memory bandwidth {peak / 1e9:.0f} GB/s, L2 {l2 / 2**20:.0f} MiB, median of {args.runs} runs")

    shapes = [tuple(int(v) for v in s.split("x")) for s in args.shapes.split(",")]
    missed = []
    for n, k in shapes:
        g = torch.Generator().manual_seed(n + k)
        w = (torch.randn(k, n, generator=g) * 0.02).half()
        processed, scales = ops.quant_weights(w, torch.int8, False)
        cq = copies_for(processed.numel(), l2)
        cf = copies_for(2 * w.numel(), l2)
        wq = [processed.cuda() for _ in range(cq)]
        sq = [scales.cuda() for _ in range(cq)]
        wf = [w.cuda() for _ in range(cf)]
        del w, processed
        print(f"\nn = {n}, k = {k}: {cq} int8 and {cf} fp16 weight buffers rotated")
        print(f"{'m':>5} {'w8a16 us':>10} {'fp16 us':>10} {'speedup':>8} {'GB/s':>8} {'of peak':>8}")
        times = {}
        for m in ROWS:
            x = torch.randn(m, k, device="cuda").half()
            tq = median_ms(lambda i: ops.w8_a16_gemm(x, wq[i % cq], sq[i % cq]), cq, args.runs)
            tf = median_ms(lambda i: torch.matmul(x, wf[i % cf]), cf, args.runs)
            moved = n * k + 2 * n + 2 * m * k + 2 * m * n
            bw = moved / (tq * 1e-3)
            times[m] = (tq, tf, bw / peak)
            print(f"{m:>5} {tq * 1e3:>10.1f} {tf * 1e3:>10.1f} {tf / tq:>7.2f}x {bw / 1e9:>8.0f} {bw / peak:>7.1%}")
        t1, f1, frac1 = times[1]
        checks = [
            ("m = 1 at least 85% of peak bandwidth", frac1 >= 0.85),
            ("m = 1 at least 1.85x fp16", f1 / t1 >= 1.85),
            ("m = 4 within 1.10x of m = 1", times[4][0] <= 1.10 * t1),
            ("m = 5 within 1.25x of m = 4", times[5][0] <= 1.25 * times[4][0]),
        ]
        for what, ok in checks:
            print(f"  {'met   ' if ok else 'MISSED'} {what}")
            if not ok:
                missed.append(f"{n}x{k}: {what}")
        del wq, sq, wf
        torch.cuda.empty_cache()

    print("\nall targets met" if not missed else f"\n{len(missed)} target(s) missed")
    return 1 if missed and args.strict else 0


if __name__ == "__main__":
    sys.exit(main())
