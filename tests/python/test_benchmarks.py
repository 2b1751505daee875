"""What bench_quantize.py reports: its pure-PyTorch check agrees with the
operator on both layouts, and what it cannot run it refuses in a sentence."""
import os
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT

SCRIPT = ROOT / "benchmarks" / "bench_quantize.py"

CASES = [
    # (options, exit status, last line of output)
    (["--sm", "70"], 0, "output bit-identical across thread counts and equal to the pure-PyTorch path"),
    (["--sm", "80"], 0, "output bit-identical across thread counts and equal to the pure-PyTorch path"),
    (["--skip-torch"], 0, "output bit-identical across thread counts (pure-PyTorch path skipped)"),
    (["--sm", "90"], 2, 'bench_quantize.py: error: --sm 90: the weight preparation refuses SM 90 ("Unsupported Arch"); '
                        "it prepares weights for SM 70 to 89"),
]


@pytest.mark.parametrize("options, status, last", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_bench_quantize_options(options, status, last):
    r = subprocess.run([sys.executable, str(SCRIPT), "--quick", "--threads", "1", *options],
                       env=dict(os.environ, MW_BUILD_DIR=str(BUILD)),
                       capture_output=True, text=True, timeout=300)
    lines = (r.stdout + r.stderr).strip().splitlines()
    assert (r.returncode, lines[-1]) == (status, last), r.stdout[-2000:] + r.stderr[-2000:]
    assert "Traceback" not in r.stderr
