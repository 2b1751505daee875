"""nvcc's resource report of the int8 and int4 GEMM instance units (main path
and residual): every kernel's body exists only in its own generation's
images, nothing spills or uses local memory or a stack frame, and the register
counts keep at least the occupancy of the budget."""
import re

import pytest

from conftest import BUILD

REPORT = BUILD / "resource-usage"
UNIT = re.compile(r"(mixed_gemm|residual_kernel|residual)_(int8|int4)_(sm\d+)_m(\d+)_s(\d)\.cu\.o\.txt$")
ENTRY = re.compile(r"Compiling entry function '(\S+)' for '(sm_\d+)'")
USED = re.compile(r"Used (\d+) registers")
SPILL = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
LMEM = re.compile(r"(\d+) bytes lmem")

# The images a generation's body belongs in (no sm_70 image exists).
BODY_IMAGES = {"sm70": set(), "sm75": {"sm_75"}, "sm80": {"sm_80", "sm_86", "sm_89"}}
ALL_IMAGES = {"sm_75", "sm_80", "sm_86", "sm_89", "sm_90"}
EMPTY_BODY_REGISTERS = 4

# Register budget per (weight, generation, CTA rows, stages): the highest
# count over the five epilogues.
BUDGET = {
    ("int8", "sm75", 32, 2): 98, ("int8", "sm75", 64, 2): 150, ("int8", "sm75", 128, 2): 233,
    ("int8", "sm80", 32, 2): 110, ("int8", "sm80", 32, 3): 112, ("int8", "sm80", 32, 4): 112,
    ("int8", "sm80", 64, 2): 164, ("int8", "sm80", 64, 3): 164, ("int8", "sm80", 64, 4): 164,
    ("int8", "sm80", 128, 2): 254, ("int8", "sm80", 128, 3): 246, ("int8", "sm80", 128, 4): 254,
    ("int4", "sm75", 32, 2): 96, ("int4", "sm75", 64, 2): 130, ("int4", "sm75", 128, 2): 236,
    ("int4", "sm80", 32, 2): 102, ("int4", "sm80", 32, 3): 104, ("int4", "sm80", 32, 4): 90,
    ("int4", "sm80", 64, 2): 134, ("int4", "sm80", 64, 3): 134, ("int4", "sm80", 64, 4): 134,
    ("int4", "sm80", 128, 2): 222, ("int4", "sm80", 128, 3): 220, ("int4", "sm80", 128, 4): 222,
}
WEIGHTS = ("int8", "int4")
VOLTA = [(w, "sm70", tm, 2) for w in WEIGHTS for tm in (32, 64, 128)]
CONFIGS = {("sm70", tm, 2) for tm in (32, 64, 128)} | {("sm75", tm, 2) for tm in (32, 64, 128)} | {
    ("sm80", tm, s) for tm in (32, 64, 128) for s in (2, 3, 4)}


