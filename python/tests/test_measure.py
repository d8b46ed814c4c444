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
from conftest import EULER_DEG, MAP, SYNTH, edit_project, program, synthetic_project

# Values of one point in results.h5 and in measure()'s dict under the same name.
COMPARED = ["deformation_gradient", "displacement_gradient", "strain", "rotation", "stress",
            "strain_small", "rotation_small", "fit_r2", "roi_shifts"]


def assert_as_program(m, program, row, column, crystal, names=COMPARED):
    """measure()'s values of one point against the program's results.h5, to 1e-12."""
    for name in names:
        expected = program[name][row, column]
        got = np.asarray(m[name]).reshape(expected.shape)
        assert np.all(np.isfinite(got)), name
        if name == "stress":
            # In units of c11 (Pa / Pa): a strain-sized number, compared as the strains.
            got, expected = got / crystal.c11, expected / crystal.c11
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12,
                                   err_msg=f"{name} at ({row}, {column})")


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
            assert_as_program(m, program, row, column, crystal)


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
        assert_as_program(m, program_results, 0, column, crystal,
                          ("displacement_gradient", "strain", "rotation", "roi_shifts"))
    # The same corners taken as 256 px ROIs do not fit a 240 px pattern: refused, not guessed.
    with pytest.raises(ValueError, match="rois"):
        hrstrain.measure(reference, scan.pattern(0, 0), detector, crystal,
                         hrstrain.RoiSet(rois.corners), orientation=orientation())


# The beam's move across a scan: the screen stays put, so every point is seen from its own
# source point. hrstrain-synth renders each point from its beam position (--beam-step, 60 um
# screen pixels at 70 degrees tilt), pattern_centres.csv lists the centres it used.
BEAM_MIDDLE = (0.5, 0.42, 0.62)  # the map middle's centre, that of reference.png
BEAM_PIXEL_UM = 60.0


@pytest.fixture(scope="session")
def beam_scan(tmp_path_factory):
    """3 x 3 points of 320 x 320 px, 50 um apart, under a random distortion, each seen from its
    own beam position, as an image folder with the map's one centre; mapped by hrstrain-map
    with beam_shift_centres (each point's centre moved by its beam offset from the middle)."""
    directory = str(tmp_path_factory.mktemp("beam"))
    project = synthetic_project(
        directory, 3, 3, "--convention", 2, "--pc", ",".join(map(str, BEAM_MIDDLE)),
        "--euler", ",".join(map(str, EULER_DEG)), "--field", "random", "--seed", 7,
        "--pixel-size", BEAM_PIXEL_UM, "--beam-step", 50)
    project = edit_project(project, {
        "step_x_um = 0.02": "step_x_um = 50",
        "step_y_um = 0.02": "step_y_um = 50",
        "# pixel_size_um = 0": f"pixel_size_um = {BEAM_PIXEL_UM:g}",
        "beam_shift_centres = false": "beam_shift_centres = true",
        'formats = ["csv", "hdf5", "png"]': 'formats = ["hdf5"]',
    }, "project-beam.toml")
    program(MAP, "run", project, "--threads", 1, cwd=directory)
    return directory, project


def test_measure_with_two_centres_agrees_with_the_program(beam_scan):
    # Each point against the reference recorded at the map's middle, with the point's own
    # centre as the program used it (results.h5's pattern_centre): the same values to 1e-12.
    directory, project = beam_scan
    results = hrstrain.read_results(os.path.join(directory, "results"))
    detector, crystal, rois = geometry_from_project(project)
    assert detector.pattern_centre == BEAM_MIDDLE
    reference = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
    scan = hrstrain.open_scan(os.path.join(directory, "patterns"), format="image-folder",
                              rows=3, columns=3, file_prefix="p", file_extension=".png")
    with open(os.path.join(directory, "pattern_centres.csv")) as f:
        rendered = {(int(r["row"]), int(r["column"])): [float(r[k]) for k in ("pc_x", "pc_y",
                                                                              "pc_z")]
                    for r in csv.DictReader(f)}
    moved = 0
    for (row, column), truth in rendered.items():
        centre = results["pattern_centre"][row, column]
        # The program's centres are those the generator rendered from: the correction is in
        # play wherever a point is off the middle.
        np.testing.assert_allclose(centre, truth, rtol=0, atol=1e-9)
        moved += tuple(centre) != BEAM_MIDDLE
        m = hrstrain.measure(reference, scan.pattern(row, column), detector, crystal, rois,
                             orientation=orientation(), reference_pc=BEAM_MIDDLE,
                             pattern_pc=centre)
        assert m["status"] == "measured"
        assert_as_program(m, results, row, column, crystal)
        if tuple(centre) != BEAM_MIDDLE:
            # The same pair measured as if both were seen from one source point keeps the
            # geometry change's phantom (about 2e-3 for a 0.8 px move at DD = 198 px).
            one = hrstrain.measure(reference, scan.pattern(row, column), detector, crystal,
                                   rois, orientation=orientation(), pattern_pc=centre,
                                   reference_pc=centre)
            assert np.max(np.abs(one["displacement_gradient"] -
                                 m["displacement_gradient"])) > 5e-4, (row, column)
    assert moved == 8


