"""nvcc's resource report of the int8 GEMM instance units (main path and
residual): every kernel's body exists only in its own generation's images,
nothing spills, nothing uses a stack or local memory, and the register counts
keep at least the occupancy of the budget."""
import re

import pytest

from conftest import BUILD

REPORT = BUILD / "resource-usage"
UNIT = re.compile(r"(mixed_gemm|residual)_int8_(sm\d+)_m(\d+)_s(\d)\.cu\.o\.txt$")
ENTRY = re.compile(r"Compiling entry function '(\S+)' for '(sm_\d+)'")
USED = re.compile(r"Used (\d+) registers")
SPILL = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
LMEM = re.compile(r"(\d+) bytes lmem")

# The images a generation's body belongs in (no sm_70 image exists).
BODY_IMAGES = {"sm70": set(), "sm75": {"sm_75"}, "sm80": {"sm_80", "sm_86", "sm_89"}}
ALL_IMAGES = {"sm_75", "sm_80", "sm_86", "sm_89", "sm_90"}
EMPTY_BODY_REGISTERS = 4

# Register budget per (generation, CTA rows, stages): the highest count over
# the five epilogues.
BUDGET = {
    ("sm75", 32, 2): 98, ("sm75", 64, 2): 150, ("sm75", 128, 2): 233,
    ("sm80", 32, 2): 110, ("sm80", 32, 3): 112, ("sm80", 32, 4): 112,
    ("sm80", 64, 2): 164, ("sm80", 64, 3): 164, ("sm80", 64, 4): 164,
    ("sm80", 128, 2): 254, ("sm80", 128, 3): 246, ("sm80", 128, 4): 254,
}


def ctas_by_registers(registers):
    # 64 Ki registers per multiprocessor, allocated per thread in units of 8.
    per_thread = -(-registers // 8) * 8
    return 65536 // (128 * per_thread)


def units(family="mixed_gemm"):
    found = {}
    for path in sorted(REPORT.glob(f"CMakeFiles_mw_kernels.dir_*{family}_int8_*.cu.o.txt")):
        m = UNIT.search(path.name)
        if m and m.group(1) == family:
            found[(m.group(2), int(m.group(3)), int(m.group(4)))] = path
    return found


def kernels(path):
    """{(kernel, image): (registers, stack + spill + local bytes)} of one unit's report."""
    out, current = {}, None
    registers = spills = None
    for line in path.read_text().splitlines():
        m = ENTRY.search(line)
        if m:
            current, registers, spills = (m.group(1), m.group(2)), None, 0
            continue
        m = SPILL.search(line)
        if m and current:
            spills += int(m.group(1)) + int(m.group(2)) + int(m.group(3))
        m = LMEM.search(line)
        if m and current:
            spills += int(m.group(1))
        m = USED.search(line)
        if m and current:
            out[current] = (int(m.group(1)), spills)
            current = None
    return out


CONFIGS = {("sm70", tm, 2) for tm in (32, 64, 128)} | {("sm75", tm, 2) for tm in (32, 64, 128)} | {
    ("sm80", tm, s) for tm in (32, 64, 128) for s in (2, 3, 4)}


def test_fifteen_units_of_five_kernels():
    found = units()
    assert set(found) == CONFIGS, "build first: the report is written per object"
    for key, path in found.items():
        names = {name for name, _ in kernels(path)}
        assert len(names) == 5, key
        assert all("11GemmFpAIntB" in n for n in names), key


@pytest.mark.parametrize("key", sorted(BUDGET) + [("sm70", tm, 2) for tm in (32, 64, 128)])
def test_bodies_images_spills_and_registers(key):
    path = units()[key]
    report = kernels(path)
    generation = key[0]
    for (name, image), (registers, spills) in report.items():
        assert spills == 0, (key, image, "spills, stack or local memory")
        if image in BODY_IMAGES[generation]:
            assert registers > EMPTY_BODY_REGISTERS, (key, image, "body missing")
            budget = BUDGET[key]
            assert registers <= 255
            assert ctas_by_registers(registers) >= ctas_by_registers(budget), (key, image, registers, budget)
        else:
            assert registers == EMPTY_BODY_REGISTERS, (key, image, "body outside its generation")
    assert {image for _, image in report} == ALL_IMAGES


# Residual kernels: the highest count over the eight output operations.
RESIDUAL_BUDGET = {
    ("sm75", 32, 2): 102, ("sm75", 64, 2): 142, ("sm75", 128, 2): 248,
    ("sm80", 32, 2): 96, ("sm80", 32, 3): 96, ("sm80", 32, 4): 96,
    ("sm80", 64, 2): 158, ("sm80", 64, 3): 158, ("sm80", 64, 4): 158,
    ("sm80", 128, 2): 252, ("sm80", 128, 3): 252, ("sm80", 128, 4): 252,
}


def test_residual_units_hold_120_kernels_in_every_image():
    found = units("residual")
    assert set(found) == CONFIGS, "build first: the report is written per object"
    per_image = {}
    for key, path in found.items():
        report = kernels(path)
        names = {name for name, _ in report}
        assert len(names) == 8, key
        assert all("24GemmFpAIntBWithBroadcast" in n for n in names), key
        for _, image in report:
            per_image[image] = per_image.get(image, 0) + 1
    assert per_image == {image: 120 for image in ALL_IMAGES}


@pytest.mark.parametrize("key", sorted(RESIDUAL_BUDGET) + [("sm70", tm, 2) for tm in (32, 64, 128)])
def test_residual_bodies_images_spills_and_registers(key):
    report = kernels(units("residual")[key])
    generation = key[0]
    for (name, image), (registers, spills) in report.items():
        assert spills == 0, (key, image, "spills, stack or local memory")
        if image in BODY_IMAGES[generation]:
            assert registers > EMPTY_BODY_REGISTERS, (key, image, "body missing")
            assert registers <= 255
            budget = RESIDUAL_BUDGET[key]
            assert ctas_by_registers(registers) >= ctas_by_registers(budget), (key, image, registers, budget)
        else:
            assert registers == EMPTY_BODY_REGISTERS, (key, image, "body outside its generation")
