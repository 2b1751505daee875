"""The weight-preparation operators `quant_weights` and `preprocess_weights`.

Argument checks run before the device is queried, so they run in this
process; everything that reaches the layout needs a device and runs beside
the stand-in. Results are checked against a reference written with tensor
reshapes from the closed form of the layout.
"""
import os
import pathlib

import pytest
import torch

from conftest import NAMESPACE, run_with_standin

HERE = pathlib.Path(__file__).resolve().parent


# --- reference -------------------------------------------------------------------------

def reference_quantize(w, int4):
    """[..., R, C] float weights -> (row-major quantized values as int8, float scales)."""
    w32 = w.float()
    a = w32.abs()
    amax = torch.where(torch.isnan(a), torch.zeros_like(a), a).amax(dim=-2)  # a NaN never wins
    s = amax * (1.0 / 8.0 if int4 else 1.0 / 128.0)
    x = w32 / s.unsqueeze(-2)
    t = torch.trunc(x)
    r = t + torch.where((x - t).abs() >= 0.5, torch.sign(x), torch.zeros_like(x))  # halves away from zero
    lo, hi = (-8.0, 7.0) if int4 else (-128.0, 127.0)
    q = torch.where(r < hi, r, torch.full_like(r, hi))  # NaN -> hi
    q = torch.where(q > lo, q, torch.full_like(q, lo))
    if int4:  # NaN and 2^31 or more convert to INT32_MIN, hence -8
        q = torch.where(x < 2.0 ** 31, q, torch.full_like(q, -8.0))
    return q.to(torch.int8), s


def pack_int4(q):
    """[..., C] int4 values -> [..., C / 2] bytes, even element low."""
    v = q.to(torch.int16) & 0xF
    return (v[..., 0::2] | (v[..., 1::2] << 4)).to(torch.uint8).view(torch.int8)


def unpack_int4(b):
    v = b.view(torch.uint8).to(torch.int16)
    lo, hi = v & 0xF, v >> 4
    out = torch.stack([lo, hi], dim=-1).flatten(-2)
    return torch.where(out >= 8, out - 16, out).to(torch.int8)


