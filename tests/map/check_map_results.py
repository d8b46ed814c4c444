#!/usr/bin/env python3
"""Reads the results of hrstrain-map runs with h5py and the csv module, independently of the
program's own reader, for tests/map/map_results_test.cpp.

usage:
  check_map_results.py state RESULTS_H5
      prints "points_written complete analysis": the two attributes of /results, and 1 when
      the file holds the /analysis group (GND maps), else 0
  check_map_results.py kept KILLED_H5 RESUMED_H5
      the points 0 .. points_written-1 of the killed run's file are bit for bit those of the
      resumed file, in every per-point dataset
  check_map_results.py same DIR_A DIR_B RTOL
      results.h5, results.csv and the map_*.png of two output directories hold the same
      results: the same objects, attributes, shapes and types; integer and text data equal;
      floating-point data equal where either is NaN and otherwise within RTOL times the
      largest magnitude of the dataset (CSV: of the column). PNG files: the same names, and
      byte for byte the same whenever every number of the two HDF5 files is bit for bit the
      same. Prints the largest difference found per dataset that was not bit-identical.
  check_map_results.py gnd DIR TRUTH_CSV LATTICE_M STRUCTURE
      the GND output of a run (results.h5 /analysis, gnd.csv, map_gnd_density.png) against
      this script's own differences of the rotations in results.h5, following the documented
      definitions (central differences within a grain, one-sided where one neighbour is
      missing or in another grain; Nye tensor alpha_ij = kappa_ji - delta_ij kappa_kk; density
      sqrt(a_xy^2 + a_xz^2 + a_yx^2 + a_yz^2 + a_zz^2 + (a_xx - a_yy)^2 / 2) / b with
      b = a / sqrt(2) for fcc and diamond, a sqrt(3) / 2 for bcc); and the density of the
      measured rotations against that of the synthetic truth's rotations (truth.csv of
      hrstrain-synth polycrystal, relative to each point's reference).
  check_map_results.py cut RESULTS_H5 POINTS
      makes a finished results file look like one whose run was killed after POINTS points:
      points_written = POINTS, complete = 0, no /analysis, and every per-point value from
      POINTS on overwritten with a wrong one (1234.5, status 0, ids -7), so that a resumed run
      passes a comparison only if it measures those points again
Exit status 0 when everything holds, 1 otherwise (the failures are printed).
"""
import csv
import math
import os
import sys

import h5py
import numpy as np

failures = []


def fail(what):
    failures.append(what)
    if len(failures) <= 30:
        print("FAIL:", what)


def objects(f):
    found = {}
    f.visititems(lambda name, obj: found.__setitem__(name, obj))
    return found


def attrs_equal(a, b):
    if set(a.keys()) != set(b.keys()):
        return False
    for k in a.keys():
        x, y = a[k], b[k]
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            if not np.array_equal(np.asarray(x), np.asarray(y)):
                return False
        elif x != y:
            return False
    return True


def state(path):
    with h5py.File(path, "r") as f:
        r = f["results"].attrs
        print(int(r["points_written"]), int(r["complete"]), int("analysis" in f))


def kept(killed, resumed):
    with h5py.File(killed, "r") as a, h5py.File(resumed, "r") as b:
        n = int(a["results"].attrs["points_written"])
        total = int(a["scan"].attrs["rows"]) * int(a["scan"].attrs["columns"])
        for name, obj in a["results"].items():
            if not isinstance(obj, h5py.Dataset) or obj.shape[:1] != (total,):
                continue
            x = obj[:n]
            y = b["results"][name][:n]
            if x.tobytes() != y.tobytes():
                fail("results/%s: points 0..%d differ after resume" % (name, n - 1))
        print("kept points:", n)


