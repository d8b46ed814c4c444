#!/usr/bin/env python3
"""Accuracy of an hrstrain-map run of a synthetic polycrystal against hrstrain-synth's truth.

Usage: polycrystal_accuracy.py results.csv truth.csv

truth.csv holds each point's absolute displacement gradient beta (sample frame); the map measures
each point against its grain's reference point r, so the truth of point p is the relative
gradient (I + beta_p)(I + beta_r)^-1 - I. Compared: the deviatoric normal strains, the shears and
the small rotations (the traction-free e_zz is a property of the stiffness, not of the shifts).
Prints the RMS error and the RMS of the truth per component, over the measured points.
"""
import csv
import math
import sys

import numpy as np


def main(results_path, truth_path):
    truth = {}
    with open(truth_path) as f:
        for row in csv.DictReader(f):
            b = np.array([float(row["b_" + a + c]) for a in "xyz" for c in "xyz"]).reshape(3, 3)
            truth[(int(row["row"]), int(row["column"]))] = b
    columns = None
    errors = {k: [] for k in ("e_xx-e_zz", "e_yy-e_zz", "e_yz", "e_xz", "e_xy", "phi_x", "phi_y", "phi_z")}
    sizes = {k: [] for k in errors}
    counts = {}
    with open(results_path) as f:
        rows = list(csv.DictReader(f))
    columns = max(int(r["col"]) for r in rows) + 1
    for r in rows:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
        if r["status"] != "measured":
            continue
        ref = int(r["reference_id"])
        bp = truth[(int(r["row"]), int(r["col"]))]
        br = truth[(ref // columns, ref % columns)]
        rel = (np.eye(3) + bp) @ np.linalg.inv(np.eye(3) + br) - np.eye(3)
        e = 0.5 * (rel + rel.T)
        w = 0.5 * (rel - rel.T)
        want = {"e_xx-e_zz": e[0, 0] - e[2, 2], "e_yy-e_zz": e[1, 1] - e[2, 2], "e_yz": e[1, 2],
                "e_xz": e[0, 2], "e_xy": e[0, 1], "phi_x": w[2, 1], "phi_y": w[0, 2], "phi_z": w[1, 0]}
        got = {"e_xx-e_zz": float(r["e_xx"]) - float(r["e_zz"]),
               "e_yy-e_zz": float(r["e_yy"]) - float(r["e_zz"]),
               "e_yz": float(r["e_yz"]), "e_xz": float(r["e_xz"]), "e_xy": float(r["e_xy"]),
               "phi_x": float(r["phi_x"]), "phi_y": float(r["phi_y"]), "phi_z": float(r["phi_z"])}
        for k in errors:
            errors[k].append(got[k] - want[k])
            sizes[k].append(want[k])
    print("points by status: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    print("%-10s %12s %12s" % ("component", "truth RMS", "RMS error"))
    for k in errors:
        if errors[k]:
            rms = math.sqrt(sum(x * x for x in errors[k]) / len(errors[k]))
            size = math.sqrt(sum(x * x for x in sizes[k]) / len(sizes[k]))
            print("%-10s %12.2e %12.2e" % (k, size, rms))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
