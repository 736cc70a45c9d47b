"""Fixtures of the Python tests: the built programs and a fresh copy of the clock job."""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VANTIK_BUILD", ROOT / "build" / "release"))
JOB_FILES = ["Settings.txt", "Params.txt", "States.txt", "LD.txt", "clock.ops"]


def program(name):
    path = BUILD / name
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return str(path)


def run_program(args, cwd=None, check=True):
    r = subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=120)
    if check and r.returncode != 0:
        raise AssertionError(f"{args} failed ({r.returncode}): {r.stderr}")
    return r


@pytest.fixture
def job_dir(tmp_path):
    """The clock job of tests/data in a folder of its own."""
    d = tmp_path / "job"
    d.mkdir()
    for f in JOB_FILES:
        shutil.copy(ROOT / "tests" / "data" / "clock" / f, d / f)
    return d


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(pathlib.Path(folder).iterdir())}
