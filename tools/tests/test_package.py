"""The tools as an installed package: pip installs tools/ into a fresh virtual environment
and the command-line entry points run there, with the package imported from the
environment and not from the checkout.

The registry is not reachable on the build machines: the environment sees the system's
packages (numpy, xarray, netCDF4, matplotlib, setuptools from Debian) and pip installs
with --no-index --no-build-isolation."""

import os
import shutil
import subprocess
import sys

import pytest

from test_check import make_tree

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    root = tmp_path_factory.mktemp("pkg")
    src = root / "src"
    # A copy, so that the build leaves nothing behind in the checkout.
    shutil.copytree(
        TOOLS, src, ignore=shutil.ignore_patterns("tests", "__pycache__", "build", "*.egg-info")
    )
    env_dir = root / "venv"
    subprocess.run(
        [sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)],
        check=True,
        capture_output=True,
    )
    res = subprocess.run(
        [
            str(env_dir / "bin" / "python"),
            "-m",
            "pip",
            "install",
            "--no-index",
            "--no-build-isolation",
            "--quiet",
            str(src),
        ],
        capture_output=True,
        text=True,
    )
    assert res.returncode == 0, res.stdout + res.stderr
    return env_dir


def test_installed_entry_points_run_outside_the_checkout(venv, tmp_path):
    bin_dir = venv / "bin"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    where = subprocess.run(
        [str(bin_dir / "python"), "-c", "import radarfiles; print(radarfiles.__file__)"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    assert where.stdout.startswith(str(venv)), where.stdout
    make_tree(tmp_path / "data")
    check = subprocess.run(
        [str(bin_dir / "radar-check"), str(tmp_path / "data")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert check.returncode == 0 and "Checked 3 files, 9 blocks: 0 errors" in check.stdout
    export = subprocess.run(
        [str(bin_dir / "radar-export"), str(tmp_path / "data"), "-o", str(tmp_path / "out.nc")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert export.returncode == 0, export.stdout + export.stderr
    assert (tmp_path / "out_2024124.nc").exists()
    status = subprocess.run(
        [str(bin_dir / "radar-status"), "--help"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert status.returncode == 0 and "radar-status" in status.stdout
    reprocess = subprocess.run(
        [str(bin_dir / "radar-reprocess"), "--help"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert reprocess.returncode == 0 and "--scheduler ADDRESS" in reprocess.stdout
    pictures = subprocess.run(
        [
            str(bin_dir / "radar-quicklook"),
            "--day",
            "--date",
            "2024124",
            str(tmp_path / "data"),
            "-o",
            str(tmp_path / "png"),
        ],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert pictures.returncode == 0, pictures.stdout + pictures.stderr
    assert (tmp_path / "png" / "d2024124_power.png").exists()
    # The station page lives in a sub-package: the installed command must find all of it.
    page = subprocess.run(
        [str(bin_dir / "radar-watch"), str(tmp_path / "data"), "-o", str(tmp_path / "web")]
        + ["--once"],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
    )
    assert page.returncode == 0, page.stdout + page.stderr
    assert (tmp_path / "web" / "d2024124" / "power.png").exists()
