#!/usr/bin/env bash
# The main job: install what is missing, build, and run the example.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/build.sh"
source <("$here/scripts/setup-env.sh" --exports)
build="${MW_BUILD_DIR:-$here/build}"
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" python "$here/examples/main.py"
