"""w8_a16_gemm on one to four rows (the batched GEMV) on a real GPU: against
a reference from the dequantized weights, and against the GEMM that serves
five rows and more."""
import pytest
import torch

from conftest import NAMESPACE

pytestmark = pytest.mark.gpu


def _ops():
    return getattr(torch.ops, NAMESPACE)


def _quantized(n, k, seed):
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(k, n, generator=g).half()
    unprocessed, processed, scales = _ops().quant_weights(w, torch.int8, True)
    dequantized = unprocessed.float() * scales.float()
    return processed.cuda(), scales.cuda(), dequantized.cuda()


def _fp16_ulp(x):
    # spacing of fp16 at |x| (normal range), at least the smallest subnormal
    e = torch.floor(torch.log2(x.abs().clamp(min=2.0 ** -14)))
    return torch.pow(2.0, e - 10).clamp(min=2.0 ** -24)


@pytest.mark.parametrize("n,k", [(4096, 4096), (11008, 4096), (4096, 11008)])
@pytest.mark.parametrize("m", [1, 2, 3, 4])
def test_gemv_matches_the_dequantized_reference(ext, m, n, k):
    weight, scales, deq = _quantized(n, k, seed=m + n + k)
    x = torch.randn(m, k, device="cuda").half()
    out = _ops().w8_a16_gemm(x, weight, scales)
    ref = x.double() @ deq.double()
    # one fp16 rounding of the result plus the fp32 summation error
    bound = _fp16_ulp(ref) + 1e-5 * (x.double().abs() @ deq.double().abs())
    assert out.shape == (m, n) and out.dtype == torch.float16
    assert ((out.double() - ref).abs() <= bound).all()


@pytest.mark.parametrize("n,k", [(4096, 4096), (12288, 4096)])
def test_gemv_and_gemm_agree_at_the_hand_over(ext, n, k):
    weight, scales, deq = _quantized(n, k, seed=7)
    x5 = torch.randn(5, k, device="cuda").half()
    gemm = _ops().w8_a16_gemm(x5, weight, scales)      # five rows: the GEMM
    gemv = _ops().w8_a16_gemm(x5[:4].contiguous(), weight, scales)  # four rows: the GEMV
    # Both sum in fp32 and round the result once; the GEMM also rounds each
    # dequantized weight (code x scale) to fp16 before its multiply, at most
    # 2^-11 of each product.
    a, b = gemv.double(), gemm[:4].double()
    weights_rounding = 2.0 ** -11 * (x5[:4].double().abs() @ deq.double().abs())
    bound = _fp16_ulp(a) + _fp16_ulp(b) + weights_rounding
    assert ((a - b).abs() <= bound).all()


def test_n_not_a_multiple_of_four_is_refused(ext):
    weight = torch.zeros(64, 66, dtype=torch.int8, device="cuda")
    scales = torch.ones(66, dtype=torch.float16, device="cuda")
    x = torch.ones(2, 64, dtype=torch.float16, device="cuda")
    with pytest.raises(RuntimeError, match="n = 66"):
        _ops().w8_a16_gemm(x, weight, scales)
