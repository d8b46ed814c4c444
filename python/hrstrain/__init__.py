"""hrstrain from Python: high-resolution EBSD strain mapping with numpy arrays in and out.

The module drives the same library as the program ``hrstrain-map``: a pattern pair measured
with :func:`measure` gives what a run of that program gives for the pair, and :func:`run` is a
run of it.

Units and frames (those of the program and its results.h5):

* Sample frame: x along the map's columns, y along its rows, z out of the surface; strains are
  dimensionless tensor strains (not engineering shears) ordered xx, yy, zz, yz, xz, xy;
  rotations in radians about the sample axes (for hrstrain-map's values: the rotation vector,
  axis times angle, of R in F = V R); stresses in Pa in the same order as the strains.
* Image frame of a pattern: x to the right along its columns, y down along its rows, pixels;
  ROI corners and ROI shifts are in it.
* Pattern centre (the program's convention): x = PCx / W from the left edge, y = PCy / H from
  the top edge, z = detector distance / H.
* Orientations: Bunge Euler angles (phi1, Phi, phi2) in radians of the rotation that takes
  crystal components to sample components.
* Stiffness constants c11, c12, c44 in Pa, crystal frame (cubic).

Errors: a value the program would refuse raises ValueError with the program's message, which
names the file, key or argument at fault; a failure while reading or measuring raises
RuntimeError with the program's message. Values the programs give as NaN are NaN here.
"""

import math
import os
import warnings

import numpy as np

from . import _hrstrain

__all__ = [
    "Detector", "Crystal", "RoiSet", "Scan", "Results", "open_scan", "measure", "run",
    "read_results", "read_pattern_file", "project_text", "default_roi_size",
]

_DEG = math.pi / 180.0  # the program's degree-to-radian factor (pi / 180 in double)


def _triple(value, name):
    try:
        values = tuple(float(v) for v in value)
    except TypeError:
        raise ValueError(f"{name}: three numbers are needed, not {value!r}") from None
    if len(values) != 3:
        raise ValueError(f"{name}: three numbers are needed, not {len(values)}")
    return values


def _whole(value, name, low):
    if isinstance(value, bool) or int(value) != value or value < low:
        raise ValueError(f"{name}: {value!r} is not a whole number of at least {low}")
    return int(value)


class Detector:
    """The detector geometry of a pattern: size, pattern centre and tilts.

    pattern_width, pattern_height: pattern size W x H in pixels.
    pattern_centre: (x, y, z) in the program's convention (x = PCx / W from the left, y = PCy / H
    from the top, z = DD / H).
    sample_tilt_deg: sample tilt about the map x axis, degrees (default 70).
    detector_tilt_deg: elevation of the screen from vertical, degrees (default 0).

    Detector.from_project(project) takes the values a run of the project uses (the map-wide
    pattern centre as it was settled, the pattern size of the source).
    """

    def __init__(self, pattern_width, pattern_height, pattern_centre, sample_tilt_deg=70.0,
                 detector_tilt_deg=0.0):
        self.pattern_width = _whole(pattern_width, "pattern_width", 1)
        self.pattern_height = _whole(pattern_height, "pattern_height", 1)
        self.pattern_centre = _triple(pattern_centre, "pattern_centre")
        # Radians, as the project reader converts them (degrees * pi / 180).
        self.sample_tilt = float(sample_tilt_deg) * _DEG
        self.detector_tilt = float(detector_tilt_deg) * _DEG

    @property
    def sample_tilt_deg(self):
        return self.sample_tilt / _DEG

    @property
    def detector_tilt_deg(self):
        return self.detector_tilt / _DEG

    @classmethod
    def from_project(cls, project):
        """The detector of a project file (path) or project dict, as a run resolves it."""
        r = _hrstrain.resolve(project)
        d = cls(r["pattern_width"], r["pattern_height"], r["pattern_centre"])
        d.sample_tilt = r["sample_tilt"]
        d.detector_tilt = r["detector_tilt"]
        return d

    def __repr__(self):
        return (f"Detector({self.pattern_width} x {self.pattern_height} px, pattern centre "
                f"{self.pattern_centre}, sample tilt {self.sample_tilt_deg:g} deg, detector "
                f"tilt {self.detector_tilt_deg:g} deg)")


