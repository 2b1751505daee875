#!/usr/bin/env bash
# Compiler launcher: ccache with a base directory, so that a fresh clone in
# another folder hits the same cache, and for nvcc a copy of its per-kernel
# resource report (registers, spills, shared memory) beside the build.
#   compiler-launcher.sh <base-dir or -> <report-dir> <ccache-or-empty> <compiler> args...
set -u
root="$1"; reports="$2"; ccache="$3"; shift 3

if [[ "$root" != "-" ]]; then
  export CCACHE_BASEDIR="$root"
fi
# The prefix maps name the clone's folder but give every clone the same
# output, so they stay out of the hash.
export CCACHE_IGNOREOPTIONS="-fmacro-prefix-map=* -Xcompiler=-fmacro-prefix-map=*"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-25G}"
export CCACHE_NOHASHDIR=1

out=""
prev=""
for a in "$@"; do
  [[ "$prev" == "-o" ]] && out="$a"
  prev="$a"
done

run() {
  if [[ -n "$ccache" ]]; then "$ccache" "$@"; else "$@"; fi
}

case "$(basename "$1")" in
  nvcc)
    if [[ -n "$out" ]]; then
      report="$reports/$(echo "$out" | tr '/' '_').txt"
      # The report goes to its file only; warnings and errors still show.
      run "$@" 2> >(tee "$report" | grep -vE '^(ptxas info|    [0-9]+ bytes stack frame)' >&2)
      rc=$?
      wait
      exit $rc
    fi
    run "$@"
    ;;
  *)
    run "$@"
    ;;
esac
