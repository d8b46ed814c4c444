"""cmake --install puts the package where the interpreter finds it: into a scratch prefix
here, imported from there by a fresh interpreter with nothing of the build tree on its path."""
import os
import re
import subprocess
import sys

import pytest

from conftest import BUILD


def test_install_into_a_prefix(tmp_path):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        directory = re.search(r"^HRSTRAIN_PYTHON_INSTALL_DIR:\w+=(.*)$", f.read(), re.M).group(1)
    if os.path.isabs(directory):
        # Configured to install outside any prefix: this test would write into the system.
        pytest.skip(f"HRSTRAIN_PYTHON_INSTALL_DIR is the absolute {directory}")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(tmp_path)], check=True,
                   capture_output=True)
    site = os.path.join(tmp_path, directory)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = site
    done = subprocess.run(
        [sys.executable, "-c", "import hrstrain; print(hrstrain.__file__); "
         "print(len(hrstrain.RoiSet.layout(640, 640)))"],
        env=env, cwd=tmp_path, capture_output=True, text=True, check=True)
    path, count = done.stdout.split()
    assert path.startswith(str(tmp_path)) and count == "20"
