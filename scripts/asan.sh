#!/usr/bin/env bash
# The weight-preparation tests under AddressSanitizer: configures build-asan/
# (or $MW_ASAN_BUILD_DIR, directly below the root like build/) with
# -DMW_SANITIZE=address, one device image and no GEMM kernels (host code is
# what is checked; the launchers are the seam tests' recording ones), builds
# only these tests and runs them. Any access outside a buffer fails the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source <("$here/scripts/setup-env.sh" --exports)
build="${MW_ASAN_BUILD_DIR:-$here/build-asan}"
jobs="${MW_JOBS:-4}"
tests=(test_preprocessors test_quantize test_preprocessors_robustness)

start=$(date +%s)
# Host code is what is checked: no GEMM kernel is compiled, and one device
# image keeps the GEMV units quick.
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DMW_SANITIZE=address \
  -DMW_GEMM_KERNELS=OFF \
  -DMW_CUDA_IMAGES="80:sm_80" \
  -DPython3_EXECUTABLE="$MW_ENV/venv/bin/python" \
  -DCMAKE_CUDA_COMPILER="$CUDACXX" \
  -DCUDAToolkit_ROOT="$CUDA_HOME" \
  -DMW_CUTLASS_INCLUDE="$MW_CUTLASS_INCLUDE" >/dev/null
cmake --build "$build" -j "$jobs" --target "${tests[@]}"
echo "[asan] build: $(( $(date +%s) - start )) s"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
status=0
for t in "${tests[@]}"; do
  if ! MW_SOURCE_ROOT="$here" "$build/tests/$t" --gtest_brief=1; then
    echo "[asan] $t failed" >&2
    status=1
  fi
done
echo "[asan] total: $(( $(date +%s) - start )) s"
exit $status
