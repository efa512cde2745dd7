"""The repaired wheel (`make wheel`) installs into a fresh virtual environment
and runs the quickstart there with every Debian library the module links
hidden, and holds no BMI2 instruction. Run by `make wheel-test`, which names
the wheels in ZINDO_WHEEL and ZINDO_RAW_WHEEL; skipped otherwise."""

import os
import re
import shutil
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

WHEEL = os.environ.get("ZINDO_WHEEL")
RAW_WHEEL = os.environ.get("ZINDO_RAW_WHEEL")
ROOT = Path(__file__).resolve().parents[2]
MODULE = "zindo_python.abi3.so"

pytestmark = pytest.mark.skipif(not (WHEEL and RAW_WHEEL), reason="needs the wheels of `make wheel-test`")

# What every manylinux system provides: the C library and its parts, the
# GCC runtime and zlib. Everything else the module links must travel with it.
SYSTEM = re.compile(r"^(ld-linux.*|libc|libm|libdl|libpthread|librt|libgcc_s|libstdc\+\+|libz)\.so")


def run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


@pytest.fixture(scope="module")
def raw_module(tmp_path_factory):
    """The module as built, before the wheel was repaired."""
    out = tmp_path_factory.mktemp("raw")
    with zipfile.ZipFile(RAW_WHEEL) as wheel:
        wheel.extract(MODULE, out)
    return out


@pytest.fixture(scope="module")
def hidden(raw_module):
    """The real files of the Debian libraries the built module loads."""
    listing = run("ldd", str(raw_module / MODULE)).stdout
    found = re.findall(r"^\s*(\S+) => (/\S+)", listing, re.MULTILINE)
    libs = sorted({os.path.realpath(path) for name, path in found if not SYSTEM.match(name)})
    assert libs, listing
    # RocksDB is linked in statically: no shared copy to graft or to hide.
    assert not any("rocksdb" in lib for lib in libs), listing
    return libs


@pytest.fixture(scope="module")
def fresh_venv(tmp_path_factory):
    home = tmp_path_factory.mktemp("venv")
    venv.create(home, with_pip=True)
    python = home / "bin" / "python"
    result = run(str(python), "-m", "pip", "install", "-q", WHEEL, "numpy")
    assert result.returncode == 0, result.stderr
    return home


def hiding(libs, *command):
    """`command` in a mount namespace where each of `libs` reads as empty."""
    script = 'for lib in $HIDE; do mount --bind /dev/null "$lib" || exit 97; done; exec "$@"'
    return run("unshare", "-m", "sh", "-c", script, "sh", *command, env={**os.environ, "HIDE": " ".join(libs)})


def test_the_wheel_is_manylinux_and_abi3():
    name = os.path.basename(WHEEL)
    assert re.fullmatch(r"zindo-[\d.]+-cp313-abi3-manylinux_2_\d+_x86_64\.whl", name), name
    with zipfile.ZipFile(WHEEL) as wheel:
        names = wheel.namelist()
        metadata = wheel.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    assert "zindo/py.typed" in names and "zindo/__init__.py" in names
    assert not any(n.startswith("zindo.libs/librocksdb") for n in names)
    assert any(n.endswith(".dist-info/licenses/LICENSE") for n in names)
    assert "License-Expression: MIT" in metadata and "Classifier: Typing :: Typed" in metadata


def test_the_module_runs_on_any_x86_64(raw_module):
    if shutil.which("objdump") is None:
        pytest.skip("objdump is not installed")
    listing = run("objdump", "-d", "--no-show-raw-insn", str(raw_module / MODULE)).stdout
    assert "ret" in listing
    assert not re.search(r"\b(pdep|pext)\b", listing)


def test_quickstart_runs_with_the_debian_libraries_hidden(fresh_venv, raw_module, hidden, tmp_path):
    if run("unshare", "-m", "true").returncode != 0:
        pytest.skip("cannot make a mount namespace here (needs root)")
    python = str(fresh_venv / "bin" / "python")
    # The built module itself no longer loads: the libraries are truly hidden.
    control = hiding(hidden, python, "-c", f"import sys; sys.path.insert(0, '{raw_module}'); import zindo_python")
    assert control.returncode == 1 and "ImportError" in control.stderr, control.stderr

    result = hiding(hidden, python, str(ROOT / "examples" / "quickstart.py"))
    assert result.returncode == 0, result.stderr
    assert "reopened: {'user:1': b'ada', 'user:2': b'grace'}" in result.stdout
    assert "count of 'the': 3" in result.stdout

    (tmp_path / "zindo.aof").write_bytes(b'{"Set":{"key":"k","value":[1]}}\n')
    result = hiding(hidden, str(fresh_venv / "bin" / "zindo"), "check", str(tmp_path))
    assert (result.returncode, result.stdout) == (0, "log: readable, 1 lines, 1 keys\n"), result.stderr