class Crystal:
    """Cubic single-crystal stiffness, crystal frame.

    Crystal(c11=..., c12=..., c44=...) in Pa; Crystal(stiffness_gpa=(c11, c12, c44)) in GPa; or
    Crystal(material="Silicon") from the program's table of cubic materials (names, symbols and
    common alternatives: "Ni", "Iron bcc", "ferrite", ...). Crystal.from_project(project) takes
    the stiffness a run of the project uses.
    """

    def __init__(self, c11=None, c12=None, c44=None, *, stiffness_gpa=None, material=None):
        given = [c11 is not None or c12 is not None or c44 is not None,
                 stiffness_gpa is not None, material is not None]
        if sum(given) != 1:
            raise ValueError("crystal: give c11, c12 and c44 (Pa), or stiffness_gpa, or material")
        self.material = None
        if material is not None:
            entry = _hrstrain.find_material(str(material))
            if entry is None:
                raise ValueError(f"material: '{material}' is not in the table of cubic "
                                 "materials; give stiffness_gpa")
            self.material = entry["name"]
            c11, c12, c44 = entry["c11"], entry["c12"], entry["c44"]
        elif stiffness_gpa is not None:
            c11, c12, c44 = (v * 1e9 for v in _triple(stiffness_gpa, "stiffness_gpa"))
        for name, value in (("c11", c11), ("c12", c12), ("c44", c44)):
            if value is None or not math.isfinite(float(value)) or float(value) <= 0:
                raise ValueError(f"{name}: {value!r} is not a positive stiffness in Pa")
        self.c11, self.c12, self.c44 = float(c11), float(c12), float(c44)

    @classmethod
    def from_project(cls, project):
        r = _hrstrain.resolve(project)
        return cls(r["c11"], r["c12"], r["c44"])

    def __repr__(self):
        return (f"Crystal(c11={self.c11:g}, c12={self.c12:g}, c44={self.c44:g} Pa"
                + (f", {self.material}" if self.material else "") + ")")


def default_roi_size(width, height):
    """The ROI edge, px, that a run chooses for patterns of width x height px: the largest
    supported size up to 8/15 of the shorter side, at most 256."""
    return _hrstrain.default_roi_size(_whole(width, "width", 1), _whole(height, "height", 1))


class RoiSet:
    """The regions of interest: size x size px squares given by their top-left corners.

    RoiSet(corners, size=256): an (N, 2) array of (x, y), pixels, image frame (x = column,
    y = row of the top-left pixel), and the edge length of every ROI in px (a multiple of 16
    from 32 to 1024 with no prime factor above 5 in size / 16). RoiSet.layout(width, height,
    count=20, margin_px=16, screen_radius_px=0, size=None) lays them out as the program does
    (size None: the size a run chooses for the pattern, default_roi_size(width, height));
    RoiSet.from_project(project) takes those of a run, size included.
    """

    SIZE = 256  # the edge length of ROIs given by their corners alone, px

    def __init__(self, corners, size=SIZE):
        a = np.asarray(corners)
        if a.ndim != 2 or a.shape[1] != 2 or not np.issubdtype(a.dtype, np.integer):
            raise ValueError("rois: corners are an (N, 2) array of whole pixels (x, y)")
        self.corners = a.astype(np.int32)
        self.size = _whole(size, "size", 1)

    @classmethod
    def layout(cls, width, height, count=20, margin_px=16, screen_radius_px=0.0, size=None):
        width, height = _whole(width, "width", 1), _whole(height, "height", 1)
        size = default_roi_size(width, height) if size is None else _whole(size, "size", 1)
        return cls(_hrstrain.layout_rois(width, height, _whole(count, "count", 1),
                                         _whole(margin_px, "margin_px", 0),
                                         float(screen_radius_px), size), size)

    @classmethod
    def from_project(cls, project):
        run = _hrstrain.resolve(project)
        return cls(run["rois"], run["roi_size"])

    def __len__(self):
        return len(self.corners)

    def __repr__(self):
        return f"RoiSet({len(self)} ROIs of {self.size} x {self.size} px)"


class Scan:
    """A scan's pattern source and indexing, as :func:`open_scan` opened them.

    rows, columns: grid (map y, map x); step_x_um, step_y_um: steps in micrometres (0: unknown);
    pattern_width, pattern_height: pixels; format: the format name used.
    pattern(row, column): the raw pattern (the container's own depth, image frame), a numpy
    array that owns the decoded pixels (no further copy).
    indexing: None, or a dict of arrays shaped (rows, columns[, 3]): euler (rad, crystal ->
    sample), status (0 indexed, see status_names), phase, quality, confidence, pattern_centre
    (the program's convention, NaN where the point has none), and the file's map-wide
    pattern centre, phases, tilts.
    pattern_centres: (rows, columns, 3) per-point pattern centres, NaN where unknown.
    """

    def __init__(self, compiled):
        self._scan = compiled
        self._indexing = None

    format = property(lambda self: self._scan.format)
    rows = property(lambda self: self._scan.rows)
    columns = property(lambda self: self._scan.columns)
    step_x_um = property(lambda self: self._scan.step_x_um)
    step_y_um = property(lambda self: self._scan.step_y_um)
    pattern_width = property(lambda self: self._scan.pattern_width)
    pattern_height = property(lambda self: self._scan.pattern_height)

    @property
    def shape(self):
        return (self.rows, self.columns)

    @property
    def pattern_size(self):
        """(width, height), pixels."""
        return (self.pattern_width, self.pattern_height)

    def pattern(self, row, column):
        return self._scan.pattern(int(row), int(column))

    def describe(self, row, column):
        """The words the program names the point's pattern with."""
        return self._scan.describe(int(row), int(column))

    def static_background(self):
        """The recorded static background (float32, pattern size), or None."""
        return self._scan.static_background()

    @property
    def indexing(self):
        if self._indexing is None:
            self._indexing = self._scan.indexing()
        return self._indexing

    @property
    def pattern_centres(self):
        return None if self.indexing is None else self.indexing["pattern_centre"]

    def __repr__(self):
        return (f"Scan({self.format}, {self.rows} x {self.columns} points, "
                f"{self.pattern_width} x {self.pattern_height} px patterns)")


