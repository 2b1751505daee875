"""The module loads into PyTorch, is empty, and the stand-in preloads."""
import torch

from conftest import NAMESPACE, run_with_standin


def test_module_is_empty(ext):
    own = [name for name in dir(ext) if not name.startswith("__")]
    assert own == []
    assert ext.__name__ == NAMESPACE


def test_loads_beside_the_standin():
    r = run_with_standin("""
        print(standin.mwsi_call_count(b"cudaGetDevice") >= 0)
        print(ext.__name__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", NAMESPACE]


def test_links_the_shared_runtime_and_no_driver(ext):
    import subprocess
    needed = subprocess.run(["readelf", "-d", ext.__file__], capture_output=True, text=True, check=True).stdout
    assert "libcudart.so" in needed
    assert "libcuda.so" not in needed
