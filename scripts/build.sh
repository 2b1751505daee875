#!/usr/bin/env bash
# Configures and builds into build/ (or $MW_BUILD_DIR), printing the wall time.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source <("$here/scripts/setup-env.sh" --exports)
build="${MW_BUILD_DIR:-$here/build}"
jobs="${MW_JOBS:-$(nproc)}"
start=$(date +%s)
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DPython3_EXECUTABLE="$MW_ENV/venv/bin/python" \
  -DCMAKE_CUDA_COMPILER="$CUDACXX" \
  -DCUDAToolkit_ROOT="$CUDA_HOME" \
  -DMW_CUTLASS_INCLUDE="$MW_CUTLASS_INCLUDE" \
  "$@"
cmake --build "$build" -j "$jobs"
end=$(date +%s)
echo "[build] wall time: $((end - start)) s (jobs: $jobs)"
command -v ccache >/dev/null && ccache -s 2>/dev/null | grep -iE "hits|misses" | head -4 || true
