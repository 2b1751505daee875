#!/usr/bin/env bash
# Installs everything the project needs on a fresh machine and prints the
# environment's root. Idempotent: a second run with the same lock files
# reuses the environment (kept outside the clone, keyed by the locks' hash).
#
#   source <(scripts/setup-env.sh --exports)   # sets MW_ENV, PATH, ...
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-}"

log() { echo "[setup-env] $*" >&2; }

# --- Debian packages --------------------------------------------------------
debs=(ccache ninja-build cmake g++ libgtest-dev googletest libbenchmark-dev binutils)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  log "apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# --- Python environment -----------------------------------------------------
# Bump when the environment's shape below changes.
layout=1
hash="$( (cat "$here/requirements.lock" "$here/requirements-nodeps.lock"; echo "layout=$layout") \
        | sha256sum | cut -c1-16)"
root="${MW_ENV_ROOT:-$HOME/.cache/mw-env}"
env_dir="$root/$hash"
py="${MW_PYTHON:-python3}"

if [[ ! -f "$env_dir/.complete" ]]; then
  log "creating $env_dir"
  rm -rf "$env_dir"
  mkdir -p "$root"
  "$py" -m venv "$env_dir/venv"
  pip="$env_dir/venv/bin/pip"
  "$pip" install -q --upgrade "pip==24.3.1" >&2
  "$pip" install -q -r "$here/requirements.lock" >&2
  "$pip" install -q --no-deps -r "$here/requirements-nodeps.lock" >&2

  # The CUDA 13 wheels share one tree of the usual toolkit shape.
  site="$("$env_dir/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
  ln -s "$site/nvidia/cu13" "$env_dir/cuda"
  # The wheels carry only the versioned runtime; nvcc links -lcudart.
  ln -sf libcudart.so.13 "$site/nvidia/cu13/lib/libcudart.so"
  ln -s "$site/cutlass_library/source/include" "$env_dir/cutlass-include"
  touch "$env_dir/.complete"
fi

if [[ "$mode" == "--exports" ]]; then
  cat <<EOT
export MW_ENV="$env_dir"
export CUDA_HOME="$env_dir/cuda"
export CUDACXX="$env_dir/cuda/bin/nvcc"
export MW_CUTLASS_INCLUDE="$env_dir/cutlass-include"
export PATH="$env_dir/venv/bin:$env_dir/cuda/bin:\$PATH"
EOT
else
  echo "$env_dir"
fi
