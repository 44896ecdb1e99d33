"""Builds a native test program against the core's sources and runs it."""
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src", "tessivar")
PYCONFIG = "/usr/bin/python3-config"
# The module's extra build flags (a sanitizer build) apply to the native
# test programs as well.
EXTRA_CFLAGS = os.environ.get("TESSIVAR_CFLAGS", "").split()
EXTRA_LDFLAGS = os.environ.get("TESSIVAR_LDFLAGS", "").split()
# The tools and the test program run without a sanitizer runtime preloaded
# into the interpreter: a program built with one links it itself.
def clean_env():
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def build_and_run(tmp_path, test_source, core_sources, timeout=120):
    """Compiles tests/native/<test_source> with the named core sources
    (relative to src/tessivar) warning-free, links and runs it; fails the test
    on a warning, a build error or a failed check."""
    env = clean_env()
    includes = subprocess.run([PYCONFIG, "--includes"], capture_output=True,
                              text=True, env=env).stdout.split()
    ld = subprocess.run([PYCONFIG, "--embed", "--ldflags"], capture_output=True,
                        text=True, env=env).stdout.split()
    sources = [os.path.join(ROOT, "tests", "native", test_source)] + [
        os.path.join(SRC, s) for s in core_sources]

    def compile_one(src):
        obj = str(tmp_path / (os.path.basename(src) + ".o"))
        cmd = (["g++", "-std=c++17", "-O1", "-Wall", "-Wextra", "-pthread", "-I", SRC]
               + includes + EXTRA_CFLAGS + ["-c", src, "-o", obj])
        return obj, subprocess.run(cmd, capture_output=True, text=True, env=env)

    with ThreadPoolExecutor(max_workers=len(sources)) as pool:
        built = list(pool.map(compile_one, sources))
    for _, r in built:
        assert r.returncode == 0, r.stderr
        assert "warning" not in r.stderr, r.stderr
    exe = str(tmp_path / "native_test")
    link = subprocess.run(["g++", "-pthread"] + EXTRA_LDFLAGS + [o for o, _ in built]
                          + ["-o", exe, "-larmadillo"] + ld, capture_output=True, text=True,
                          env=env)
    assert link.returncode == 0, link.stderr
    run = subprocess.run([exe], capture_output=True, text=True, timeout=timeout, env=env)
    assert run.returncode == 0, run.stdout + run.stderr