def open_scan(path, orientations=None, **keys):
    """Opens a scan's patterns through the program's format registry.

    path: a pattern container (UP1/UP2, h5ebsd, H5OINA, NORDIF, ...) or an image folder.
    orientations: an indexing file (.ang, .ctf, ...); None: the container's own indexing.
    keys: any [scan] key of a project file (format, scan_name, unprocessed_patterns, rows,
    columns, file_prefix, index_separator, file_extension, ...); an unknown key raises
    ValueError naming it.
    """
    return Scan(_hrstrain.open_scan(os.fspath(path), orientations, keys))


def read_pattern_file(path):
    """One pattern image file as stored (its own depth, image frame), as a numpy array."""
    return _hrstrain.read_pattern_file(os.fspath(path))


def project_text(project):
    """The TOML text a project dict stands for."""
    return _hrstrain.project_text(project)


def measure(reference, pattern, detector, crystal, rois, orientation=(0.0, 0.0, 0.0),
            estimator="refine", reference_pc=None, pattern_pc=None, band_pass_px=8.0,
            low_pass_px=0.0):
    """Measures one pattern against a reference, as hrstrain-map measures a scan point.

    reference, pattern: 2-D arrays (uint8, uint16, int16, float32 or float64), raw values,
    image frame, the detector's pattern size.
    detector: Detector; crystal: Crystal; rois: RoiSet (or an (N, 2) corner array).
    orientation: the point's Bunge Euler angles (phi1, Phi, phi2), radians, crystal -> sample:
    turns the crystal stiffness into the sample frame for the traction-free condition and
    the stress.
    estimator: "refine" (registration, hrstrain-map's default) or "centroid".
    reference_pc: the pattern centre the reference was recorded with (default: the
    detector's), program convention.
    pattern_pc: the pattern's own centre (default: the detector's), program convention.
    Where the two differ, the pattern is compared with the reference as seen from the
    pattern's source point (the same screen, the beam elsewhere), as hrstrain-map compares a
    point whose centre differs from its reference's: the shift that the geometry change alone
    produces is taken off every ROI's measured shift and the fit places each ROI where the
    pattern's source point sees it, so F is the lattice's alone.
    band_pass_px, low_pass_px: [estimator] band_pass_px and low_pass_px of a project, px.

    Returns a dict: deformation_gradient F (3, 3) and displacement_gradient (3, 3), sample
    frame; strain (6,) Biot strain V - I of F = V R (xx yy zz yz xz xy, tensor shears);
    rotation (3,) rotation vector of R, rad; stress (6,) Pa; strain_small (6,) and
    rotation_small (3,) the small-strain values of the same fit; fit_r2 (coefficient of
    determination); roi_shifts (N, 2) per ROI (shift_col, shift_row), px, image frame, as
    measured (the geometry change's move included where the centres differ), NaN for an ROI
    not measured; roi_measured (N,) True where the ROI's shift was measured; status
    ("measured", "roi_unmeasured", ...); roi_outcomes (how the ROI measurements ended: name ->
    count). Values are NaN when the point is not measured.
    """
    if not isinstance(detector, Detector):
        raise ValueError("detector: a hrstrain.Detector is needed")
    if not isinstance(crystal, Crystal):
        raise ValueError("crystal: a hrstrain.Crystal is needed")
    if not isinstance(rois, RoiSet):
        rois = RoiSet(rois)
    pc = detector.pattern_centre if pattern_pc is None else _triple(pattern_pc, "pattern_pc")
    recorded = (detector.pattern_centre if reference_pc is None
                else _triple(reference_pc, "reference_pc"))
    if estimator not in ("refine", "centroid"):
        raise ValueError(f"estimator: {estimator!r} is not one of 'refine', 'centroid'")
    q = _hrstrain.PointRequest()
    q.width, q.height = detector.pattern_width, detector.pattern_height
    q.pattern_centre = pc
    q.reference_pc = recorded
    q.sample_tilt, q.detector_tilt = detector.sample_tilt, detector.detector_tilt
    q.c11, q.c12, q.c44 = crystal.c11, crystal.c12, crystal.c44
    q.orientation = _triple(orientation, "orientation")
    q.estimator = estimator
    for name, value in (("band_pass_px", band_pass_px), ("low_pass_px", low_pass_px)):
        if not math.isfinite(float(value)) or float(value) < 0:
            raise ValueError(f"{name}: {value!r} is not a width of 0 or more pixels")
    q.band_pass_px, q.low_pass_px = float(band_pass_px), float(low_pass_px)
    q.roi_size = rois.size
    result = _hrstrain.measure(np.asarray(reference), np.asarray(pattern), rois.corners, q)
    result["roi_measured"] = np.all(np.isfinite(result["roi_shifts"]), axis=1)
    return result