def same(dir_a, dir_b, rtol):
    bit_identical = True
    with h5py.File(os.path.join(dir_a, "results.h5"), "r") as a, \
            h5py.File(os.path.join(dir_b, "results.h5"), "r") as b:
        if not attrs_equal(a.attrs, b.attrs):
            fail("root attributes differ")
        oa, ob = objects(a), objects(b)
        if set(oa) != set(ob):
            fail("objects differ: %s" % sorted(set(oa) ^ set(ob)))
        for name in sorted(set(oa) & set(ob)):
            x, y = oa[name], ob[name]
            if not attrs_equal(x.attrs, y.attrs):
                fail("%s: attributes differ" % name)
            if isinstance(x, h5py.Group) or isinstance(y, h5py.Group):
                if type(x) is not type(y):
                    fail("%s: group in one file only" % name)
                continue
            if x.shape != y.shape or x.dtype != y.dtype:
                fail("%s: shape or type differ" % name)
                continue
            u, v = x[()], y[()]
            if not isinstance(u, np.ndarray) or u.dtype.kind not in "f":
                if not np.array_equal(np.asarray(u), np.asarray(v)):
                    fail("%s: values differ" % name)
                continue
            if u.tobytes() == v.tobytes():
                continue
            bit_identical = False
            nan_u, nan_v = np.isnan(u), np.isnan(v)
            if not np.array_equal(nan_u, nan_v):
                fail("%s: NaN at different points" % name)
                continue
            ok = ~nan_u
            scale = float(np.max(np.abs(u[ok]))) if ok.any() else 0.0
            diff = float(np.max(np.abs(u[ok] - v[ok]))) if ok.any() else 0.0
            print("%s: largest difference %.3g of largest magnitude %.3g" % (name, diff, scale))
            if diff > rtol * scale:
                fail("%s: differs by %g (limit %g)" % (name, diff, rtol * scale))

    with open(os.path.join(dir_a, "results.csv"), newline="") as fa, \
            open(os.path.join(dir_b, "results.csv"), newline="") as fb:
        ra, rb = list(csv.reader(fa)), list(csv.reader(fb))
    if len(ra) != len(rb) or ra[0] != rb[0]:
        fail("results.csv: header or line count differ")
    else:
        columns = len(ra[0])
        number = [True] * columns
        scale = [0.0] * columns
        for line in ra[1:] + rb[1:]:
            if len(line) != columns:
                fail("results.csv: a line of %d fields" % len(line))
                break
            for c, field in enumerate(line):
                try:
                    value = float(field)
                except ValueError:
                    number[c] = False
                    continue
                if not math.isnan(value):
                    scale[c] = max(scale[c], abs(value))
        for i, (la, lb) in enumerate(zip(ra[1:], rb[1:])):
            for c in range(min(len(la), len(lb), columns)):
                if la[c] == lb[c]:
                    continue
                if not number[c]:
                    fail("results.csv line %d, %s: %s != %s" % (i + 2, ra[0][c], la[c], lb[c]))
                    continue
                x, y = float(la[c]), float(lb[c])
                if math.isnan(x) != math.isnan(y) or abs(x - y) > rtol * scale[c]:
                    fail("results.csv line %d, %s: %s != %s" % (i + 2, ra[0][c], la[c], lb[c]))

    for name in ("gnd.csv",):
        pa, pb = os.path.join(dir_a, name), os.path.join(dir_b, name)
        if os.path.exists(pa) != os.path.exists(pb):
            fail("%s in one directory only" % name)
        elif os.path.exists(pa) and bit_identical:
            with open(pa, "rb") as fa, open(pb, "rb") as fb:
                if fa.read() != fb.read():
                    fail("%s differs although the numbers are bit for bit the same" % name)

    pngs_a = sorted(n for n in os.listdir(dir_a) if n.endswith(".png"))
    pngs_b = sorted(n for n in os.listdir(dir_b) if n.endswith(".png"))
    if pngs_a != pngs_b or not pngs_a:
        fail("PNG maps differ in name: %s vs %s" % (pngs_a, pngs_b))
    elif bit_identical:
        for name in pngs_a:
            with open(os.path.join(dir_a, name), "rb") as fa, \
                    open(os.path.join(dir_b, name), "rb") as fb:
                if fa.read() != fb.read():
                    fail("%s differs although the numbers are bit for bit the same" % name)
    print("bit-identical numbers:", "yes" if bit_identical else "no")


