"""Fixtures of the module's tests: synthetic scans made by hrstrain-synth, turned into project
files by hrstrain-map init and mapped by the program itself, so that every comparison is
between the module and the program on the same files. The build tree is named by
HRSTRAIN_BUILD_DIR (the ctest entry sets it; default: ./build)."""
import os
import shutil
import subprocess

import pytest

BUILD = os.path.abspath(os.environ.get("HRSTRAIN_BUILD_DIR", "build"))
SOURCE = os.path.abspath(os.environ.get(
    "HRSTRAIN_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
SYNTH = os.path.join(BUILD, "tools", "synth", "hrstrain-synth")
MAP = os.path.join(BUILD, "src", "map", "hrstrain-map")
EULER_DEG = (20.0, 35.0, 50.0)  # hrstrain-synth's default crystal orientation


def program(*args, cwd=None):
    """Runs a program of the build tree; its output is shown when it fails."""
    done = subprocess.run([str(a) for a in args], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, f"{args[0]} failed ({done.returncode}):\n{done.stderr}"
    return done


def synthetic_project(directory, rows, columns, *extra):
    """A 320 x 320 px synthetic scan (4 ROIs) in directory, with its project.toml."""
    program(SYNTH, "--out", directory, "--rows", rows, "--columns", columns, "--width", 320,
            "--height", 320, *extra)
    program(MAP, "init", os.path.join(directory, "config"), "-o",
            os.path.join(directory, "project.toml"))
    return os.path.join(directory, "project.toml")


def edit_project(project, replacements, name):
    """A copy of a project file beside it, with lines replaced (old line -> new line)."""
    with open(project) as f:
        lines = f.read().split("\n")
    for old, new in replacements.items():
        assert old in lines, f"{project} has no line {old!r}"
        lines[lines.index(old)] = new
    path = os.path.join(os.path.dirname(project), name)
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return path


@pytest.fixture(scope="session")
def pair_scan(tmp_path_factory):
    """2 x 3 points under a random distortion, mapped by hrstrain-map with each estimator.

    Returns (directory, {estimator: project file}); each project's outputs are in
    results-<estimator>/ beside it, written by the program."""
    directory = str(tmp_path_factory.mktemp("pair"))
    project = synthetic_project(directory, 2, 3, "--field", "random", "--seed", 3)
    projects = {}
    for estimator in ("refine", "centroid"):
        projects[estimator] = edit_project(project, {
            'directory = "results"': f'directory = "results-{estimator}"',
            'method = "refine"': f'method = "{estimator}"',
        }, f"project-{estimator}.toml")
        program(MAP, "run", projects[estimator], cwd=directory)
    return directory, projects


@pytest.fixture(scope="session")
def truth_scan(tmp_path_factory):
    """1 x 4 points of 640 x 640 px (12 ROIs) under a random distortion, with the generator's
    truth.csv; returns the project file."""
    directory = str(tmp_path_factory.mktemp("truth"))
    program(SYNTH, "--out", directory, "--rows", 1, "--columns", 4, "--field", "random",
            "--seed", 3)
    project = os.path.join(directory, "project.toml")
    program(MAP, "init", os.path.join(directory, "config"), "-o", project)
    return project


@pytest.fixture(scope="session")
def long_scan(tmp_path_factory):
    """16 x 16 points written one row per block (16 points), for interrupted runs: with one
    thread the run takes several seconds, far beyond the first progress call (0.2 s). The
    program's own uninterrupted run of it is in results/."""
    directory = str(tmp_path_factory.mktemp("long"))
    project = synthetic_project(directory, 16, 16, "--field", "bump")
    project = edit_project(project, {
        "# block_points = 4096": "block_points = 16",
        'formats = ["csv", "hdf5", "png"]': 'formats = ["hdf5"]',
    }, "project-rows.toml")
    program(MAP, "run", project, cwd=directory)  # results/, the uninterrupted run
    return directory, project
