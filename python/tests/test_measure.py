"""measure() on pattern pairs against hrstrain-map's results for the same pairs, and against
the synthetic truth."""
import csv
import math
import os
import sys
import threading
import time
import tomllib

import numpy as np
import pytest

import hrstrain
from conftest import EULER_DEG, MAP, SYNTH, program

# Values of one point in results.h5 and in measure()'s dict under the same name.
COMPARED = ["deformation_gradient", "displacement_gradient", "strain", "rotation", "stress",
            "strain_small", "rotation_small", "fit_r2", "roi_shifts"]


def geometry_from_keywords(project):
    """Detector, Crystal and RoiSet built from the project file's values, read by tomllib."""
    with open(project, "rb") as f:
        p = tomllib.load(f)
    d = p["detector"]
    pc = d["pattern_centre"]
    detector = hrstrain.Detector(d["pattern_width_px"], d["pattern_height_px"],
                                 (pc["x"], pc["y"], pc["z"]),
                                 sample_tilt_deg=d["sample_tilt_deg"],
                                 detector_tilt_deg=d["detector_tilt_deg"])
    s = p["material"]["stiffness_gpa"]
    crystal = hrstrain.Crystal(stiffness_gpa=(s["c11"], s["c12"], s["c44"]))
    rois = hrstrain.RoiSet(p["rois"]["corners"])
    return detector, crystal, rois


def geometry_from_project(project):
    return (hrstrain.Detector.from_project(project), hrstrain.Crystal.from_project(project),
            hrstrain.RoiSet.from_project(project))


def orientation():
    return tuple(v * (math.pi / 180.0) for v in EULER_DEG)


@pytest.mark.parametrize("estimator", ["refine", "centroid"])
@pytest.mark.parametrize("geometry", [geometry_from_keywords, geometry_from_project])
def test_measure_agrees_with_the_program(pair_scan, estimator, geometry):
    # To 1e-12, not bit for bit: the FFT plans are chosen by timing (FFTW_MEASURE), so the
    # centroid estimator's shifts differ in their last bits (about 1e-14 px) even between two
    # runs of the program itself; the refined estimator's agree exactly.
    directory, projects = pair_scan
    program = hrstrain.read_results(os.path.join(directory, f"results-{estimator}"))
    detector, crystal, rois = geometry(projects[estimator])
    reference = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
    scan = hrstrain.open_scan(os.path.join(directory, "patterns"), format="image-folder",
                              rows=2, columns=3, file_prefix="p", file_extension=".png")
    for row in range(scan.rows):
        for column in range(scan.columns):
            m = hrstrain.measure(reference, scan.pattern(row, column), detector, crystal, rois,
                                 orientation=orientation(), estimator=estimator)
            assert m["status"] == "measured"
            assert m["roi_outcomes"] == {"converged": len(rois)}
            assert m["roi_measured"].tolist() == [True] * len(rois)
            for name in COMPARED:
                expected = program[name][row, column]
                got = np.asarray(m[name]).reshape(expected.shape)
                assert np.all(np.isfinite(got)), name
                if name == "stress":
                    # In units of c11 (Pa / Pa): a strain-sized number, compared as the strains.
                    got, expected = got / crystal.c11, expected / crystal.c11
                np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12,
                                           err_msg=f"{name} at ({row}, {column})")


def test_measure_finds_the_synthetic_distortion(truth_scan):
    # Independent truth: the displacement gradient the generator put into each pattern.
    directory = os.path.dirname(truth_scan)
    detector, crystal, rois = geometry_from_keywords(truth_scan)
    assert len(rois) == 12
    reference = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
    with open(os.path.join(directory, "truth.csv")) as f:
        truth = list(csv.DictReader(f))
    assert len(truth) == 4
    for point in truth:
        row, column = int(point["row"]), int(point["column"])
        pattern = hrstrain.read_pattern_file(
            os.path.join(directory, "patterns", f"p{row}_{column}.png"))
        m = hrstrain.measure(reference, pattern, detector, crystal, rois,
                             orientation=orientation())
        strain = np.array([float(point[k]) for k in
                           ("e_xx", "e_yy", "e_zz", "e_yz", "e_xz", "e_xy")])
        phi = np.array([float(point[k]) for k in ("phi_x", "phi_y", "phi_z")])
        # Twelve ROIs on noise-free 640 px patterns, entries up to 5e-4: the program's errors
        # are up to 8e-5 in the strains and 2e-5 in the rotations; a sign or component-order
        # fault in the module's hand-over would be of the size of an entry.
        np.testing.assert_allclose(m["strain_small"], strain, rtol=0, atol=1.5e-4)
        np.testing.assert_allclose(m["rotation_small"], phi, rtol=0, atol=5e-5)
        # The finite strain of the same fit differs from the small one at second order.
        np.testing.assert_allclose(m["strain"], m["strain_small"], rtol=0, atol=1e-6)


def test_pattern_types_give_the_same_measurement(pair_scan):
    # The pattern handed over as uint16 (the PNG's own), float32 and float64 is the same
    # pattern: the values agree to rounding of the conversion to float32.
    directory, projects = pair_scan
    detector, crystal, rois = geometry_from_keywords(projects["refine"])
    reference = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
    pattern = hrstrain.read_pattern_file(os.path.join(directory, "patterns", "p1_1.png"))
    assert pattern.dtype == np.uint16
    values = [hrstrain.measure(reference, p, detector, crystal, rois, orientation=orientation())
              for p in (pattern, pattern.astype(np.float32), pattern.astype(np.float64),
                        np.asfortranarray(pattern))]
    for other in values[1:]:
        np.testing.assert_allclose(other["strain"], values[0]["strain"], rtol=0, atol=1e-9)


