#!/usr/bin/env bash
# Fails when the built library leaves one of its own symbols undefined.
set -euo pipefail
lib="$1"
own="$(nm -DC --undefined-only "$lib" | grep -E 'morwen::|varnel::|cutlass::|w8_a16_gemm|preprocess_weights|symmetric_quantize|getWorkspaceSize' || true)"
if [[ -n "$own" ]]; then
  echo "error: $lib leaves its own symbols undefined:" >&2
  echo "$own" >&2
  exit 1
fi