def differences(phi, grain, rows, cols, dx, dy):
    """kappa[i][j] = d phi_i / d x_j (j = 0: x along columns, 1: y along rows), 1/m."""
    n = rows * cols
    kappa = np.full((3, 2, n), np.nan)
    valid = np.all(np.isfinite(phi), axis=1)
    for p in range(n):
        if not valid[p]:
            continue
        r, c = divmod(p, cols)
        for j, (step, lo, hi) in enumerate(
                ((dx, (r, c - 1), (r, c + 1)), (dy, (r - 1, c), (r + 1, c)))):
            def usable(rc):
                rr, cc = rc
                if not (0 <= rr < rows and 0 <= cc < cols):
                    return None
                q = rr * cols + cc
                return q if valid[q] and grain[q] == grain[p] else None
            a, b = usable(lo), usable(hi)
            if a is not None and b is not None:
                kappa[:, j, p] = (phi[b] - phi[a]) / (2 * step)
            elif b is not None:
                kappa[:, j, p] = (phi[b] - phi[p]) / step
            elif a is not None:
                kappa[:, j, p] = (phi[p] - phi[a]) / step
    return kappa


def density_of(kappa, b):
    k = lambda i, j: kappa[i, j]  # noqa: E731
    a_xy, a_xz, a_yx, a_yz = k(1, 0), k(2, 0), k(0, 1), k(2, 1)
    a_zz = -(k(0, 0) + k(1, 1))
    diff = k(0, 0) - k(1, 1)
    return np.sqrt(a_xy**2 + a_xz**2 + a_yx**2 + a_yz**2 + a_zz**2 + diff**2 / 2) / b, \
        np.stack([a_xy, a_xz, a_yx, a_yz, a_zz, diff])


def close(got, want, rtol, what):
    nan_g, nan_w = np.isnan(got), np.isnan(want)
    if not np.array_equal(nan_g, nan_w):
        fail("%s: NaN at %d points, expected at %d" % (what, nan_g.sum(), nan_w.sum()))
        return
    ok = ~nan_w
    if not ok.any():
        fail("%s: no value" % what)
        return
    scale = np.max(np.abs(want[ok]))
    worst = np.max(np.abs(got[ok] - want[ok]))
    if worst > rtol * scale:
        fail("%s: differs by %g (values up to %g)" % (what, worst, scale))


