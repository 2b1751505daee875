#!/usr/bin/env python3
"""Throughput of `quant_weights` on the CPU, in GB/s of fp16 input.

For each shape and quantization type it times, single-threaded and with all
threads of PyTorch's pool:
  - the operator (processed output only),
  - a pure-PyTorch vectorised implementation of the same math and byte layout
    (column abs-max, divide, round half away from zero, clamp, layout by
    reshape/permute), checked to give the same bytes,
  - a plain copy of the input bytes (the memory-bandwidth ceiling).
and checks that the operator's output is bit-identical for every thread count.

Needs a built extension (MW_BUILD_DIR, default build/) and the device stand-in
(the layout depends on the SM version; the script preloads the stand-in itself).
--sm takes the versions that the weight preparation takes, 70 to 89.

  python benchmarks/bench_quantize.py [--quick] [--sm 80] [--repeat N] [--skip-torch]
"""
import argparse
import ctypes
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("MW_BUILD_DIR", ROOT / "build"))
STANDIN = BUILD / "tests" / "libmw_standin.so"
NAMESPACE = "_quantization_wexa_h4tz8qmw2xre6"

if str(STANDIN) not in os.environ.get("LD_PRELOAD", ""):
    # The stand-in must be in place before the CUDA runtime is loaded.
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(p for p in (str(STANDIN), env.get("LD_PRELOAD", "")) if p)
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

sys.path.insert(0, str(BUILD / "python"))
import torch  # noqa: E402

import _quantization_wexa_h4tz8qmw2xre6  # noqa: E402,F401

ops = getattr(torch.ops, NAMESPACE)
standin = ctypes.CDLL(str(STANDIN))


# --- the pure-PyTorch path -------------------------------------------------------

def torch_quantize(w, int4):
    w32 = w.float()
    a = w32.abs()
    amax = torch.where(torch.isnan(a), torch.zeros_like(a), a).amax(dim=-2)
    s = amax * (1.0 / 8.0 if int4 else 1.0 / 128.0)
    x = w32 / s.unsqueeze(-2)
    t = torch.trunc(x)
    r = t + torch.where((x - t).abs() >= 0.5, torch.sign(x), torch.zeros_like(x))
    lo, hi = (-8.0, 7.0) if int4 else (-128.0, 127.0)
    q = torch.where(r < hi, r, torch.full_like(r, hi))
    q = torch.where(q > lo, q, torch.full_like(q, lo))
    if int4:
        q = torch.where(x < 2.0 ** 31, q, torch.full_like(q, -8.0))
    return q.to(torch.int8), s.to(w.dtype)


