"""Loads the extension, lists its operators, quantizes a weight with
quant_weights and, on a GPU, multiplies with w8_a16_gemm and compares with
PyTorch's fp16 matmul of the dequantized weight."""
import sys

import torch

import _quantization_wexa_h4tz8qmw2xre6 as ext

NAMESPACE = "_quantization_wexa_h4tz8qmw2xre6"
ops = getattr(torch.ops, NAMESPACE)


def registered_schemas():
    return sorted(str(s) for s in torch._C._jit_get_all_schemas()
                  if s.name.startswith(NAMESPACE + "::"))


def quantize(weight):
    unprocessed, processed, scales = ops.quant_weights(weight, torch.int8, True)
    k, n = weight.shape
    print(f"quantized a [{k}, {n}] fp16 weight to int8: processed {list(processed.shape)} {processed.dtype}, "
          f"{scales.numel()} {scales.dtype} scales, max |q| = {unprocessed.abs().max().item()}")
    return unprocessed, processed, scales


def main():
    m, n, k = 16, 4096, 4096
    weight = torch.randn(k, n, generator=torch.Generator().manual_seed(0)).half()
    if "--quantize-only" in sys.argv:
        # Run by scripts/run.sh on a machine without a GPU, with the test
        # tree's device stand-in preloaded to model one.
        quantize(weight)
        return

    print(f"torch {torch.__version__} (CUDA {torch.version.cuda}); loaded {ext.__file__}")
    schemas = registered_schemas()
    print(f"{len(schemas)} operators in {NAMESPACE}:")
    for s in schemas:
        print("  " + s)

    if not torch.cuda.is_available():
        # The processed layout depends on the GPU generation, which
        # quant_weights reads from the current CUDA device.
        print("no CUDA GPU: quantization and the multiply skipped "
              "(quant_weights reads the device's compute capability for the weight layout)")
        return

    unprocessed, processed, scales = quantize(weight)

    x = torch.randn(m, k, device="cuda").half()
    out = ops.w8_a16_gemm(x, processed.cuda(), scales.cuda())
    dequantized = (unprocessed.float() * scales.float()).half().cuda()
    ref = x @ dequantized
    err = (out.float() - ref.float()).abs().max().item()
    scale = ref.float().abs().max().item()
    print(f"w8_a16_gemm [{m}, {k}] x [{k}, {n}] on {torch.cuda.get_device_name()}: "
          f"max |difference| to fp16 matmul {err:.4g} (max |result| {scale:.4g})")
    if err > 1e-2 * scale:
        raise SystemExit("w8_a16_gemm disagrees with the fp16 reference")


if __name__ == "__main__":
    main()
