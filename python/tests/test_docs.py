"""The Python code of docs/user/python.md, run as it stands: its blocks in order, in one
namespace, with the build tree's programs first on PATH and matplotlib's Agg backend."""
import os
import re
import tempfile

import pytest

from conftest import BUILD, SOURCE

PAGE = os.path.join(SOURCE, "docs", "user", "python.md")


def code_blocks():
    with open(PAGE) as f:
        return re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M)


def test_the_pages_example_runs_and_plots(monkeypatch, tmp_path):
    blocks = code_blocks()
    assert len(blocks) >= 2
    monkeypatch.setenv("PATH", os.pathsep.join(
        [os.path.join(BUILD, "tools", "synth"), os.path.join(BUILD, "src", "map"),
         os.environ["PATH"]]))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for block in blocks:
        exec(compile(block, PAGE, "exec"), namespace)
    # The plot was written: a PNG of the map.
    with open(namespace["figure"], "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    assert namespace["results"]["strain"].shape == (6, 8, 6)
    assert namespace["seen"] and namespace["seen"][-1] == 48
