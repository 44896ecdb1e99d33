"""Builds and runs the native checks of the core's utilities."""
import os
import subprocess
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_native_utilities(tmp_path):
    exe = tmp_path / "core_test"
    py = "/usr/bin/python3-config"
    flags = subprocess.run([py, "--includes"], capture_output=True, text=True).stdout.split()
    ld = subprocess.run([py, "--embed", "--ldflags"], capture_output=True, text=True).stdout.split()
    cmd = (["g++", "-std=c++17", "-O1", "-Wall", "-Wextra", "-I", os.path.join(ROOT, "src", "tessivar")]
           + flags
           + [os.path.join(ROOT, "tests", "native", "core_test.cpp"),
              os.path.join(ROOT, "src", "tessivar", "functions.cpp"),
              "-o", str(exe), "-larmadillo", "-pthread"] + ld)
    build = subprocess.run(cmd, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    assert "warning" not in build.stderr, build.stderr
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