class Results(dict):
    """results.h5 as a dict of numpy arrays shaped like the scan: (rows, columns, ...).

    Keys are the file's dataset names (strain, rotation, stress, fit_r2, roi_shifts, status,
    grain_id, reference_id, displacement_gradient, deformation_gradient, strain_small,
    rotation_small, orientation, and the analysis maps when written). Attributes:
    units, frames, components, descriptions (dataset name -> the file's words), status_names,
    rows, columns, step_x_um, step_y_um, roi_count, points_written, complete, project_text,
    program_version, path.
    """


def _text(value):
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, np.ndarray):
        return [_text(v) for v in value.tolist()]
    return value


def read_results(path):
    """Reads a results.h5 (or the output directory holding one) into a :class:`Results`."""
    import h5py

    path = os.fspath(path)
    if os.path.isdir(path):
        path = os.path.join(path, "results.h5")
    try:
        f = h5py.File(path, "r")
    except OSError as e:
        raise ValueError(f"{path}: cannot be read as an HDF5 file ({e})") from None
    with f:
        if _text(f.attrs.get("file_kind")) != "hrstrain results":
            raise ValueError(f"{path}: is not an hrstrain results file (no file_kind "
                             "'hrstrain results')")
        scan = f["scan"].attrs
        rows, columns = int(scan["rows"]), int(scan["columns"])
        out = Results()
        out.units, out.frames, out.components, out.descriptions = {}, {}, {}, {}
        for group in ("results", "analysis"):
            if group not in f:
                continue
            for name, dataset in f[group].items():
                data = dataset[()]
                out[name] = data.reshape((rows, columns) + data.shape[1:])
                a = dataset.attrs
                out.units[name] = _text(a.get("unit", ""))
                out.frames[name] = _text(a.get("frame", ""))
                out.components[name] = _text(a.get("components", ""))
                out.descriptions[name] = _text(a.get("description", ""))
        out.status_names = _text(f["results/status"].attrs["status_names"])
        out.rows, out.columns = rows, columns
        out.step_x_um, out.step_y_um = float(scan["step_x"]), float(scan["step_y"])
        out.roi_count = int(scan["roi_count"])
        out.points_written = int(f["results"].attrs["points_written"])
        out.complete = bool(f["results"].attrs["complete"])
        out.project_text = _text(f["project_text"][()])
        out.program_version = _text(f.attrs.get("program_version", ""))
        out.path = path
    return out


def run(project, progress=None, threads=0, resume=False):
    """Runs a project as ``hrstrain-map run`` does and returns its results.

    project: a project file (path) or a dict of its sections ({"scan": {...}, "detector":
    {...}, ...}, keys and units as in the file; relative paths against the working directory).
    progress: None or a callable progress(done, total) (points), called about five times a
    second from this thread; an exception it raises stops the run.
    threads: worker threads (0: one per processor); resume: continue an interrupted run.

    The run writes its outputs as the program does (the project's [output] directory and
    formats, which must include hdf5) and returns them as read_results gives them. Ctrl-C
    (KeyboardInterrupt) stops the run within the block it is measuring: results.h5 keeps the
    blocks before it, and run(..., resume=True) continues. Points that failed make a
    RuntimeWarning with the program's messages; a refused run raises ValueError (project,
    resolution) or RuntimeError (outputs) with the program's message.
    """
    if not isinstance(project, dict):
        project = os.fspath(project)
    threads = _whole(threads, "threads", 0)
    status, directory, messages = _hrstrain.run(project, progress, threads, bool(resume))
    if status != 0:
        warnings.warn(messages.strip() or "some points or outputs failed", RuntimeWarning,
                      stacklevel=2)
    results_file = os.path.join(directory, "results.h5")
    if not os.path.exists(results_file):
        raise ValueError(f"{directory}: the run wrote no results.h5; name hdf5 in "
                         "[output] formats")
    return read_results(results_file)
