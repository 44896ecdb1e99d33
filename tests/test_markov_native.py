"""Builds and runs the native checks of the Markov core."""
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src", "tessivar")


def test_native_markov(tmp_path):
    py = "/usr/bin/python3-config"
    flags = subprocess.run([py, "--includes"], capture_output=True, text=True).stdout.split()
    ld = subprocess.run([py, "--embed", "--ldflags"], capture_output=True, text=True).stdout.split()
    sources = [os.path.join(ROOT, "tests", "native", "markov_test.cpp"),
               os.path.join(SRC, "functions.cpp")] + [
        os.path.join(SRC, "models", f)
        for f in ("attribution.cpp", "markov.cpp", "markov_chain.cpp", "markov_sim.cpp")]

    def compile_one(src):
        obj = str(tmp_path / (os.path.basename(src) + ".o"))
        cmd = (["g++", "-std=c++17", "-O1", "-Wall", "-Wextra", "-pthread", "-I", SRC] + flags
               + ["-c", src, "-o", obj])
        return obj, subprocess.run(cmd, capture_output=True, text=True)

    with ThreadPoolExecutor(max_workers=len(sources)) as pool:
        built = list(pool.map(compile_one, sources))
    for _, r in built:
        assert r.returncode == 0, r.stderr
        assert "warning" not in r.stderr, r.stderr
    exe = str(tmp_path / "markov_test")
    link = subprocess.run(["g++", "-pthread"] + [o for o, _ in built]
                          + ["-o", exe, "-larmadillo"] + ld, capture_output=True, text=True)
    assert link.returncode == 0, link.stderr
    run = subprocess.run([exe], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