def beam_centre(offset_um, width):
    """The centre of a pattern seen from a beam moved by offset_um = (x, y) on the sample from
    the point seen at BEAM_MIDDLE, W = H = width px: the source point moves by x along the
    screen's columns and by y along the tilted sample, whose direction makes the angle
    f = 90 - 70 degrees with the screen (PCx + x / ps, PCy - y cos f / ps, DD + y sin f / ps)."""
    f = math.radians(90.0 - 70.0)
    x, y = offset_um
    p = BEAM_PIXEL_UM * width
    return (BEAM_MIDDLE[0] + x / p, BEAM_MIDDLE[1] - y * math.cos(f) / p,
            BEAM_MIDDLE[2] + y * math.sin(f) / p)


# (what moved, the pattern's centre) for 480 x 480 px patterns of the reference's crystal
TWO_CENTRE_CASES = [
    ("beam 100 um along map x", beam_centre((100, 0), 480)),
    ("beam 100 um along map y", beam_centre((0, 100), 480)),
    ("beam 200 um along both", beam_centre((-200, 200), 480)),
    ("screen 2.4 px farther (0.8 % magnification)", (0.5, 0.42, 0.625)),
]


@pytest.fixture(scope="session")
def rendered_from(tmp_path_factory):
    """The undistorted crystal of hrstrain-synth's default orientation rendered (noise-free,
    480 x 480 px) from a given pattern centre: rendered_from(pc) -> the pattern."""
    root = tmp_path_factory.mktemp("centres")
    made = {}

    def render(pc):
        if pc not in made:
            directory = os.path.join(str(root), f"pc{len(made)}")
            program(SYNTH, "--out", directory, "--rows", 1, "--columns", 1, "--width", 480,
                    "--height", 480, "--convention", 2, "--pc", ",".join(map(repr, pc)),
                    "--euler", ",".join(map(str, EULER_DEG)), "--field", "zero")
            made[pc] = hrstrain.read_pattern_file(os.path.join(directory, "reference.png"))
        return made[pc]
    return render


@pytest.mark.parametrize("what, centre", TWO_CENTRE_CASES, ids=[c[0] for c in TWO_CENTRE_CASES])
def test_two_centres_measure_an_undistorted_crystal_as_zero(rendered_from, what, centre):
    # Independent truth: one lattice seen from two source points differs only by the geometry,
    # so with both centres given every strain and rotation component is zero (within 2e-5 on
    # noise-free 480 px patterns with 20 ROIs); with one centre for both the geometry change is
    # read as distortion of 2.6e-3 to 5.3e-3.
    reference, pattern = rendered_from(BEAM_MIDDLE), rendered_from(centre)
    detector = hrstrain.Detector(480, 480, BEAM_MIDDLE)
    crystal = hrstrain.Crystal(material="Si")
    rois = hrstrain.RoiSet.layout(480, 480)
    both = hrstrain.measure(reference, pattern, detector, crystal, rois,
                            orientation=orientation(), reference_pc=BEAM_MIDDLE,
                            pattern_pc=centre)
    assert both["status"] == "measured"
    for name in ("strain", "rotation", "strain_small", "rotation_small"):
        np.testing.assert_allclose(both[name], 0.0, rtol=0, atol=2e-5, err_msg=f"{what}: {name}")
    for pc in (BEAM_MIDDLE, centre):  # one source point taken for both
        one = hrstrain.measure(reference, pattern, detector, crystal, rois,
                               orientation=orientation(), reference_pc=pc, pattern_pc=pc)
        assert max(np.max(np.abs(one["strain"])), np.max(np.abs(one["rotation"]))) > 1e-3, pc
