"""The device stand-in's setters say when the process's CUDA runtime calls
do not reach it (loaded with ctypes.CDLL instead of preloaded), instead of
modeling a device that nothing asks."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import EXT_DIR, NAMESPACE, STANDIN

SENTENCE = ("mw_standin: this process's CUDA runtime calls do not reach the stand-in; "
            f"start the process with LD_PRELOAD={STANDIN}")

# (how the stand-in comes into the process, preloaded, code before
# `import torch` and the extension, code after them, whether the calls reach it)
SITUATIONS = [
    ("preloaded, found by its name", True, "", "standin = ctypes.CDLL('libmw_standin.so')", True),
    ("ctypes.CDLL after torch and the extension", False, "", f"standin = ctypes.CDLL({str(STANDIN)!r})", False),
    ("ctypes.CDLL global after torch", False, "",
     f"standin = ctypes.CDLL({str(STANDIN)!r}, mode=ctypes.RTLD_GLOBAL)", False),
    # Ahead of libcudart in the global scope, the stand-in answers the calls.
    ("ctypes.CDLL global before torch", False,
     f"standin = ctypes.CDLL({str(STANDIN)!r}, mode=ctypes.RTLD_GLOBAL)", "", True),
]


@pytest.mark.parametrize("name,preload,before,after,reached", SITUATIONS, ids=[s[0] for s in SITUATIONS])
def test_setters_refuse_when_the_runtime_calls_do_not_reach_the_standin(name, preload, before, after, reached):
    code = textwrap.dedent(f"""
        import ctypes, sys
        sys.path.insert(0, {str(EXT_DIR)!r})
        {before}
        import torch
        import {NAMESPACE} as ext
        {after}
        ops = getattr(torch.ops, {NAMESPACE!r})
        print(standin.mwsi_set_device_sm(0, 86), standin.mwsi_set_device_count(1), standin.mwsi_set_device(0, None))
        try:
            ops.quant_weights(torch.ones(64, 64, dtype=torch.half), torch.int8, False)
            print("quantized")
        except RuntimeError as e:
            print(str(e).splitlines()[0])
    """)
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = str(STANDIN)
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    codes, outcome = r.stdout.splitlines()
    if reached:
        # -1: the stand-in took the call and refused the null props itself.
        assert (codes, outcome) == ("0 0 -1", "quantized")
        assert "mw_standin:" not in r.stderr
    else:
        assert codes == "-2 -2 -2"
        assert outcome.startswith("[MW][ERROR] CUDA runtime error: <unknown> "), outcome
        assert r.stderr.splitlines() == [SENTENCE] * 3, r.stderr[-2000:]
