#!/usr/bin/env bash
# The whole test suite: builds, then runs the C++ tests (GoogleTest through
# ctest) and the Python tests (pytest). GPU tests skip, saying why, when no
# GPU is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/build.sh"
source <("$here/scripts/setup-env.sh" --exports)
build="${MW_BUILD_DIR:-$here/build}"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1

export MW_BUILD_DIR="$build"
set +e
python -m pytest -q -rs "$here/tests/python"
rc=$?
set -e
# 5: no tests collected, which is not a failure of the suite.
if [[ $rc -ne 0 && $rc -ne 5 ]]; then status=1; fi
exit $status
