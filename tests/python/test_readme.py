"""The README's Python runs as written: its weight preparation beside the
device stand-in (as its recipe for a machine without a GPU says), its
failure without a device, and its multiply on a GPU. Its C++ recipe builds a
caller outside the tree, and what it says the system does not do is what
the system does."""
import os
import re
import shutil
import subprocess
import sys

import pytest
import torch

from conftest import BUILD, EXT_DIR, NAMESPACE, ROOT, STANDIN, run_with_standin

README = (ROOT / "README.md").read_text()
BLOCKS = re.findall(r"```python\n(.*?)```", README, re.S)


def block(containing, lang="python"):
    """The README's one block of `lang` that contains `containing`."""
    blocks = BLOCKS if lang == "python" else re.findall(rf"```{lang}\n(.*?)```", README, re.S)
    found = [b for b in blocks if containing in b]
    assert len(found) == 1, f"{len(found)} {lang} blocks of README.md contain {containing!r}"
    return found[0]


def section(title):
    """The README's text below the heading `title`, to the next heading of its level or above."""
    lines, level, body, fenced = README.splitlines(), None, [], False
    for line in lines:
        heading = None if fenced else re.match(r"(#+) (.*)", line)
        fenced ^= line.startswith("```")
        if heading and level is not None and len(heading.group(1)) <= level:
            break
        if level is not None:
            body.append(line)
        elif heading and heading.group(2) == title:
            level = len(heading.group(1))
    assert level is not None, f"README.md has no section {title!r}"
    return "\n".join(body)


PREPARE = block("ops.quant_weights(")
MULTIPLY = block("ops.w8_a16_gemm(")
STANDIN_SETUP = block("mwsi_set_device_sm").replace("build/tests/libmw_standin.so", str(STANDIN))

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
def test_preparation_beside_the_standin(sm):
    setup = STANDIN_SETUP.replace("mwsi_set_device_sm(0, 86)", f"mwsi_set_device_sm(0, {sm})")
    assert setup != STANDIN_SETUP, "the README's stand-in block no longer sets SM 8.6"
    r = run_with_standin("torch.manual_seed(0)\n" + setup + PREPARE + CHECKS + "print('done')\n")
    assert r.returncode == 0 and r.stdout.strip().endswith("done"), r.stderr[-4000:]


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


# --- "From C++": a caller outside the tree, built with the README's commands -------------------

def _built_with(name):
    """A setting of the build's CMake cache."""
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise AssertionError(f"{name} is not in {BUILD / 'CMakeCache.txt'}")


def test_cpp_caller_builds_and_links_with_the_readme_recipe(tmp_path):
    recipe = block("-l:" + NAMESPACE, lang="sh")
    module = re.search(r"-l:(\S+)", recipe).group(1)
    assert (EXT_DIR / module).is_file(), f"the README links {module}, which the build does not make"
    # The toolchain the module was built with: nvcc's toolkit and the CUTLASS headers.
    cuda_home = os.path.dirname(os.path.dirname(_built_with("CMAKE_CUDA_COMPILER")))
    env = dict(os.environ, MW=str(ROOT), EXT=str(EXT_DIR), CUDA_HOME=cuda_home,
               MW_CUTLASS_INCLUDE=_built_with("MW_CUTLASS_INCLUDE"))
    env.pop("LD_LIBRARY_PATH", None)
    shutil.copy(ROOT / "tests" / "caller" / "caller.cc", tmp_path)
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", recipe], cwd=tmp_path, env=env, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-4000:]
    assert "warning" not in r.stderr, r.stderr[-4000:]
    caller = tmp_path / "caller"

    # The module and the CUDA runtime come from the two folders of the runpath,
    # and there is one CUDA runtime: the one the module and PyTorch use.
    ldd = subprocess.run(["ldd", str(caller)], env=env, capture_output=True, text=True, timeout=60).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", ldd, re.M))
    assert os.path.realpath(resolved[module]) == os.path.realpath(EXT_DIR / module), ldd
    assert os.path.realpath(resolved["libcudart.so.13"]) == os.path.realpath(
        os.path.join(cuda_home, "lib", "libcudart.so.13")), ldd
    assert [name for name in resolved if name.startswith("libcudart")] == ["libcudart.so.13"], ldd

    # Beside the stand-in both entry points reach their launch; without it the
    # caller finds no device.
    run = subprocess.run([str(caller)], env=dict(env, LD_PRELOAD=str(STANDIN)), capture_output=True, text=True,
                         timeout=300)
    assert (run.returncode, run.stdout) == (0, "launches: 2\ndone\n"), run.stdout + run.stderr[-4000:]
    if not torch.cuda.is_available():
        bare = subprocess.run([str(caller)], env=env, capture_output=True, text=True, timeout=300)
        assert (bare.returncode, bare.stdout) == (2, "no CUDA device\n"), bare.stdout + bare.stderr[-4000:]
