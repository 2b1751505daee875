#!/usr/bin/env bash
# Reads nvcc's resource report of one unit and fails if any kernel spills to
# local memory in any image, or if an expected image is missing.
#   check_resources.sh <report-dir> <report-file-suffix> <sm_75,sm_80,...>
set -euo pipefail
dir="$1"; suffix="$2"; images="$3"

shopt -s nullglob
reports=("$dir"/*"$suffix")
if ((${#reports[@]} != 1)); then
  echo "expected one report *$suffix in $dir, found ${#reports[@]}" >&2
  exit 1
fi
report="${reports[0]}"

awk -v images="$images" '
  /Compiling entry function/ {
    match($0, /function \047[^\047]+\047/); fn = substr($0, RSTART + 10, RLENGTH - 11)
    match($0, /for \047sm_[0-9]+\047/); sm = substr($0, RSTART + 5, RLENGTH - 6)
    seen[sm] = 1; n++
  }
  /bytes spill stores/ {
    split($0, w, " "); stores = w[5]; loads = w[9]
    if (stores != 0 || loads != 0) { printf "SPILL %s %s: %s\n", sm, fn, $0; bad = 1 }
  }
  /Used [0-9]+ registers/ {
    match($0, /Used [0-9]+ registers/); regs = substr($0, RSTART + 5, RLENGTH - 15)
    printf "%-6s %4s registers  %s\n", sm, regs, fn
  }
  END {
    split(images, want, ",")
    for (i in want) if (!(want[i] in seen)) { printf "image %s missing from the report\n", want[i]; bad = 1 }
    if (n == 0) { print "no kernels in the report"; bad = 1 }
    exit bad
  }' "$report" | { if command -v c++filt >/dev/null; then c++filt; else cat; fi; }
exit "${PIPESTATUS[0]}"
