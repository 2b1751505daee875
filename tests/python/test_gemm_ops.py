"""The GEMM operators `w8_a16_gemm` and `w8_a16_gemm_`: registration and
dispatch here; on a GPU, end to end against a reference built from the
dequantized weights (`quant_weights` makes the weights, so the layout and
the kernel are tested together)."""
import ctypes

import pytest
import torch

from conftest import NAMESPACE


def _ops():
    return getattr(torch.ops, NAMESPACE)


def _error(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type is what is checked
        return type(e).__name__, str(e)
    return None


# --- registration and dispatch ---------------------------------------------------------------

SCHEMAS = {
    "w8_a16_gemm": "w8_a16_gemm(Tensor input, Tensor weight, Tensor scale) -> Tensor",
    "w8_a16_gemm_": "w8_a16_gemm_(Tensor input, Tensor weight, Tensor scale, Tensor! output,int m, int n, int k) "
                    "-> Tensor",
}


def test_schemas_and_dispatch_keys(ext):
    ops = _ops()
    for name, text in SCHEMAS.items():
        registered = getattr(ops, name).default._schema
        # Compared as parsed schemas: the printer renders "Tensor!" as an
        # anonymous alias set.
        assert registered == torch._C.parse_schema(f"{NAMESPACE}::{text}"), name
        assert registered.arguments[3].alias_info.is_write if name == "w8_a16_gemm_" else True
        qualified = f"{NAMESPACE}::{name}"
        assert torch._C._dispatch_has_kernel_for_dispatch_key(qualified, "CUDA")
        for key in ("CPU", "Meta", "AutogradCUDA", "CompositeImplicitAutograd"):
            assert not torch._C._dispatch_has_kernel_for_dispatch_key(qualified, key), (name, key)
    names = sorted(s.name for s in torch._C._jit_get_all_schemas() if s.name.startswith(NAMESPACE + "::"))
    assert names == sorted(f"{NAMESPACE}::{n}" for n in ("w8_a16_gemm", "w8_a16_gemm_", "preprocess_weights",
                                                          "quant_weights"))


def test_cpu_tensors_are_refused_by_the_dispatcher(ext):
    ops = _ops()
    x = torch.zeros(8, 64, dtype=torch.half)
    w = torch.zeros(64, 64, dtype=torch.int8)
    s = torch.ones(64, dtype=torch.half)
    out = torch.empty(8, 64, dtype=torch.half)
    for call in (lambda: ops.w8_a16_gemm(x, w, s), lambda: ops.w8_a16_gemm_(x, w, s, out, 8, 64, 64)):
        kind, text = _error(call)
        assert kind == "NotImplementedError" and "'CPU' backend" in text


# --- on a GPU ----------------------------------------------------------------------------------

def _quantized(k, n, seed, small_integers=False):
    """(processed weight, scales, dequantized weight) on the GPU. With
    small_integers, rows 1 to k - 1 hold -1, 0 or 1 and row 0 the column
    maximum 8: every scale is 8 / 128 = 2^-4 and the other weights quantize
    to exactly -16, 0 or 16 (row 0 clips to 127; `_small_input` zeroes the
    input column that meets it). Products and sums are then small integers,
    exact in fp32 and in the fp16 result."""
    g = torch.Generator().manual_seed(seed)
    if small_integers:
        w = torch.randint(-1, 2, (k, n), generator=g).half()
        w[0] = 8.0
    else:
        w = torch.randn(k, n, generator=g).half()
    unprocessed, processed, scales = _ops().quant_weights(w, torch.int8, True)
    deq = unprocessed.float() * scales.float()
    return processed.cuda(), scales.cuda(), deq.cuda()


def _small_input(*sizes, seed=0):
    g = torch.Generator().manual_seed(seed)
    x = torch.randint(-1, 2, sizes, generator=g).half()
    x[..., 0] = 0
    return x.cuda()


def _fp16_ulp(x):
    e = torch.floor(torch.log2(x.abs().clamp(min=2.0 ** -14)))
    return torch.pow(2.0, e - 10).clamp(min=2.0 ** -24)


@pytest.mark.gpu
@pytest.mark.parametrize("m,n,k", [(5, 128, 64), (33, 192, 128), (100, 256, 512), (257, 1088, 1024),
                                   (1000, 4096, 4096)])
def test_exact_on_small_integers(ext, m, n, k):
    # Partial tiles in m (33, 100, 257) and n (192, 1088: weight preparation
    # takes multiples of 64, and an odd number of 64s ends in half a tile).
    weight, scales, deq = _quantized(k, n, seed=m + n, small_integers=True)
    x = _small_input(m, k, seed=m)
    ref = x.double() @ deq.double()
    assert ref.abs().max() < 2048, "exact in fp16"
    out = _ops().w8_a16_gemm(x, weight, scales)
    assert out.shape == (m, n) and out.dtype == torch.float16
    assert torch.equal(out.double(), ref)


@pytest.mark.gpu
@pytest.mark.parametrize("shape", [(4096, 4096), (11008, 4096), (4096, 11008)])
@pytest.mark.parametrize("rows", [5, 16, 128, 512])
def test_random_against_fp16_matmul(ext, rows, shape):
    n, k = shape
    weight, scales, deq = _quantized(k, n, seed=rows)
    x = torch.randn(rows, k, device="cuda").half()
    out = _ops().w8_a16_gemm(x, weight, scales)
    ref = x.double() @ deq.double()
    # fp16 dequantized weights (one rounding each, at most 2^-11 of each
    # product), fp32 sums and one fp16 rounding of the result.
    bound = _fp16_ulp(ref) + (2.0 ** -11 + 1e-5) * (x.double().abs() @ deq.double().abs())
    assert ((out.double() - ref).abs() <= bound).all()
    fp16 = (x @ deq.half()).double()
    assert (out.double() - fp16).abs().max() <= 2 * bound.max()


@pytest.mark.gpu
def test_three_and_more_dimensions(ext):
    weight, scales, deq = _quantized(128, 64, seed=3, small_integers=True)
    x = _small_input(2, 3, 4, 128)
    out = _ops().w8_a16_gemm(x, weight, scales)
    assert out.shape == (2, 3, 4, 64)
    assert torch.equal(out.double(), (x.double() @ deq.double()))


@pytest.mark.gpu
def test_in_place_writes_only_m_rows_and_returns_output(ext):
    weight, scales, deq = _quantized(256, 128, seed=5, small_integers=True)
    x = _small_input(16, 256)
    out = torch.full((16, 128), 7.0, dtype=torch.half, device="cuda")
    res = _ops().w8_a16_gemm_(x, weight, scales, out, 1, 128, 256)  # m = 1: still the GEMM
    assert res.data_ptr() == out.data_ptr()
    torch.cuda.synchronize()
    assert torch.equal(out[0].double(), x[0].double() @ deq.double())
    assert (out[1:] == 7.0).all()


@pytest.mark.gpu
def test_in_place_bounds_are_checked(ext):
    weight, scales, _ = _quantized(64, 64, seed=1)
    x = torch.zeros(8, 64, dtype=torch.half, device="cuda")
    out = torch.empty(8, 64, dtype=torch.half, device="cuda")
    kind, text = _error(lambda: _ops().w8_a16_gemm_(x, weight, scales, out, 9, 64, 64))
    assert kind == "RuntimeError" and "input must hold at least m x k = 576 values, got 512" in text
    kind, text = _error(lambda: _ops().w8_a16_gemm_(x, weight, scales, out, 8, 128, 64))
    assert "weight must hold at least k x n = 8192 bytes, got 4096" in text


@pytest.mark.gpu
def test_gemm_after_an_earlier_failed_runtime_call(ext):
    # A raw runtime call that fails leaves its error unread (PyTorch's own
    # calls read theirs); the GEMMs after it run and are exact.
    cudart = ctypes.CDLL("libcudart.so.13")  # PyTorch's runtime, by its name
    weight, scales, deq = _quantized(128, 256, seed=3, small_integers=True)
    x = _small_input(8, 128)
    ref = x.double() @ deq.double()
    out = torch.empty(8, 256, dtype=torch.half, device="cuda")
    for call in (lambda: _ops().w8_a16_gemm(x, weight, scales),
                 lambda: _ops().w8_a16_gemm_(x, weight, scales, out, 8, 256, 128)):
        assert cudart.cudaSetDevice(torch.cuda.device_count() + 7) != 0
        assert torch.equal(call().double(), ref)


@pytest.mark.gpu
def test_refusals_on_the_device(ext):
    weight, scales, _ = _quantized(64, 64, seed=1)
    x = torch.zeros(8, 64, dtype=torch.half, device="cuda")
    kind, text = _error(lambda: _ops().w8_a16_gemm(x.float(), weight, scales))
    assert kind == "RuntimeError" and "input must be an fp16 tensor" in text
    kind, text = _error(lambda: _ops().w8_a16_gemm(x, weight[:32], scales))
    assert "weight must have k = 64 rows" in text
    kind, text = _error(lambda: _ops().w8_a16_gemm(x, weight, scales.cpu()))
    assert "scale must be on the input's device" in text
    # k not a multiple of 64: no configuration of the GEMM is valid
    x96 = torch.zeros(8, 96, dtype=torch.half, device="cuda")
    w96, s96, _ = _quantized(96, 64, seed=2)
    kind, text = _error(lambda: _ops().w8_a16_gemm(x96, w96, s96))
    assert kind == "RuntimeError" and "Heurisitc failed to find a valid config" in text


@pytest.mark.gpu
def test_device_is_restored(ext):
    if torch.cuda.device_count() < 2:
        pytest.skip("needs two GPUs to see the device switch")
    weight, scales, deq = _quantized(64, 64, seed=1, small_integers=True)
    torch.cuda.set_device(0)
    x = torch.ones(8, 64, dtype=torch.half, device="cuda:1")
    out = _ops().w8_a16_gemm(x, weight.to("cuda:1"), scales.to("cuda:1"))
    assert out.device == torch.device("cuda:1") and torch.cuda.current_device() == 0