def gnd(directory, truth_csv, lattice, structure):
    b = lattice / math.sqrt(2) if structure in ("fcc", "diamond") else lattice * math.sqrt(3) / 2
    with h5py.File(os.path.join(directory, "results.h5"), "r") as f:
        rows, cols = int(f["scan"].attrs["rows"]), int(f["scan"].attrs["columns"])
        dx, dy = float(f["scan"].attrs["step_x"]) * 1e-6, float(f["scan"].attrs["step_y"]) * 1e-6
        phi = f["results/rotation"][...]
        grain = f["results/grain_id"][...]
        reference = f["results/reference_id"][...]
        an = f["analysis"]
        if abs(float(an.attrs["lattice_constant"]) - lattice) > 1e-15 * lattice:
            fail("lattice_constant %r, expected %r" % (an.attrs["lattice_constant"], lattice))
        if abs(float(an.attrs["burgers_vector"]) - b) > 1e-12 * b:
            fail("burgers_vector %r, expected %r" % (an.attrs["burgers_vector"], b))
        curvature = an["lattice_curvature"][...]   # (N, 6): kappa_xx xy yx yy zx zy
        nye = an["nye_tensor"][...].reshape(-1, 9)
        diff_file = an["nye_xx_minus_yy"][...]
        rho_file = an["gnd_density"][...]
    kappa = differences(phi, grain, rows, cols, dx, dy)
    rho, alpha = density_of(kappa, b)
    close(curvature.T, kappa.reshape(6, -1), 1e-9, "lattice_curvature")
    for name, row, col in (("alpha_xy", 0, 1), ("alpha_xz", 1, 2), ("alpha_yx", 2, 3),
                           ("alpha_yz", 3, 5), ("alpha_zz", 4, 8)):
        close(nye[:, col], alpha[row], 1e-9, name)
    close(diff_file, alpha[5], 1e-9, "nye_xx_minus_yy")
    close(rho_file, rho, 1e-9, "gnd_density")
    measured = np.isfinite(rho)
    print("points with a density: %d of %d; median %.4g 1/m^2" %
          (measured.sum(), rows * cols, np.median(rho[measured]) if measured.any() else 0))
    if measured.sum() < rows * cols // 2:
        fail("fewer than half of the points have a density")

    # gnd.csv: the same numbers as the HDF5 file (shortest round-trip text: exact).
    with open(os.path.join(directory, "gnd.csv"), newline="") as fc:
        lines = list(csv.reader(fc))
    header = lines[0]
    if header[:3] != ["row", "col", "grain_id"] or header[-1] != "gnd_density" \
            or len(lines) != rows * cols + 1:
        fail("gnd.csv: header %s, %d lines" % (header, len(lines)))
    else:
        table = np.array([[float(x) for x in line] for line in lines[1:]])
        for k, name in enumerate(["kappa_xx", "kappa_xy", "kappa_yx", "kappa_yy", "kappa_zx",
                                  "kappa_zy"]):
            if not np.array_equal(table[:, header.index(name)], curvature[:, k], equal_nan=True):
                fail("gnd.csv %s differs from results.h5" % name)
        if not np.array_equal(table[:, header.index("gnd_density")], rho_file, equal_nan=True):
            fail("gnd.csv gnd_density differs from results.h5")
        if not np.array_equal(table[:, 2], grain):
            fail("gnd.csv grain_id differs from results.h5")
    if not os.path.exists(os.path.join(directory, "map_gnd_density.png")):
        fail("map_gnd_density.png missing")

    # The truth's rotations relative to each point's reference, through the same differences.
    truth = {}
    with open(truth_csv, newline="") as ft:
        for line in list(csv.reader(ft))[1:]:
            truth[int(line[0]) * cols + int(line[1])] = \
                np.array([float(x) for x in line[3:12]]).reshape(3, 3)
    eye = np.eye(3)
    phi_true = np.full((rows * cols, 3), np.nan)
    for p in range(rows * cols):
        if not np.isfinite(phi[p]).all():
            continue
        rel = (eye + truth[p]) @ np.linalg.inv(eye + truth[int(reference[p])]) - eye
        phi_true[p] = [(rel[2, 1] - rel[1, 2]) / 2, (rel[0, 2] - rel[2, 0]) / 2,
                       (rel[1, 0] - rel[0, 1]) / 2]
    rho_true, _ = density_of(differences(phi_true, grain, rows, cols, dx, dy), b)
    both = np.isfinite(rho_true) & measured
    ratio = rho[both] / rho_true[both]
    print("measured / truth density: median %.4f, 10th-90th percentile %.4f - %.4f" %
          (np.median(ratio), np.percentile(ratio, 10), np.percentile(ratio, 90)))
    if not abs(np.median(ratio) - 1) < 0.05:
        fail("median ratio of the measured to the true density %g" % np.median(ratio))


def cut(path, points):
    with h5py.File(path, "r+") as f:
        total = int(f["scan"].attrs["rows"]) * int(f["scan"].attrs["columns"])
        for name, obj in f["results"].items():
            if isinstance(obj, h5py.Dataset) and obj.shape[:1] == (total,):
                obj[points:] = 1234.5 if obj.dtype.kind == "f" else (0 if name == "status" else -7)
        f["results"].attrs["points_written"] = np.int64(points)
        f["results"].attrs["complete"] = np.int32(0)
        if "analysis" in f:
            del f["analysis"]


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "state":
        state(sys.argv[2])
    elif mode == "kept":
        kept(sys.argv[2], sys.argv[3])
    elif mode == "same":
        same(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif mode == "cut":
        cut(sys.argv[2], int(sys.argv[3]))
    elif mode == "gnd":
        gnd(sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5])
    else:
        sys.exit("unknown mode " + mode)
    sys.exit(1 if failures else 0)
