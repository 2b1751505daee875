#!/usr/bin/env bash
# The type-check units of a build with MW_TYPECHECK_ALL_GENERATIONS on are
# part of it and were compiled.
#   check_typecheck_units.sh <target>=<object files, ':'-separated, or nothing> ...
# An empty object names a target the configure step did not define.
set -uo pipefail
fail=0
for arg in "$@"; do
  target="${arg%%=*}"
  object="${arg#*=}"
  if [[ -z "$object" ]]; then
    echo "FAIL: $target is not part of this build although MW_TYPECHECK_ALL_GENERATIONS is on"
    fail=1
  else
    IFS=: read -r -a objects <<< "$object"
    for o in "${objects[@]}"; do
      if [[ ! -s "$o" ]]; then
        echo "FAIL: $target was not compiled: no $o"
        fail=1
      else
        echo "ok:   $target ($(basename "$o"))"
      fi
    done
  fi
done
exit $fail