def test_an_unmeasurable_pattern_gives_nan(pair_scan):
    # A flat pattern has nothing to correlate: every value NaN, as the program writes it.
    directory, projects = pair_scan
    detector, crystal, rois = geometry_from_keywords(projects["refine"])
    reference = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
    flat = np.full_like(reference, 1000)
    m = hrstrain.measure(reference, flat, detector, crystal, rois, orientation=orientation())
    assert m["status"] != "measured"
    for name in ("strain", "rotation", "stress", "deformation_gradient"):
        assert np.all(np.isnan(m[name])), name
    assert math.isnan(m["fit_r2"])
    assert sum(m["roi_outcomes"].values()) == len(rois)
    assert not np.any(m["roi_measured"])
    assert "converged" not in m["roi_outcomes"]


def test_measure_releases_the_gil(pair_scan):
    # With a switch interval far beyond the measurement's length, a thread gives up the GIL
    # only where it releases it itself: this thread gets to run while the other is inside
    # measure() only if measure() released it.
    directory, projects = pair_scan
    detector, crystal, rois = geometry_from_keywords(projects["refine"])
    reference = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
    pattern = hrstrain.read_pattern_file(os.path.join(directory, "patterns", "p0_1.png"))
    state = {"inside": False, "done": False}

    def work():
        state["inside"] = True
        hrstrain.measure(reference, pattern, detector, crystal, rois, orientation=orientation())
        state["done"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        seen = False
        while worker.is_alive() and not seen:
            seen = state["inside"] and not state["done"]
            time.sleep(0.001)
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert state["done"] and seen


@pytest.fixture(scope="session")
def small_pattern_scan(tmp_path_factory):
    """1 x 3 points of 240 x 240 px under a random distortion (below 256 px the generator
    writes no positional config: the project is written here, as a user would), mapped by
    hrstrain-map with the ROI size it chooses for the pattern."""
    directory = str(tmp_path_factory.mktemp("small"))
    program(SYNTH, "--out", directory, "--rows", 1, "--columns", 3, "--width", 240,
            "--height", 240, "--convention", 2, "--pc", "0.48,0.33,0.66", "--euler", "20,35,50",
            "--field", "random", "--amplitude", "1e-3", "--seed", 5,
            "--stiffness", "165.7,63.9,79.6")
    project = os.path.join(directory, "project.toml")
    with open(project, "w") as f:
        f.write('[scan]\npatterns = "patterns"\nformat = "image-folder"\nfile_prefix = "p"\n'
                'file_extension = ".png"\nrows = 1\ncolumns = 3\nstep_x_um = 0.5\n'
                'step_y_um = 0.5\norientation_euler_deg = {phi1 = 20, Phi = 35, phi2 = 50}\n'
                'reference_pattern = "reference.png"\n'
                '[detector]\npattern_centre = {x = 0.48, y = 0.33, z = 0.66}\n'
                'sample_tilt_deg = 70\n[material]\nphase = "Silicon"\n'
                'stiffness_gpa = {c11 = 165.7, c12 = 63.9, c44 = 79.6}\n'
                '[output]\nformats = ["hdf5"]\n')
    program(MAP, "run", project, "--threads", 1, cwd=directory)
    return directory, project


def test_measure_takes_the_roi_size_of_the_pattern(small_pattern_scan):
    # The run chooses 128 px ROIs for 240 px patterns; RoiSet.from_project and RoiSet.layout
    # carry that size into measure(), which then agrees with the program point by point.
    directory, project = small_pattern_scan
    assert hrstrain.default_roi_size(240, 240) == 128
    rois = hrstrain.RoiSet.from_project(project)
    assert rois.size == 128
    laid = hrstrain.RoiSet.layout(240, 240)
    assert laid.size == 128 and laid.corners.tolist() == rois.corners.tolist()
    program_results = hrstrain.read_results(os.path.join(directory, "results"))
    detector, crystal = hrstrain.Detector.from_project(project), hrstrain.Crystal.from_project(project)
    reference = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
    scan = hrstrain.open_scan(os.path.join(directory, "patterns"), format="image-folder",
                              rows=1, columns=3, file_prefix="p", file_extension=".png")
    for column in range(3):
        m = hrstrain.measure(reference, scan.pattern(0, column), detector, crystal, rois,
                             orientation=orientation())
        assert m["status"] == "measured"
        for name in ("displacement_gradient", "strain", "rotation", "roi_shifts"):
            expected = program_results[name][0, column]
            np.testing.assert_allclose(np.asarray(m[name]).reshape(expected.shape), expected,
                                       rtol=0, atol=1e-12, err_msg=f"{name} at column {column}")
    # The same corners taken as 256 px ROIs do not fit a 240 px pattern: refused, not guessed.
    with pytest.raises(ValueError, match="rois"):
        hrstrain.measure(reference, scan.pattern(0, 0), detector, crystal,
                         hrstrain.RoiSet(rois.corners), orientation=orientation())
