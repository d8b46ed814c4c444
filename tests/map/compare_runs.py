#!/usr/bin/env python3
"""Reads the results of hrstrain-map runs with h5py and the csv module, independently of the
program's own reader, for tests/map/map_resume_test.cpp.

usage:
  compare_runs.py state RESULTS_H5
      prints "points_written complete" of /results
  compare_runs.py kept KILLED_H5 RESUMED_H5
      the points 0 .. points_written-1 of the killed run's file are bit for bit those of the
      resumed file, in every per-point dataset
  compare_runs.py same DIR_A DIR_B RTOL
      results.h5, results.csv and the map_*.png of two output directories hold the same
      results: the same objects, attributes, shapes and types; integer and text data equal;
      floating-point data equal where either is NaN and otherwise within RTOL times the
      largest magnitude of the dataset (CSV: of the column). PNG files: the same names, and
      byte for byte the same whenever every number of the two HDF5 files is bit for bit the
      same. Prints the largest difference found per dataset that was not bit-identical.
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
        print(int(r["points_written"]), int(r["complete"]))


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


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "state":
        state(sys.argv[2])
    elif mode == "kept":
        kept(sys.argv[2], sys.argv[3])
    elif mode == "same":
        same(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        sys.exit("unknown mode " + mode)
    sys.exit(1 if failures else 0)