def reference_layout(q, int4, sm):
    """One [R, C] matrix of quantized values -> processed bytes [R, C or C / 2] as int8."""
    R, C = q.shape
    biased = q.to(torch.int16) + (8 if int4 else 128)
    if sm < 75:
        E = 8 if int4 else 4
        v = biased.reshape(-1, E // 2, 2).transpose(1, 2).reshape(R, C)  # elements 0, 2, ... then 1, 3, ...
    elif not int4:
        # k = 64 kt + 16 kb + 8 k3 + 2 k2 + k1, n = 2 ng + ni
        v = biased.reshape(R // 64, 4, 2, 4, 2, C // 2, 2).permute(5, 0, 6, 1, 3, 4, 2).reshape(R, C)
    else:
        # k = 64 kt + 32 kb + 16 k4 + 8 k3 + 2 k2 + k1, n = 4 ng + ni; k3 picks the nibble
        v = biased.reshape(R // 64, 2, 2, 2, 4, 2, C // 4, 4).permute(6, 0, 7, 1, 4, 5, 2, 3).reshape(R, C)
    if int4:
        v = v & 0xF
        return (v[:, 0::2] | (v[:, 1::2] << 4)).to(torch.uint8).view(torch.int8)
    return v.to(torch.uint8).view(torch.int8)


def reference_quant_weights(w, int4, sm):
    q, s = reference_quantize(w, int4)
    unprocessed = pack_int4(q) if int4 else q
    mats = q.reshape(-1, *q.shape[-2:])
    processed = torch.stack([reference_layout(m, int4, sm) for m in mats]).reshape(unprocessed.shape)
    return unprocessed, processed, s.to(w.dtype)


def readable_weights(shape, dtype):
    """Weights whose quantized values follow their position (a wrong permutation shows)."""
    R, C = shape[-2:]
    k = torch.arange(R).unsqueeze(1)
    n = torch.arange(C).unsqueeze(0)
    w = ((k + 3 * n) % 255 - 127).float() / 127.0
    w[0] = 1.0  # every column's maximum is 1
    w = w.expand(*shape[:-2], R, C) if len(shape) == 3 else w
    if len(shape) == 3:
        w = w * torch.arange(1, shape[0] + 1).float().view(-1, 1, 1)  # a different scale per expert
    return w.to(dtype).contiguous()


def errors_of(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the type is part of the check
        return type(e).__name__, str(e)
    return None


# --- registration and dispatch ---------------------------------------------------------------

def test_schemas_and_dispatch_keys(ext):
    ops = getattr(torch.ops, NAMESPACE)
    # The parser normalises the blank after "quant_type," when printing.
    assert str(ops.preprocess_weights.default._schema) == (
        f"{NAMESPACE}::preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor")
    assert str(ops.quant_weights.default._schema) == (
        f"{NAMESPACE}::quant_weights(Tensor origin_weight, ScalarType quant_type, "
        "bool return_unprocessed_quantized_tensor) -> Tensor[]")
    for name in ("preprocess_weights", "quant_weights"):
        qualified = f"{NAMESPACE}::{name}"
        assert torch._C._dispatch_has_kernel_for_dispatch_key(qualified, "CPU")
        for key in ("CUDA", "Meta", "AutogradCPU", "CompositeImplicitAutograd"):
            assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualified, key), (name, key)
    # Another device's tensors stop in the dispatcher, before any check of ours.
    meta = torch.empty(64, 64, dtype=torch.half, device="meta")
    for call in (lambda: ops.quant_weights(meta, torch.int8, False),
                 lambda: ops.preprocess_weights(meta.to(torch.int8), False)):
        kind, text = errors_of(call)
        assert kind == "NotImplementedError" and "Meta" in text


@pytest.mark.gpu
def test_cuda_tensors_are_refused_by_the_dispatcher(ext):
    ops = getattr(torch.ops, NAMESPACE)
    w = torch.randn(64, 64, dtype=torch.half, device="cuda")
    for call in (lambda: ops.quant_weights(w, torch.int8, False),
                 lambda: ops.preprocess_weights(w.to(torch.int8), False)):
        kind, text = errors_of(call)
        assert kind == "NotImplementedError" and "CUDA" in text


# --- argument checks -------------------------------------------------------------------------

QUANT_CHECKS = [
    # (weight, quant type, message); the first failing check of the documented order wins
    (lambda: torch.zeros(64, 64, dtype=torch.double).t(), torch.int8, "weight must be contiguous"),
    (lambda: torch.zeros(64, 64).t(), torch.int8, "weight must be contiguous"),
    (lambda: torch.zeros(0, 64, dtype=torch.half), torch.int8, "weight should not be empty tensor"),
    (lambda: torch.zeros(0, dtype=torch.double), torch.uint8, "weight should not be empty tensor"),
    (lambda: torch.zeros(64, dtype=torch.double), torch.int8, "Invalid dim. The dim of weight should be 2 or 3"),
    (lambda: torch.zeros(2, 2, 64, 64, dtype=torch.half), torch.int8,
     "Invalid dim. The dim of weight should be 2 or 3"),
    (lambda: torch.zeros(64, 64, dtype=torch.double), torch.uint8, "Invalid datatype. Weight must be FP16 or FP32"),
    (lambda: torch.zeros(64, 64, dtype=torch.bfloat16), torch.int8, "Invalid datatype. Weight must be FP16 or FP32"),
    (lambda: torch.zeros(64, 64, dtype=torch.int8), torch.int8, "Invalid datatype. Weight must be FP16 or FP32"),
    (lambda: torch.zeros(64, 64, dtype=torch.half), torch.uint8, "Must be int4 or int8 quantization"),
    (lambda: torch.zeros(64, 64), torch.half, "Must be int4 or int8 quantization"),
    (lambda: torch.zeros(64, 64), torch.quint8, "Must be int4 or int8 quantization"),
]


@pytest.mark.parametrize("make, quant_type, message", QUANT_CHECKS)
def test_quant_weights_check_order(ext, make, quant_type, message):
    ops = getattr(torch.ops, NAMESPACE)
    assert errors_of(lambda: ops.quant_weights(make(), quant_type, True)) == ("RuntimeError", message)


PREPROCESS_CHECKS = [
    # Only a dense int8 matrix or stack of matrices is read.
    (lambda: torch.zeros(64, 128, dtype=torch.int8).t(), "origin_weight must be contiguous"),
    (lambda: torch.zeros(64, 128, dtype=torch.int8)[:, :64], "origin_weight must be contiguous"),
    (lambda: torch.zeros(64, dtype=torch.int8), "Invalid dim. The dim of origin_weight should be 2 or 3"),
    (lambda: torch.zeros(1, 1, 64, 64, dtype=torch.int8), "Invalid dim. The dim of origin_weight should be 2 or 3"),
    (lambda: torch.zeros(64, 64, dtype=torch.uint8), "origin_weight must be an int8 tensor"),
    (lambda: torch.zeros(64, 16, dtype=torch.int32), "origin_weight must be an int8 tensor"),
    (lambda: torch.zeros(64, 64, dtype=torch.half), "origin_weight must be an int8 tensor"),
]


@pytest.mark.parametrize("make, message", PREPROCESS_CHECKS)
@pytest.mark.parametrize("is_int4", [False, True])
def test_preprocess_weights_checks(ext, make, message, is_int4):
    ops = getattr(torch.ops, NAMESPACE)
    assert errors_of(lambda: ops.preprocess_weights(make(), is_int4)) == ("RuntimeError", message)


@pytest.mark.skipif(torch.cuda.is_available(), reason="a real GPU answers the device query")
def test_no_device_fails_in_the_sm_query(ext):
    ops = getattr(torch.ops, NAMESPACE)
    prefix = "[MW][ERROR] CUDA runtime error: <unknown> utils/cuda_utils.h:"
    for call in (lambda: ops.quant_weights(torch.ones(64, 64, dtype=torch.half), torch.int8, False),
                 lambda: ops.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8), False)):
        kind, text = errors_of(call)
        assert kind == "RuntimeError" and text.startswith(prefix), text


# --- results beside the stand-in ---------------------------------------------------------------

PRELUDE = f"""
import sys
sys.path.insert(0, {str(HERE)!r})
from test_weight_ops import errors_of, readable_weights
results = {{}}
"""


def run_ops(code, tmp_path, sm=80):
    out = tmp_path / "results.pt"
    r = run_with_standin(PRELUDE + code + f"\ntorch.save(results, {str(out)!r})\n", sm=sm)
    assert r.returncode == 0, r.stderr[-4000:]
    return torch.load(out)


CASES = [
    # (name, shape, dtype, quant type)
    ("fp16-int8", (128, 192), torch.half, torch.int8),
    ("fp16-int4", (128, 192), torch.half, torch.quint4x2),
    ("fp32-int8", (64, 256), torch.float, torch.int8),
    ("fp32-int4", (192, 64), torch.float, torch.quint4x2),
    ("fp16-int8-experts", (3, 64, 128), torch.half, torch.int8),
    ("fp32-int4-experts", (2, 128, 64), torch.float, torch.quint4x2),
]


def test_outputs_shapes_and_bytes(tmp_path):
    got = run_ops(f"""
        for name, shape, dtype, qt in {CASES!r}:
            w = readable_weights(shape, dtype)
            three = ops.quant_weights(w, qt, True)
            two = ops.quant_weights(w, qt, False)
            again = ops.preprocess_weights(three[0], qt == torch.quint4x2)
            results[name] = dict(w=w, three=three, two=two, again=again)
        """.replace("\n        ", "\n"), tmp_path)
    for name, shape, dtype, qt in CASES:
        r = got[name]
        int4 = qt == torch.quint4x2
        *lead, R, C = shape
        B = C // 2 if int4 else C
        unprocessed, processed, scales = r["three"]
        assert [t.shape for t in r["three"]] == [torch.Size([*lead, R, B])] * 2 + [torch.Size([*lead, C])], name
        assert [t.dtype for t in r["three"]] == [torch.int8, torch.int8, dtype], name
        assert not any(t.requires_grad for t in r["three"])
        assert len(r["two"]) == 2
        assert torch.equal(r["two"][0], processed) and torch.equal(r["two"][1], scales), name
        ref_u, ref_p, ref_s = reference_quant_weights(r["w"], int4, 80)
        assert torch.equal(unprocessed, ref_u), name
        assert torch.equal(scales.view(torch.int16 if dtype == torch.half else torch.int32),
                           ref_s.view(torch.int16 if dtype == torch.half else torch.int32)), name
        assert torch.equal(processed, ref_p), name
        # preprocess_weights of the unprocessed tensor rebuilds the processed one, 2-D and 3-D.
        assert torch.equal(r["again"], processed), name


def test_random_weights_against_reference(tmp_path):
    got = run_ops("""
torch.manual_seed(0)
for int4 in (False, True):
    w = torch.randn(2, 256, 320, dtype=torch.half) * torch.rand(1, 1, 320, dtype=torch.half)
    w[0, :, 5] = 0                      # an all-zero column
    w[1, 7, 9] = float("nan")
    w[1, 8, 10] = float("inf")
    results[int4] = (w, ops.quant_weights(w, torch.quint4x2 if int4 else torch.int8, True))
""", tmp_path)
    for int4, (w, (unprocessed, processed, scales)) in got.items():
        ref_u, ref_p, ref_s = reference_quant_weights(w, int4, 80)
        assert torch.equal(unprocessed, ref_u)
        assert torch.equal(processed, ref_p)
        assert torch.equal(scales.view(torch.int16), ref_s.view(torch.int16))


def test_generations_and_device_failures(tmp_path):
    got = run_ops("""
w = readable_weights((128, 128), torch.half)
for sm in (70, 72, 75, 80, 86, 89, 90, 60):
    standin.mwsi_set_device_sm(0, sm)
    for qt in (torch.int8, torch.quint4x2):
        key = (sm, str(qt))
        e = errors_of(lambda: ops.quant_weights(w, qt, True))
        results[key] = e if e else ops.quant_weights(w, qt, True)
        results[("pre",) + key] = errors_of(lambda: ops.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8), qt == torch.quint4x2))
standin.mwsi_set_device_sm(0, 80)
standin.mwsi_fail_call(b"cudaGetDevice", 1, 100)
results["fail-quant"] = errors_of(lambda: ops.quant_weights(w, torch.int8, False))
standin.mwsi_fail_call(b"cudaDeviceGetAttribute", 2, 100)
results["fail-pre"] = errors_of(lambda: ops.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8), False))
""", tmp_path)
    for qt, int4 in ((torch.int8, False), (torch.quint4x2, True)):
        key = lambda sm: (sm, str(qt))  # noqa: E731
        w = readable_weights((128, 128), torch.half)
        for sm in (70, 72, 75, 80, 86, 89):
            ref_u, ref_p, _ = reference_quant_weights(w, int4, sm)
            assert torch.equal(got[key(sm)][1], ref_p), sm
            assert got[("pre",) + key(sm)] is None
        # Turing and Ampere share the layout byte for byte; Volta keeps the row order.
        assert torch.equal(got[key(75)][1], got[key(80)][1])
        assert not torch.equal(got[key(70)][1], got[key(80)][1])
        for sm in (90, 60):
            kind, text = got[key(sm)]
            assert kind == "RuntimeError"
            assert text.startswith("[MW][ERROR] Unsupported Arch Assertion fail: cutlass_kernels/cutlass_preprocessors.cc:")
            assert got[("pre",) + key(sm)][1] == text
    for name in ("fail-quant", "fail-pre"):
        kind, text = got[name]
        assert kind == "RuntimeError"
        assert text.startswith("[MW][ERROR] CUDA runtime error: <unknown> utils/cuda_utils.h:"), text


def test_refused_shapes(tmp_path):
    got = run_ops("""
cases = {
    # packed int4 with an odd number of columns: the rows are floor(C / 2) bytes
    "int4-odd-cols-sm80": lambda: ops.quant_weights(torch.ones(64, 129, dtype=torch.half), torch.quint4x2, False),
    "int4-odd-cols-sm70": lambda: (standin.mwsi_set_device_sm(0, 70),
                                   ops.quant_weights(torch.ones(16, 9, dtype=torch.half), torch.quint4x2, True)),
    # int8 with an odd multiple of 32 rows
    "int8-96-rows-quant": lambda: ops.quant_weights(torch.ones(96, 64), torch.int8, False),
    "int8-96-rows-pre": lambda: ops.preprocess_weights(torch.zeros(96, 64, dtype=torch.int8), False),
    "int8-3d-32-rows-pre": lambda: ops.preprocess_weights(torch.zeros(2, 32, 128, dtype=torch.int8), False),
    "int4-rows": lambda: ops.preprocess_weights(torch.zeros(16, 32, dtype=torch.int8), True),
    "int8-cols": lambda: ops.quant_weights(torch.ones(64, 32), torch.int8, False),
}
for name, call in cases.items():
    standin.mwsi_set_device_sm(0, 80)
    results[name] = errors_of(call)
""", tmp_path)
    head = "[MW][ERROR] "
    tail = " Assertion fail: cutlass_kernels/cutlass_preprocessors.cc:"
    odd = "Invalid shape for quantized tensor. The number of cols of a packed int4 matrix must be even but the number of cols is "
    rows64 = "The number of rows must be a multiple of 64 for interleaving but the number of rows is "
    expected = {
        "int4-odd-cols-sm80": odd + "129.",
        "int4-odd-cols-sm70": odd + "9.",
        "int8-96-rows-quant": rows64 + "96.",
        "int8-96-rows-pre": rows64 + "96.",
        "int8-3d-32-rows-pre": rows64 + "32.",
        "int4-rows": "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of 32",
        "int8-cols": "The number of columns must be a multiple of 64 but the number of columns is 32",
    }
    for name, message in expected.items():
        kind, text = got[name]
        assert kind == "RuntimeError", name
        assert text.startswith(head + message + tail), (name, text)


def test_accepted_shapes_per_generation(tmp_path):
    # The rules of the README's table, on every [k, n] of a grid around them.
    sizes = [1, 2, 4, 6, 8, 12, 16, 32, 48, 64, 96, 128, 192]
    got = run_ops(f"""
for sm in (70, 72, 75, 80, 86, 89):
    standin.mwsi_set_device_sm(0, sm)
    for qt in (torch.int8, torch.quint4x2):
        for k in {sizes!r}:
            for n in {sizes!r}:
                w = torch.ones(k, n, dtype=torch.half)
                results[(sm, str(qt), k, n)] = errors_of(lambda: ops.quant_weights(w, qt, False)) is None
""", tmp_path)
    for (sm, qt, k, n), accepted in got.items():
        int4 = qt == str(torch.quint4x2)
        if sm < 75:
            rule = n % 2 == 0 and k * n % 8 == 0 if int4 else k * n % 4 == 0
        else:
            rule = k % 64 == 0 and n % 64 == 0
        assert accepted == rule, (sm, qt, k, n)
