"""nvcc's resource report of the int8 GEMM instance units: every kernel's body
exists only in its own generation's images, nothing spills, and the register
counts keep at least the occupancy of the budget."""
import re

import pytest

from conftest import BUILD

REPORT = BUILD / "resource-usage"
UNIT = re.compile(r"mixed_gemm_int8_(sm\d+)_m(\d+)_s(\d)\.cu\.o\.txt$")
ENTRY = re.compile(r"Compiling entry function '(\S+)' for '(sm_\d+)'")
USED = re.compile(r"Used (\d+) registers")
SPILL = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")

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


def units():
    found = {}
    for path in sorted(REPORT.glob("CMakeFiles_mw_kernels.dir_*mixed_gemm_int8_*.cu.o.txt")):
        m = UNIT.search(path.name)
        if m:
            found[(m.group(1), int(m.group(2)), int(m.group(3)))] = path
    return found


def kernels(path):
    """{(kernel, image): (registers, spill bytes)} of one unit's report."""
    out, current = {}, None
    registers = spills = None
    for line in path.read_text().splitlines():
        m = ENTRY.search(line)
        if m:
            current, registers, spills = (m.group(1), m.group(2)), None, None
            continue
        m = SPILL.search(line)
        if m and current:
            spills = int(m.group(2)) + int(m.group(3))
        m = USED.search(line)
        if m and current:
            out[current] = (int(m.group(1)), spills)
            current = None
    return out


def test_fifteen_units_of_five_kernels():
    found = units()
    expected = {("sm70", tm, 2) for tm in (32, 64, 128)} | {("sm75", tm, 2) for tm in (32, 64, 128)} | {
        ("sm80", tm, s) for tm in (32, 64, 128) for s in (2, 3, 4)}
    assert set(found) == expected, "build first: the report is written per object"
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
        assert spills == 0, (key, image, "spills")
        if image in BODY_IMAGES[generation]:
            assert registers > EMPTY_BODY_REGISTERS, (key, image, "body missing")
            budget = BUDGET[key]
            assert registers <= 255
            assert ctas_by_registers(registers) >= ctas_by_registers(budget), (key, image, registers, budget)
        else:
            assert registers == EMPTY_BODY_REGISTERS, (key, image, "body outside its generation")
    assert {image for _, image in report} == ALL_IMAGES
