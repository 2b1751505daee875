#!/usr/bin/env bash
# The main job: install what is missing, build, and run the example: list the
# operators, quantize a weight and, on a GPU, multiply and compare with
# PyTorch's fp16 matmul. Without a GPU the quantization runs once more on the
# device stand-in's modeled SM 80 device, and the multiply is skipped.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/build.sh"
source <("$here/scripts/setup-env.sh" --exports)
build="${MW_BUILD_DIR:-$here/build}"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
python "$here/examples/main.py"
if ! python -c 'import sys, torch; sys.exit(0 if torch.cuda.is_available() else 1)'; then
  echo "on the device stand-in (a modeled SM 80 device, no GPU work):"
  LD_PRELOAD="$build/tests/libmw_standin.so" python "$here/examples/main.py" --quantize-only
fi
