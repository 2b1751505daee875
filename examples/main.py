"""Loads the extension and lists the operators it registers."""
import torch

import _quantization_wexa_h4tz8qmw2xre6 as ext

NAMESPACE = "_quantization_wexa_h4tz8qmw2xre6"


def registered_schemas():
    return sorted(str(s) for s in torch._C._jit_get_all_schemas()
                  if s.name.startswith(NAMESPACE + "::"))


def main():
    print(f"torch {torch.__version__} (CUDA {torch.version.cuda}); loaded {ext.__file__}")
    schemas = registered_schemas()
    print(f"{len(schemas)} operators in {NAMESPACE}:")
    for s in schemas:
        print("  " + s)


if __name__ == "__main__":
    main()
