"""The README's python examples run as written, one after another, in a fresh
interpreter started in the repository root."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Each block runs in the namespace the earlier ones left; a failure names the
# block by its place among the python blocks and its first line in the README.
DRIVER = """
import sys, traceback
ns = {"__name__": "__main__"}
for k, (line, src) in enumerate(BLOCKS, 1):
    try:
        exec(compile(src, "README.md python block %d (line %d)" % (k, line), "exec"), ns)
    except BaseException:
        traceback.print_exc()
        sys.exit("README.md python block %d (line %d) fails" % (k, line))
"""


def python_blocks(text):
    blocks = []
    for m in re.finditer(r"^```python\n(.*?)^```", text, flags=re.S | re.M):
        line = text.count("\n", 0, m.start(1)) + 1
        blocks.append((line, m.group(1)))
    return blocks


def test_readme_python_blocks_run_in_order():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as fh:
        blocks = python_blocks(fh.read())
    assert len(blocks) >= 10, "the README's python blocks were not found"
    env = dict(os.environ, MPLBACKEND="Agg")
    # Code on stdin: the interpreter looks up Tessivar in the working
    # directory, the repository root, as a user there would.
    run = subprocess.run([sys.executable, "-"], input="BLOCKS = %r\n%s" % (blocks, DRIVER),
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
