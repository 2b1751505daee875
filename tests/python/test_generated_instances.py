"""The committed launcher instance files are what the instance table generates."""
import subprocess
import sys

from conftest import BUILD, ROOT


def test_regenerating_changes_nothing():
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "generate_instances.py"), "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_library_defines_every_launcher_instance():
    # 75 + 75 main-path launchers, 120 + 120 residual launchers, and the
    # entry points, all defined in the extension.
    lib = next((BUILD / "python").glob("_quantization_wexa_h4tz8qmw2xre6*.so"))
    out = subprocess.run(["nm", "-DC", "--defined-only", str(lib)], capture_output=True, text=True,
                         check=True).stdout
    lines = out.splitlines()
    assert sum("morwen::generic_mixed_gemm_kernelLauncher<" in l for l in lines) == 150
    assert sum("morwen::dispatch_gemm_residual<" in l and "ResidualBlock" in l for l in lines) == 240
    for name in ("morwen::gemm_fp16_int(", "morwen::gemm_fp16_int_bias_act<unsigned char>(",
                 "morwen::gemm_fp16_int_bias_act<cutlass::integer_subbyte<4, false> >(",
                 "morwen::gemm_fp16_int_bias_act_residual<unsigned char>(",
                 "morwen::gemm_fp16_int_bias_act_residual<cutlass::integer_subbyte<4, false> >("):
        assert any(name in l for l in lines), name
