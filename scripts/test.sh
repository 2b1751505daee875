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
junit="$build/Testing/ctest-results.xml"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --output-junit "$junit" || status=1
# ctest names skipped tests without their reason: the last line of each one's
# output gives it.
python - "$junit" <<'EOT' || true
import sys, xml.etree.ElementTree as ET
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.find("skipped") is not None:
        lines = [l for l in (case.findtext("system-out") or "").splitlines() if l.strip()]
        print(f"[ctest] {case.get('name')} skipped: {lines[-1] if lines else 'no reason printed'}")
EOT

export MW_BUILD_DIR="$build"
set +e
python -m pytest -q -rs "$here/tests/python"
rc=$?
set -e
# 5: no tests collected, which is not a failure of the suite.
if [[ $rc -ne 0 && $rc -ne 5 ]]; then status=1; fi
exit $status
