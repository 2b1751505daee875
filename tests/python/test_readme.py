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

    # Beside the stand-in the weight preparation runs and both GEMM entry
    # points reach their launch; without it the caller finds no device.
    run = subprocess.run([str(caller)], env=dict(env, LD_PRELOAD=str(STANDIN)), capture_output=True, text=True,
                         timeout=300)
    assert (run.returncode, run.stdout) == (0, "scale of column 127: 16\nlaunches: 2\ndone\n"), \
        run.stdout + run.stderr[-4000:]
    if not torch.cuda.is_available():
        bare = subprocess.run([str(caller)], env=env, capture_output=True, text=True, timeout=300)
        assert (bare.returncode, bare.stdout) == (2, "no CUDA device\n"), bare.stdout + bare.stderr[-4000:]


# --- "What it does not do": the limits as the README states them --------------------------------

LIMITS = " ".join(section("What it does not do (yet)").split())


def stated(text):
    """`text` as the README's limits state it (line breaks as blanks)."""
    text = " ".join(text.split())
    assert text in LIMITS, f"the README's limits no longer say {text!r}"
    return text


def _failure(call):
    """'module.Type: first line' of what `call` raises; None if it returns."""
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the type is part of the text
        return f"{type(e).__module__}.{type(e).__name__}: {str(e).strip().splitlines()[0]}"
    return None


def test_tracing_with_fake_tensors_stops_at_the_operators(ext):
    # Tracing fails before anything runs, so no device is needed here.
    ops = getattr(torch.ops, NAMESPACE)
    w = torch.randn(128, 256, dtype=torch.half)

    class Quantize(torch.nn.Module):
        def forward(self, w):
            return ops.quant_weights(w, torch.int8, False)

    class Multiply(torch.nn.Module):
        def forward(self, x, w, s):
            return ops.w8_a16_gemm(x, w, s)

    from torch._subclasses.fake_tensor import FakeTensor, FakeTensorMode
    mode = FakeTensorMode()

    def fake_cuda(shape, dtype):
        return FakeTensor(mode, torch.empty(shape, dtype=dtype, device="meta"), torch.device("cuda", 0))

    def export_gemm():
        with mode:
            torch.export.export(Multiply(), (fake_cuda((16, 128), torch.half), fake_cuda((128, 256), torch.int8),
                                             fake_cuda((256,), torch.half)))

    try:
        compiled = _failure(lambda: torch.compile(Quantize(), fullgraph=True)(w))
    finally:
        torch._dynamo.reset()
    assert compiled == stated("torch._dynamo.exc.Unsupported: Operator does not support running with fake tensors"
                              ), compiled
    exported = _failure(lambda: torch.export.export(Quantize(), (w,)))
    assert exported == stated(f"torch._subclasses.fake_tensor.UnsupportedOperatorException: "
                              f"{NAMESPACE}.quant_weights.default"), exported
    stated("`w8_a16_gemm.default` alike")
    assert _failure(export_gemm) == exported.replace("quant_weights", "w8_a16_gemm")


def test_opcheck_fails_in_its_fake_tensor_test():
    # opcheck first runs the operator, which needs a device: the stand-in.
    r = run_with_standin("""
w = torch.randn(128, 256, dtype=torch.half)
try:
    torch.library.opcheck(ops.quant_weights.default, (w, torch.int8, False))
except Exception as e:
    print(str(e).strip().splitlines()[0])
""", sm=80)
    assert r.returncode == 0, r.stderr[-4000:]
    # The line goes on with " (scroll up for stack trace)".
    expected = stated(f"opcheck(op, ...): test_faketensor failed with {NAMESPACE}.quant_weights.default")
    assert r.stdout.startswith(expected + " "), r.stdout


def _quantize_beside_the_standin(tmp_path, code):
    out = tmp_path / "results.pt"
    r = run_with_standin(code + f"\ntorch.save(results, {str(out)!r})\n", sm=80)
    assert r.returncode == 0, r.stderr[-4000:]
    return torch.load(out)


def _codes(unprocessed, int4):
    if not int4:
        return unprocessed
    v = unprocessed.view(torch.uint8).to(torch.int16)
    c = torch.stack([v & 0xF, v >> 4], dim=-1).flatten(-2)
    return torch.where(c >= 8, c - 16, c).to(torch.int8)


