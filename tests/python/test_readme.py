"""The README's Python runs as written: its weight preparation beside the
device stand-in (as its recipe for a machine without a GPU says), its
failure without a device, and its multiply on a GPU."""
import os
import re
import subprocess
import sys

import pytest
import torch

from conftest import EXT_DIR, ROOT, STANDIN, run_with_standin

README = (ROOT / "README.md").read_text()
BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)


def block(containing):
    """The README's one Python block that contains `containing`."""
    found = [b for b in BLOCKS if containing in b]
    assert len(found) == 1, f"{len(found)} Python blocks of README.md contain {containing!r}"
    return found[0]


PREPARE = block("ops.quant_weights(")
MULTIPLY = block("ops.w8_a16_gemm(")
STANDIN_SETUP = block("mwsi_set_device_sm")
SH_BLOCKS = re.findall(r"```sh\n(.*?)```", README, re.S)

# What the README says of the results, checked on the names its snippet leaves.
CHECKS = """
k, n = weight.shape
assert [t.shape for t in (unprocessed, processed, scales)] == [(k, n), (k, n), (n,)]
assert [t.dtype for t in (unprocessed, processed, scales)] == [torch.int8, torch.int8, torch.float16]
assert [t.shape for t in (unprocessed4, processed4, scales4)] == [(k, n // 2), (k, n // 2), (n,)]
assert len(ops.quant_weights(weight, torch.int8, False)) == 2
amax = weight.float().abs().amax(0)
assert torch.equal(scales, (amax / 128).half()) and torch.equal(scales4, (amax / 8).half())
for deq, s in ((dequantized, scales), (dequantized4, scales4)):
    assert ((deq - weight.float()).abs() <= s.float()).all()
w32 = weight.float()
assert ops.quant_weights(origin_weight=w32, quant_type=torch.int8,
                         return_unprocessed_quantized_tensor=False)[1].dtype == torch.float32
"""


@pytest.mark.parametrize("sm", [70, 80])
def test_preparation_beside_the_standin(sm, tmp_path):
    setup = STANDIN_SETUP.replace("mwsi_set_device_sm(0, 86)", f"mwsi_set_device_sm(0, {sm})")
    assert setup != STANDIN_SETUP, "the README's stand-in block no longer sets SM 8.6"
    # Run from a folder other than the clone's root: the recipe names no relative path.
    r = run_with_standin("torch.manual_seed(0)\n" + setup + PREPARE + CHECKS + "print('done')\n", cwd=tmp_path)
    assert r.returncode == 0 and r.stdout.strip().endswith("done"), r.stderr[-4000:]


def test_preload_recipe_from_another_folder(tmp_path):
    """The README's shell lines as written, from a folder that is not the
    clone's, with its placeholder naming a clone whose build/ is this build."""
    found = [b for b in SH_BLOCKS if "LD_PRELOAD=" in b and "prepare.py" in b]
    assert len(found) == 1, f"{len(found)} shell blocks of README.md preload the stand-in for prepare.py"
    placeholder = "/path/to/the/clone"
    assert placeholder in found[0], "the recipe no longer names the clone by a placeholder"
    clone = tmp_path / "clone"
    clone.mkdir()
    (clone / "build").symlink_to(STANDIN.parents[1], target_is_directory=True)
    work = tmp_path / "elsewhere"
    work.mkdir()
    (work / "prepare.py").write_text("import torch\ntorch.manual_seed(0)\n" + STANDIN_SETUP + PREPARE + CHECKS
                                     + "print('done')\n")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    r = subprocess.run(["bash", "-euc", found[0].replace(placeholder, str(clone))], cwd=work, env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0 and r.stdout.strip().endswith("done"), r.stderr[-4000:]
    assert "mw_standin:" not in r.stderr


@pytest.mark.skipif(torch.cuda.is_available(), reason="a real GPU answers the device query")
def test_preparation_without_a_device_fails_as_the_readme_says():
    r = subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {str(EXT_DIR)!r})\n" + PREPARE],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode != 0
    quoted = re.search(r'fail with "(\[MW\]\[ERROR\] CUDA runtime\s+error: <unknown>) \.\.\."', README)
    assert quoted, "the README no longer quotes the failure without a device"
    assert "RuntimeError: " + " ".join(quoted.group(1).split()) in r.stderr, r.stderr[-2000:]


@pytest.mark.gpu
def test_preparation_and_multiply_on_a_gpu():
    code = f"import sys; sys.path.insert(0, {str(EXT_DIR)!r})\n" + PREPARE + MULTIPLY + """
ref = x.float() @ dequantized.cuda()
bound = 1e-2 * ref.abs().max()
assert y.shape == (16, 11008) and y.dtype == torch.float16
assert ((y.float() - ref).abs() <= bound).all() and ((out.float() - ref).abs() <= bound).all()
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