def torch_layout(q, int4, sm):
    """The processed layout of one [R, C] matrix of quantized values on SM `sm`."""
    R, C = q.shape
    biased = q.to(torch.int16) + (8 if int4 else 128)
    if sm < 75:
        # Volta: row-major; in each 32-bit word elements 0, 2, ... then 1, 3, ...
        E = 8 if int4 else 4
        v = biased.reshape(-1, E // 2, 2).transpose(1, 2).reshape(R, C)
    elif not int4:
        v = biased.reshape(R // 64, 4, 2, 4, 2, C // 2, 2).permute(5, 0, 6, 1, 3, 4, 2).reshape(R, C)
    else:
        v = biased.reshape(R // 64, 2, 2, 2, 4, 2, C // 4, 4).permute(6, 0, 7, 1, 4, 5, 2, 3).reshape(R, C)
    if not int4:
        return v.to(torch.uint8).view(torch.int8)
    v = v & 0xF
    return (v[:, 0::2] | (v[:, 1::2] << 4)).to(torch.uint8).view(torch.int8)


def torch_quant_weights(w, int4, sm):
    # Expert by expert, to bound the float temporaries.
    mats = w.reshape(-1, *w.shape[-2:])
    processed, scales = [], []
    for m in mats:
        q, s = torch_quantize(m, int4)
        processed.append(torch_layout(q, int4, sm))
        scales.append(s)
    B = w.shape[-1] // 2 if int4 else w.shape[-1]
    return [torch.stack(processed).reshape(*w.shape[:-1], B), torch.stack(scales).reshape(*w.shape[:-2], w.shape[-1])]


# --- timing -------------------------------------------------------------------------------

def best_time(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sm", type=int, default=80)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--threads", type=str, default=f"1,2,4,8,{torch.get_num_threads()}",
                   help="thread counts for the operator and the copy; the pure-PyTorch path runs at the "
                        "first and the last")
    p.add_argument("--quick", action="store_true", help="only [4096, 4096], one repetition")
    p.add_argument("--skip-torch", action="store_true", help="leave out the pure-PyTorch path")
    args = p.parse_args()
    standin.mwsi_set_device_sm(0, args.sm)
    try:
        ops.quant_weights(torch.ones(64, 64, dtype=torch.half), torch.int8, False)
    except RuntimeError as e:
        if "Unsupported Arch" not in str(e):
            raise
        p.error(f"--sm {args.sm}: the weight preparation refuses SM {args.sm} (\"Unsupported Arch\"); "
                "it prepares weights for SM 70 to 89")

    shapes = [(4096, 4096), (4096, 14336), (8, 4096, 14336)]
    if args.quick:
        shapes, args.repeat = shapes[:1], 1
    thread_counts = sorted({int(t) for t in args.threads.split(",")})
    torch_threads = {thread_counts[0], thread_counts[-1]}
    print(f"quant_weights, processed output, SM {args.sm}; GB/s of fp16 input (best of {args.repeat}); "
          f"threads {thread_counts}")
    header = f"{'shape':>18} {'type':>5} {'thr':>4} {'op GB/s':>9} {'torch GB/s':>11} {'copy GB/s':>10} " \
             f"{'op/torch':>9} {'op/copy':>8} {'op scaling':>11}"
    print(header)
    print("-" * len(header))
    torch.manual_seed(0)
    for shape in shapes:
        w = torch.randn(*shape, dtype=torch.half)
        gb = w.numel() * w.element_size() / 1e9
        repeat = args.repeat if w.numel() < 1e8 else max(1, args.repeat - 1)
        for qt, name in ((torch.int8, "int8"), (torch.quint4x2, "int4")):
            int4 = qt == torch.quint4x2
            first_out, first_time = None, None
            for threads in thread_counts:
                torch.set_num_threads(threads)
                t_op, out = best_time(lambda: ops.quant_weights(w, qt, False), repeat)
                if first_out is None:
                    first_out, first_time = out, t_op
                elif not all(torch.equal(a, b) for a, b in zip(out, first_out)):
                    print(f"ERROR: output differs between thread counts for {shape} {name}", file=sys.stderr)
                    sys.exit(1)
                t_copy, _ = best_time(lambda: w.clone(), repeat)
                t_torch = float("nan")
                if threads in torch_threads and not args.skip_torch:
                    t_torch, ref = best_time(lambda: torch_quant_weights(w, int4, args.sm), 1)
                    if not (torch.equal(ref[0], out[0])
                            and torch.equal(ref[1].view(torch.int16), out[1].view(torch.int16))):
                        print(f"ERROR: pure-PyTorch bytes differ for {shape} {name}", file=sys.stderr)
                        sys.exit(1)
                    del ref
                print(f"{str(list(shape)):>18} {name:>5} {threads:>4} {gb / t_op:9.2f} {gb / t_torch:11.2f} "
                      f"{gb / t_copy:10.2f} {t_torch / t_op:9.1f} {t_copy / t_op:8.2f} "
                      f"{first_time / t_op:10.1f}x", flush=True)
            del first_out
        del w
    if args.skip_torch:
        print("output bit-identical across thread counts (pure-PyTorch path skipped)")
    else:
        print("output bit-identical across thread counts and equal to the pure-PyTorch path")


if __name__ == "__main__":
    main()