def test_non_finite_weights(tmp_path):
    got = _quantize_beside_the_standin(tmp_path, """
results = {}
for dtype in (torch.half, torch.float):
    w = torch.full((64, 64), 0.5, dtype=dtype)
    w[0] = 1.0                  # every column's largest magnitude
    w[3, 1] = float("nan")      # a NaN among finite weights
    w[3, 2] = float("inf")
    w[3, 3] = float("-inf")
    w[3, 4] = float("nan")      # a NaN beside an infinity
    w[5, 4] = float("inf")
    for qt in (torch.int8, torch.quint4x2):
        results[(str(dtype), str(qt))] = ops.quant_weights(w, qt, True)
""")
    stated("A NaN takes no part in its column's largest magnitude and quantizes to 127 for int8")
    stated("An infinity of either sign makes its column's scale infinite")
    for (dtype, qt), (unprocessed, _, scales) in got.items():
        int4 = qt == str(torch.quint4x2)
        top, f = (-8, 8.0) if int4 else (127, 128.0)
        codes, s = _codes(unprocessed, int4).int(), scales.double()
        # column 1: the NaN alone; the rest of the column as usual
        assert s[1] == 1.0 / f and codes[3, 1] == top, (dtype, qt)
        assert torch.equal(codes[:, 1][torch.arange(64) != 3], codes[:, 0][torch.arange(64) != 3]), (dtype, qt)
        # columns 2 to 4: an infinity of either sign
        for c in (2, 3, 4):
            rows = torch.tensor([3, 5]) if c == 4 else torch.tensor([3])
            assert s[c] == float("inf"), (dtype, qt, c)
            assert (codes[rows, c] == top).all(), (dtype, qt, c)
            finite = torch.ones(64, dtype=torch.bool)
            finite[rows] = False
            assert (codes[finite, c] == 0).all(), (dtype, qt, c)
            deq = codes[:, c].double() * s[c]
            assert deq[finite].isnan().all(), (dtype, qt, c)
            assert (deq[rows] == (float("-inf") if int4 else float("inf"))).all(), (dtype, qt, c)


def _magnitudes(text):
    """A README range of largest magnitudes -> (low, high, low included, high included)."""
    power = r"2\^(-?\d+)"
    if m := re.fullmatch(power + " and above", text):
        return 2.0 ** int(m[1]), float("inf"), True, False
    if m := re.fullmatch(power + " and below", text):
        return 0.0, 2.0 ** int(m[1]), False, True
    m = re.fullmatch(r"([\[(])" + power + ", " + power + r"\)", text)
    assert m, f"unreadable range {text!r}"
    return 2.0 ** int(m[2]), 2.0 ** int(m[3]), m[1] == "[", False


def test_small_columns_get_subnormal_scales(tmp_path):
    rows = re.findall(r"^\s*\| (2\^[^|]*|[\[(]2\^[^|]*) \| ([^|]+) \| ([^|]+) \|$",
                      section("What it does not do (yet)"), re.M)
    assert len(rows) >= 5, "the README's table of small columns is gone"
    stated("below 2^-7 for int8 or 2^-11 for int4")
    # Every positive finite fp16 value is one column's largest magnitude.
    got = _quantize_beside_the_standin(tmp_path, """
results = {}
top = torch.arange(1, 0x7c00, dtype=torch.int32).to(torch.int16).view(torch.half)
top = torch.cat([top, top[-1:]])                    # 31744 columns, a multiple of 64
w = torch.empty(64, top.numel(), dtype=torch.half)
w[0] = top
w[1:] = (top.float() * torch.linspace(-1, 1, 63).unsqueeze(1)).half()
for qt in (torch.int8, torch.quint4x2):
    results[str(qt)] = (w, ops.quant_weights(w, qt, True))
""")
    for column, (qt, f, name) in enumerate(((torch.int8, 128.0, "int8"), (torch.quint4x2, 8.0, "int4"))):
        w, (unprocessed, _, scales) = got[str(qt)]
        top, s = w[0].double(), scales.double()
        rel = (s - top / f).abs() / (top / f)
        deq = _codes(unprocessed, qt == torch.quint4x2).double() * s
        # A dequantized weight: within one step plus the scale's share of the column's largest magnitude.
        assert ((deq - w.double()).abs() <= (1.0 / f + rel) * top * (1 + 1e-12)).all(), qt
        for row in rows:
            low, high, low_in, high_in = _magnitudes(row[column])
            picked = ((top > low) | (low_in & (top == low))) & ((top < high) | (high_in & (top == high)))
            assert picked.any(), row
            worst, said = rel[picked].max().item(), row[2].strip()
            if said.startswith("the scale is 0"):
                assert (s[picked] == 0).all() and (deq[:, picked] == 0).all(), (qt, row)
            elif said.startswith("0 (exact)"):
                assert worst == 0, (qt, row, worst)
            else:
                # "x%", or "x% (int8), y% (int4)"
                per_type = {t: n for n, t in re.findall(r"([\d.]+)% \((int8|int4)\)", said)}
                number = per_type.get(name, re.match(r"([\d.]+)%", said)[1])
                half_unit = 0.5 * 10.0 ** -len(number.partition(".")[2])
                assert abs(100 * worst - float(number)) <= half_unit, (qt, row, 100 * worst)
                if "the scale is 2^-24" in said:
                    assert (s[picked] == 2.0 ** -24).all(), (qt, row)
        # Between the rows: from the first subnormal scale on, each halving of
        # the largest magnitude makes the error grow, by at most a factor 2.
        first = -7 if qt == torch.int8 else -11
        binades = [rel[(top >= 2.0 ** (e - 1)) & (top < 2.0 ** e)].max().item() for e in range(first, first - 10, -1)]
        assert all(a < b <= 2 * a * (1 + 1e-9) for a, b in zip(binades, binades[1:])), (qt, binades)
