"""run() and read_results() against results.h5 read directly with h5py, runs from a dict,
progress, and runs stopped from Python."""
import os
import signal
import tomllib

import h5py
import numpy as np
import pytest

import hrstrain


def read_directly(path):
    """Every dataset of results.h5 as h5py gives it: (N, ...) arrays, N = rows * columns."""
    with h5py.File(path, "r") as f:
        rows, columns = int(f["scan"].attrs["rows"]), int(f["scan"].attrs["columns"])
        data = {name: d[()] for group in ("results", "analysis") if group in f
                for name, d in f[group].items()}
        units = {name: d.attrs["unit"] for name, d in f["results"].items()}
        return rows, columns, data, units


def assert_same_as_file(results, path):
    rows, columns, data, units = read_directly(path)
    assert set(results) == set(data)
    assert (results.rows, results.columns) == (rows, columns)
    for name, flat in data.items():
        got = results[name]
        assert got.shape == (rows, columns) + flat.shape[1:], name
        assert got.dtype == flat.dtype, name
        # Point (row, column) is file entry row * columns + column (row-major numbering).
        for row in range(rows):
            for column in range(columns):
                np.testing.assert_array_equal(got[row, column], flat[row * columns + column],
                                              err_msg=f"{name} at ({row}, {column})")
        if name in units:
            unit = units[name]
            assert results.units[name] == (unit.decode() if isinstance(unit, bytes) else unit)


def assert_same_results(got, expected):
    """Two runs of one project in different processes: integer maps (status, ids) equal, NaN
    in the same places, values equal to 1e-9 of their size. Bit-for-bit equality is not
    promised across processes: the FFT plans are chosen by timing (FFTW_MEASURE), and a plan
    of another algorithm rounds differently in the last bits; any real fault (a lost, doubled
    or shifted block, another reference) is of the order of the values themselves."""
    assert set(got) == set(expected)
    for name, values in expected.items():
        if np.issubdtype(values.dtype, np.integer):
            np.testing.assert_array_equal(got[name], values, err_msg=name)
        else:
            np.testing.assert_allclose(got[name], values, rtol=1e-9, atol=1e-15, err_msg=name)


def project_dict(project, output):
    """The project file as a dict (tomllib), paths made absolute, output redirected."""
    with open(project, "rb") as f:
        p = tomllib.load(f)
    base = os.path.dirname(project)
    for key in ("patterns", "reference_pattern"):
        p["scan"][key] = os.path.join(base, p["scan"][key])
    p["output"]["directory"] = output
    return p


def test_run_returns_what_results_h5_holds(pair_scan):
    directory, projects = pair_scan
    results = hrstrain.run(projects["refine"])
    path = os.path.join(directory, "results-refine", "results.h5")
    assert_same_as_file(results, path)
    assert results.complete and results.points_written == 6
    assert results.units["stress"] == "Pa" and results.status_names[1] == "measured"
    assert np.all(results["status"] == 1)


def test_a_run_from_a_dict_is_the_run_of_the_file(pair_scan, tmp_path):
    # The module's run of the project as a dict is the program's run of the file.
    directory, projects = pair_scan
    program_results = hrstrain.read_results(os.path.join(directory, "results-refine"))
    calls = []
    results = hrstrain.run(project_dict(projects["refine"], str(tmp_path / "out")),
                           progress=lambda done, total: calls.append((done, total)))
    assert_same_as_file(results, str(tmp_path / "out" / "results.h5"))
    assert_same_results(results, program_results)
    assert calls and calls[-1] == (6, 6)
    assert all(a[0] <= b[0] for a, b in zip(calls, calls[1:]))


def stop_by_raising(done, total):
    raise KeyboardInterrupt


def stop_by_signal(done, total):
    signal.raise_signal(signal.SIGINT)


def stop_by_error(done, total):
    raise ZeroDivisionError("the caller's own failure")


@pytest.mark.parametrize("stopper, error", [
    (stop_by_raising, KeyboardInterrupt),
    (stop_by_signal, KeyboardInterrupt),
    (stop_by_error, ZeroDivisionError),
])
def test_a_stopped_run_leaves_resumable_results(long_scan, tmp_path, stopper, error):
    directory, project = long_scan
    p = project_dict(project, str(tmp_path / "out"))
    # Python's own SIGINT handler, whatever the launcher left (a shell starting the tests in
    # the background sets SIGINT to ignored, and Python then installs none).
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(error):
            hrstrain.run(p, progress=stopper, threads=1)
    finally:
        signal.signal(signal.SIGINT, handler)
    partial = hrstrain.read_results(str(tmp_path / "out"))
    assert not partial.complete
    assert partial.points_written < 256 and partial.points_written % 16 == 0
    # Points after the stop are pending (status 0, NaN), as an interrupted program leaves them.
    assert np.all(partial["status"].reshape(-1)[partial.points_written:] == 0)
    assert np.all(np.isnan(partial["strain"].reshape(-1, 6)[partial.points_written:]))
    resumed = hrstrain.run(p, resume=True)
    assert resumed.complete
    assert_same_results(resumed, hrstrain.read_results(os.path.join(directory, "results")))


def test_failed_points_warn_and_are_nan(pair_scan, tmp_path):
    directory, projects = pair_scan
    p = project_dict(projects["refine"], str(tmp_path / "out"))
    patterns = tmp_path / "patterns"
    patterns.mkdir()
    for name in os.listdir(p["scan"]["patterns"]):
        if name != "p1_0.png":
            os.symlink(os.path.join(p["scan"]["patterns"], name), patterns / name)
    p["scan"]["patterns"] = str(patterns)
    # The point's own message goes to standard error as the program writes it; the warning
    # carries the run's summary.
    with pytest.warns(RuntimeWarning, match="1 of 6 scan point"):
        results = hrstrain.run(p)
    assert results["status"][1, 0] == results.status_names.index("pattern unavailable")
    assert np.all(np.isnan(results["strain"][1, 0]))
    assert np.all(np.isfinite(results["strain"][0]))
