"""Invalid arguments and refused inputs: a Python exception carrying the program's message,
which names the key, argument, file or value at fault."""
import os

import numpy as np
import pytest

import hrstrain
from test_run import project_dict


def geometry(directory):
    project = os.path.join(directory, "project-refine.toml")
    return (hrstrain.Detector.from_project(project), hrstrain.Crystal.from_project(project),
            hrstrain.RoiSet.from_project(project))


def change(section, key, value):
    def edit(p):
        p[section][key] = value
    return edit


def drop(section, key):
    def edit(p):
        del p[section][key]
    return edit


# (how the project dict is spoilt, the exception, words its message must hold)
PROJECT_CASES = [
    (change("scan", "bogus_key", 1), ValueError, "bogus_key"),
    (change("detector", "sample_tilt_deg", "seventy"), ValueError, "sample_tilt_deg"),
    (change("estimator", "method", "fastest"), ValueError, "method"),
    (change("rois", "corners", [[10, 10], [500, 10], [10, 54], [54, 54]]), ValueError, "ROI"),
    (change("scan", "reference_pattern", "/nonexistent/reference.png"), ValueError,
     "/nonexistent/reference.png"),
    (change("scan", "rows", -1), ValueError, "rows"),
    (drop("material", "stiffness_gpa"), ValueError, "stiffness"),
    (lambda p: p.update(nonsense={"key": 1}), ValueError, "nonsense"),
    (change("scan", "columns", {1, 2}), ValueError, "scan.columns"),
]


@pytest.mark.parametrize("spoil, error, words", PROJECT_CASES)
def test_a_refused_project_names_its_fault(pair_scan, tmp_path, spoil, error, words):
    directory, projects = pair_scan
    p = project_dict(projects["refine"], str(tmp_path / "out"))
    spoil(p)
    with pytest.raises(error) as caught:
        hrstrain.run(p)
    assert words in str(caught.value)
    assert not (tmp_path / "out").exists()  # refused before anything was written


def test_an_output_that_cannot_be_made_raises_the_programs_message(pair_scan, tmp_path):
    directory, projects = pair_scan
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    p = project_dict(projects["refine"], str(blocker / "out"))
    with pytest.raises(RuntimeError, match="cannot create the output directory"):
        hrstrain.run(p)


def test_a_missing_project_file_is_named(tmp_path):
    with pytest.raises(ValueError, match="nowhere.toml"):
        hrstrain.run(tmp_path / "nowhere.toml")


def measure_call(directory, **changes):
    detector, crystal, rois = geometry(directory)
    reference = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
    args = dict(reference=reference, pattern=reference.copy(), detector=detector,
                crystal=crystal, rois=rois)
    args.update(changes)
    return lambda: hrstrain.measure(**args)


# (arguments changed, exception, words its message must hold)
MEASURE_CASES = [
    ({"estimator": "fastest"}, ValueError, "estimator"),
    ({"pattern": np.zeros((300, 320), np.uint16)}, ValueError, "pattern: 320 x 300 px"),
    ({"reference": np.zeros((320, 320, 3), np.uint8)}, ValueError, "reference: a pattern is a 2-D"),
    ({"pattern": np.zeros((320, 320), np.int64)}, ValueError, "pattern: pixel type int64"),
    ({"reference_pc": (0.4, 0.3, -0.65)}, ValueError, "reference_pc: (0.4"),
    ({"reference_pc": (0.4, float("nan"), 0.65)}, ValueError, "reference_pc"),
    ({"reference_pc": (0.4, 0.3)}, ValueError, "reference_pc: three numbers"),
    ({"pattern_pc": (0.5, 0.3, -1.0)}, ValueError, "pattern_centre"),
    ({"pattern_pc": (0.5, 0.3)}, ValueError, "pattern_pc"),
    ({"rois": np.array([[10, 10], [54, 10], [10, 54], [54, 100]])}, ValueError, "rois: ROI 3 (corner x 54, y 100)"),
    ({"rois": np.array([[10, 10], [54, 10], [10, 54]])}, ValueError, "rois: 3 ROIs"),
    ({"band_pass_px": -2}, ValueError, "band_pass_px"),
    ({"detector": "640 px"}, ValueError, "detector"),
    ({"orientation": (0.1, 0.2)}, ValueError, "orientation"),
]


@pytest.mark.parametrize("changes, error, words", MEASURE_CASES)
def test_invalid_measure_arguments_are_named(pair_scan, changes, error, words):
    directory, _ = pair_scan
    with pytest.raises(error) as caught:
        measure_call(directory, **changes)()
    assert words in str(caught.value)


# (the call, exception, words its message must hold)
CONSTRUCTOR_CASES = [
    (lambda: hrstrain.Detector(0, 320, (0.5, 0.5, 0.6)), ValueError, "pattern_width"),
    (lambda: hrstrain.Detector(320, 320.5, (0.5, 0.5, 0.6)), ValueError, "pattern_height"),
    (lambda: hrstrain.Detector(320, 320, (0.5, 0.5)), ValueError, "pattern_centre"),
    (lambda: hrstrain.Detector(320, 320, (0.5, 0.5, 0.6), sample_tilt=70), TypeError,
     "sample_tilt"),
    (lambda: hrstrain.Crystal(material="Unobtainium"), ValueError, "material: 'Unobtainium'"),
    (lambda: hrstrain.Crystal(1.6e11, 6e10, -1), ValueError, "c44"),
    (lambda: hrstrain.Crystal(1.6e11, 6e10, 8e10, material="Si"), ValueError, "crystal"),
    (lambda: hrstrain.Crystal(stiffness_gpa=(165, 64)), ValueError, "stiffness_gpa"),
    (lambda: hrstrain.RoiSet([[1, 2, 3]]), ValueError, "rois"),
    (lambda: hrstrain.RoiSet([[1.5, 2.0]]), ValueError, "rois"),
    (lambda: hrstrain.RoiSet.layout(200, 200, size=256), ValueError, "rois"),
    (lambda: hrstrain.RoiSet.layout(640, 640, size=100), ValueError, "rois: size 100"),
    (lambda: hrstrain.RoiSet.layout(640, 640, count=2), ValueError, "rois"),
]


@pytest.mark.parametrize("call, error, words", CONSTRUCTOR_CASES)
def test_invalid_keyword_arguments_are_named(call, error, words):
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value)


def test_open_scan_refusals_are_named(pair_scan, tmp_path):
    directory, _ = pair_scan
    patterns = os.path.join(directory, "patterns")
    with pytest.raises(ValueError, match="bogus"):
        hrstrain.open_scan(patterns, format="image-folder", bogus=1)
    with pytest.raises(ValueError, match="nowhere.up2"):
        hrstrain.open_scan(tmp_path / "nowhere.up2")
    with pytest.raises(ValueError, match="missing.ang"):
        hrstrain.open_scan(patterns, orientations=tmp_path / "missing.ang",
                           format="image-folder")
    scan = hrstrain.open_scan(patterns, format="image-folder", rows=2, columns=3,
                              file_prefix="p", file_extension=".png")
    with pytest.raises(IndexError, match="row 2, column 0"):
        scan.pattern(2, 0)
    with pytest.raises(ValueError, match="is not an hrstrain results file"):
        hrstrain.read_results(_an_hdf5_file(tmp_path))
    with pytest.raises(ValueError, match="reference.png"):
        hrstrain.read_results(os.path.join(directory, "reference.png"))


def _an_hdf5_file(tmp_path):
    import h5py
    path = str(tmp_path / "other.h5")
    with h5py.File(path, "w") as f:
        f["x"] = np.zeros(3)
    return path