def ctas_by_registers(registers):
    # 64 Ki registers per multiprocessor, allocated per thread in units of 8.
    per_thread = -(-registers // 8) * 8
    return 65536 // (128 * per_thread)


def units(family="mixed_gemm"):
    """{(weight, generation, CTA rows, stages): [report paths]} of one family."""
    found = {}
    for path in sorted(REPORT.glob(f"CMakeFiles_mw_kernels.dir_*{family}_int*_*.cu.o.txt")):
        m = UNIT.search(path.name)
        if m and m.group(1) == family:
            found.setdefault((m.group(2), m.group(3), int(m.group(4)), int(m.group(5))), []).append(path)
    return found


def kernels(paths):
    """{(kernel, image): (registers, spill + local bytes, stack bytes)} of the units' reports."""
    out, current = {}, None
    registers = spills = stack = None
    for path in paths:
        for line in path.read_text().splitlines():
            m = ENTRY.search(line)
            if m:
                current, registers, spills, stack = (m.group(1), m.group(2)), None, 0, 0
                continue
            m = SPILL.search(line)
            if m and current:
                stack += int(m.group(1))
                spills += int(m.group(2)) + int(m.group(3))
            m = LMEM.search(line)
            if m and current:
                spills += int(m.group(1))
            m = USED.search(line)
            if m and current:
                out[current] = (int(m.group(1)), spills, stack)
                current = None
    return out


def check_bodies(key, report, budget):
    generation = key[1]
    for (name, image), (registers, spills, stack) in report.items():
        assert spills == 0, (key, image, "spills or local memory")
        assert stack == 0, (key, image, "stack frame")
        if image in BODY_IMAGES[generation]:
            assert registers > EMPTY_BODY_REGISTERS, (key, image, "body missing")
            assert registers <= 255
            assert ctas_by_registers(registers) >= ctas_by_registers(budget[key]), (
                key, image, registers, budget[key])
        else:
            assert registers == EMPTY_BODY_REGISTERS, (key, image, "body outside its generation")
    assert {image for _, image in report} == ALL_IMAGES


def test_fifteen_units_of_five_kernels_per_weight_type():
    found = units()
    assert set(found) == {(w,) + c for w in WEIGHTS for c in CONFIGS}, "build first: the report is written per object"
    for key, paths in found.items():
        names = {name for name, _ in kernels(paths)}
        assert len(names) == 5, key
        assert all("11GemmFpAIntB" in n for n in names), key
        # The weight type is in every kernel's B iterators.
        int4 = {"15integer_subbyteILi4ELb0EEE" in n for n in names}
        assert int4 == {key[0] == "int4"}, key


@pytest.mark.parametrize("key", sorted(BUDGET) + VOLTA)
def test_bodies_images_spills_and_registers(key):
    check_bodies(key, kernels(units()[key]), BUDGET)


# Residual kernels: the highest count over the output operations (for int4
# over all sixteen, launched or not).
RESIDUAL_BUDGET = {
    ("int8", "sm75", 32, 2): 102, ("int8", "sm75", 64, 2): 142, ("int8", "sm75", 128, 2): 248,
    ("int8", "sm80", 32, 2): 96, ("int8", "sm80", 32, 3): 96, ("int8", "sm80", 32, 4): 96,
    ("int8", "sm80", 64, 2): 158, ("int8", "sm80", 64, 3): 158, ("int8", "sm80", 64, 4): 158,
    ("int8", "sm80", 128, 2): 252, ("int8", "sm80", 128, 3): 252, ("int8", "sm80", 128, 4): 252,
    ("int4", "sm75", 32, 2): 96, ("int4", "sm75", 64, 2): 130, ("int4", "sm75", 128, 2): 236,
    ("int4", "sm80", 32, 2): 96, ("int4", "sm80", 32, 3): 96, ("int4", "sm80", 32, 4): 102,
    ("int4", "sm80", 64, 2): 130, ("int4", "sm80", 64, 3): 130, ("int4", "sm80", 64, 4): 130,
    ("int4", "sm80", 128, 2): 220, ("int4", "sm80", 128, 3): 218, ("int4", "sm80", 128, 4): 218,
}


def test_int8_residual_units_hold_120_kernels_in_every_image():
    found = {key: paths for key, paths in units("residual").items() if key[0] == "int8"}
    assert set(found) == {("int8",) + c for c in CONFIGS}, "build first: the report is written per object"
    per_image = {}
    for key, paths in found.items():
        report = kernels(paths)
        names = {name for name, _ in report}
        assert len(names) == 8, key
        assert all("24GemmFpAIntBWithBroadcast" in n for n in names), key
        for _, image in report:
            per_image[image] = per_image.get(image, 0) + 1
    assert per_image == {image: 120 for image in ALL_IMAGES}


@pytest.mark.parametrize("key", sorted(RESIDUAL_BUDGET) + VOLTA)
def test_residual_bodies_images_spills_and_registers(key):
    check_bodies(key, kernels(units("residual")[key]), RESIDUAL_BUDGET)


# The activation of a residual kernel: the first functor after the eight
# elements per call of LinearCombinationResidualBlock, a length-prefixed name.
ACTIVATION = re.compile(r"30LinearCombinationResidualBlockI.*?Li8ENS\w*?_(\d+)")


def activation_of(name):
    m = ACTIVATION.search(name)
    return name[m.end():m.end() + int(m.group(1))]


def test_int4_residual_units_hold_240_kernels_in_every_image():
    """120 launched (Identity, SiLu) in the launchers' units, 120 more (ReLu,
    GELU) in units of their own, none of them twice."""
    launched = {key: paths for key, paths in units("residual").items() if key[0] == "int4"}
    alone = units("residual_kernel")
    expected = {("int4",) + c for c in CONFIGS}
    assert set(launched) == expected and set(alone) == expected, "build first: the report is written per object"
    per_image, names = {}, set()
    for found, activations in ((launched, {"Identity", "SiLu"}), (alone, {"ReLu", "GELU"})):
        for key, paths in found.items():
            report = kernels(paths)
            unit_names = {name for name, _ in report}
            assert len(unit_names) == 8, key
            assert all("24GemmFpAIntBWithBroadcast" in n and "15integer_subbyteILi4ELb0EEE" in n
                       for n in unit_names), key
            assert {activation_of(n) for n in unit_names} == activations, key
            assert not names & unit_names, key
            names |= unit_names
            for _, image in report:
                per_image[image] = per_image.get(image, 0) + 1
    assert len(names) == 240
    assert per_image == {image: 240 for image in ALL_IMAGES}


@pytest.mark.parametrize("key", sorted(k for k in RESIDUAL_BUDGET if k[0] == "int4") + VOLTA[3:])
def test_int4_residual_kernels_without_launcher_bodies_spills_and_registers(key):
    check_bodies(key, kernels(units("residual_kernel")[key]), RESIDUAL_BUDGET)
