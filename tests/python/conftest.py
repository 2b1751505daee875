"""Shared fixtures: the built extension, the device stand-in, GPU markers."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("MW_BUILD_DIR", ROOT / "build"))
EXT_DIR = BUILD / "python"
STANDIN = BUILD / "tests" / "libmw_standin.so"
NAMESPACE = "_quantization_wexa_h4tz8qmw2xre6"

sys.path.insert(0, str(EXT_DIR))


def _gpu_available():
    try:
        import torch
        return torch.cuda.is_available()
    except Exception:  # pragma: no cover - torch missing is a setup error elsewhere
        return False


def pytest_configure(config):
    config.addinivalue_line("markers", "gpu: needs a CUDA GPU; skipped without one")


def pytest_collection_modifyitems(config, items):
    if _gpu_available():
        return
    skip = pytest.mark.skip(reason="no CUDA GPU on this machine: kernels compile and link here but cannot run")
    for item in items:
        if "gpu" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def ext():
    import torch  # noqa: F401  (the extension needs torch's libraries loaded first)
    import _quantization_wexa_h4tz8qmw2xre6 as module
    return module


def run_with_standin(code, env=None, sm=None, cwd=None):
    """Runs `code` in a fresh Python process with the device stand-in preloaded.

    The stand-in answers the CUDA runtime's device queries, so host code that
    needs a device (the SM version, occupancy, launches) runs here without a
    GPU. `sm` sets device 0's compute capability before `code` runs; the
    stand-in's control functions are reachable as `standin` (ctypes). `cwd`
    is the folder the process runs in."""
    prelude = textwrap.dedent(f"""
        import ctypes, sys
        sys.path.insert(0, {str(EXT_DIR)!r})
        standin = ctypes.CDLL({str(STANDIN)!r})
        import torch
        import {NAMESPACE} as ext
        ops = getattr(torch.ops, {NAMESPACE!r})
    """)
    if sm is not None:
        prelude += f"standin.mwsi_set_device_sm(0, {int(sm)})\n"
    full_env = dict(os.environ)
    full_env["LD_PRELOAD"] = str(STANDIN)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          env=full_env, capture_output=True, text=True, timeout=300, cwd=cwd)
