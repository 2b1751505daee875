#!/usr/bin/env bash
# Configures and builds into build/ (or $MW_BUILD_DIR), printing the wall time.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source <("$here/scripts/setup-env.sh" --exports)
build="${MW_BUILD_DIR:-$here/build}"
jobs="${MW_JOBS:-$(nproc)}"
# ccache's own counters are totals over every build that shares the cache:
# this build's compilations are logged on their own, and counted below.
stats_log=""
if command -v ccache >/dev/null; then
  mkdir -p "$build"
  stats_log="$build/ccache-stats.log"
  : >"$stats_log"
  export CCACHE_STATSLOG="$stats_log"
fi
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
if [[ -n "$stats_log" && -s "$stats_log" ]]; then
  stats="$(ccache --show-log-stats 2>/dev/null)"
  hits="$(grep -m1 -E '^ *Hits:' <<<"$stats" | awk '{print $2}')"
  misses="$(grep -m1 -E '^ *Misses:' <<<"$stats" | awk '{print $2}')"
  echo "[build] ccache, this build: ${hits:-?} hits, ${misses:-?} misses"
fi
