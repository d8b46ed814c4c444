"""open_scan() on pattern containers written by an independent writer
(tests/map/fixtures/pack_scan.py: h5py, numpy and struct from the formats' documented layouts)
from the synthetic scan's PNG files."""
import os
import subprocess
import sys

import numpy as np
import pytest

import hrstrain
from conftest import SOURCE

PACK = os.path.join(SOURCE, "tests", "map", "fixtures", "pack_scan.py")
PC = (0.5, 0.3, 0.65)  # the scan's pattern centre, program convention (see its project file)


@pytest.fixture(scope="module")
def stack(pair_scan, tmp_path_factory):
    """The scan's six patterns (2 x 3, row-major), decoded from the PNG files, and a raw
    little-endian uint16 file of them for the packer."""
    directory, _ = pair_scan
    patterns = np.stack([
        hrstrain.read_pattern_file(os.path.join(directory, "patterns", f"p{r}_{c}.png"))
        for r in range(2) for c in range(3)])
    assert patterns.dtype == np.uint16 and patterns.shape == (6, 320, 320)
    path = str(tmp_path_factory.mktemp("stack") / "stack.raw")
    patterns.astype("<u2").tofile(path)
    return patterns, path


# (format, container file, indexing file beside it or None)
CONTAINERS = [
    ("h5ebsd", "scan.h5", None),
    ("up", "scan.up2", "scan.ang"),  # the registry name of UP1 and UP2
]


@pytest.mark.parametrize("fmt, container, orientations", CONTAINERS)
def test_open_scan_reads_what_was_written(stack, tmp_path, fmt, container, orientations):
    patterns, raw = stack
    writer = {"up": "up2"}.get(fmt, fmt)
    subprocess.run([sys.executable, PACK, writer, raw, str(tmp_path), "2", "3", "320", "320",
                    *(str(v) for v in PC), "20", "35", "50"], check=True)
    scan = hrstrain.open_scan(
        tmp_path / container,
        orientations=None if orientations is None else tmp_path / orientations)
    assert scan.format == fmt
    assert scan.shape == (2, 3) and scan.pattern_size == (320, 320)
    assert (scan.step_x_um, scan.step_y_um) == (0.5, 0.5)
    for point, expected in enumerate(patterns):
        got = scan.pattern(point // 3, point % 3)
        assert got.dtype == np.uint16
        np.testing.assert_array_equal(got, expected, err_msg=f"point {point}")
    indexing = scan.indexing
    assert indexing is not None
    assert indexing["euler"].shape == (2, 3, 3)
    assert np.all(indexing["status"] == 0)  # every point indexed
    centre = indexing["map_pattern_centre"]
    if np.all(np.isnan(centre)):  # a file with per-point centres only
        centre = indexing["pattern_centre"][0, 0]
    np.testing.assert_allclose(centre, PC, rtol=0, atol=1e-6)


def test_an_image_folder_scan(pair_scan, stack):
    directory, _ = pair_scan
    patterns, _ = stack
    scan = hrstrain.open_scan(os.path.join(directory, "patterns"), format="image-folder",
                              rows=2, columns=3, file_prefix="p", file_extension=".png")
    assert scan.indexing is None and scan.static_background() is None
    assert scan.describe(1, 2).endswith("p1_2.png'")
    np.testing.assert_array_equal(scan.pattern(1, 2), patterns[5])
    # The array owns the decoded pixels: a second read is a different array, not a view of it.
    first = scan.pattern(0, 0)
    first[:] = 0
    np.testing.assert_array_equal(scan.pattern(0, 0), patterns[0])
