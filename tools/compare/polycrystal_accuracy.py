#!/usr/bin/env python3
"""Accuracy of an hrstrain-map run of a synthetic polycrystal against hrstrain-synth's truth.

Usage: polycrystal_accuracy.py results.csv truth.csv

truth.csv holds each point's absolute displacement gradient beta (sample frame) and, when the
generator wrote them, its undistorted orientation phi1, PHI, phi2 (Bunge, radians, crystal ->
sample); the pattern of point p shows the lattice (I + beta_p) g_p. The map measures each point
against its grain's reference point r, so the truth of point p is the deformation that takes
the reference's lattice onto the point's, F = (I + beta_p) g_p S g_r^T (I + beta_r)^-1 with S
the cubic symmetry rotation that makes the rotation smallest (without orientations, g_p = g_r:
F = (I + beta_p)(I + beta_r)^-1).

When results.csv has the finite-deformation columns of hrstrain-map (e_small_xx ...), its e_* and
phi_* are compared with the finite truth: the Biot strain V - I and the rotation vector of R of
F = V R (polar decomposition); its e_small_* and phi_small_* with the small-strain truth (the
symmetric and antisymmetric parts of F - I). Otherwise e_* and phi_* are compared with the
small-strain truth. Compared: the deviatoric normal strains, the shears and the rotations (the
traction-free e_zz is a property of the stiffness, not of the shifts). Prints the points by
status, and per component the RMS of the truth and the RMS error over the measured points.
"""
import csv
import math
import sys

import numpy as np

COMPONENTS = ("e_xx-e_zz", "e_yy-e_zz", "e_yz", "e_xz", "e_xy", "phi_x", "phi_y", "phi_z")


def orientation(phi1, Phi, phi2):
    """Bunge z-x-z rotation, crystal -> sample (v_sample = g v_crystal)."""
    c1, s1, c, s, c2, s2 = (math.cos(phi1), math.sin(phi1), math.cos(Phi), math.sin(Phi),
                            math.cos(phi2), math.sin(phi2))
    return np.array([[c1 * c2 - s1 * s2 * c, -c1 * s2 - s1 * c2 * c, s1 * s],
                     [s1 * c2 + c1 * s2 * c, -s1 * s2 + c1 * c2 * c, -c1 * s],
                     [s2 * s, c2 * s, c]])


def cubic_rotations():
    """The 24 signed permutation matrices of determinant +1."""
    import itertools
    out = []
    for perm in itertools.permutations(range(3)):
        for signs in itertools.product((1, -1), repeat=3):
            m = np.zeros((3, 3))
            for i in range(3):
                m[i, perm[i]] = signs[i]
            if np.linalg.det(m) > 0:
                out.append(m)
    return out


def angle_of(r):
    return math.acos(max(-1.0, min(1.0, (np.trace(r) - 1.0) / 2.0)))


def rotation_vector(r):
    theta = angle_of(r)
    axis = np.array([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]]) / 2.0
    s = np.linalg.norm(axis)
    return axis if s < 1e-12 else axis * (theta / s)


def values(strain, w):
    return {"e_xx-e_zz": strain[0, 0] - strain[2, 2], "e_yy-e_zz": strain[1, 1] - strain[2, 2],
            "e_yz": strain[1, 2], "e_xz": strain[0, 2], "e_xy": strain[0, 1],
            "phi_x": w[0], "phi_y": w[1], "phi_z": w[2]}


def report(title, errors, sizes):
    print(title)
    print("%-10s %12s %12s" % ("component", "truth RMS", "RMS error"))
    for k in COMPONENTS:
        if errors[k]:
            rms = math.sqrt(sum(x * x for x in errors[k]) / len(errors[k]))
            size = math.sqrt(sum(x * x for x in sizes[k]) / len(sizes[k]))
            print("%-10s %12.2e %12.2e" % (k, size, rms))


def main(results_path, truth_path):
    truth = {}
    euler = {}
    with open(truth_path) as f:
        for row in csv.DictReader(f):
            b = np.array([float(row["b_" + a + c]) for a in "xyz" for c in "xyz"]).reshape(3, 3)
            key = (int(row["row"]), int(row["column"]))
            truth[key] = b
            if row.get("phi1") not in (None, ""):
                euler[key] = orientation(float(row["phi1"]), float(row["PHI"]), float(row["phi2"]))
    symmetry = cubic_rotations()
    with open(results_path) as f:
        rows = list(csv.DictReader(f))
    columns = max(int(r["col"]) for r in rows) + 1
    finite = "e_small_xx" in rows[0]
    errors = {k: [] for k in COMPONENTS}
    sizes = {k: [] for k in COMPONENTS}
    small_errors = {k: [] for k in COMPONENTS}
    small_sizes = {k: [] for k in COMPONENTS}
    counts = {}
    largest_angle = 0.0
    for r in rows:
        counts[r["status"]] = counts.get(r["status"], 0) + 1
        if r["status"] != "measured":
            continue
        ref = int(r["reference_id"])
        p = (int(r["row"]), int(r["col"]))
        q = (ref // columns, ref % columns)
        turn = np.eye(3)
        if p in euler and q in euler:
            gp, gr = euler[p], euler[q]
            turn = min((gp @ s @ gr.T for s in symmetry), key=angle_of)
        f_rel = (np.eye(3) + truth[p]) @ turn @ np.linalg.inv(np.eye(3) + truth[q])
        rel = f_rel - np.eye(3)
        small_want = values(0.5 * (rel + rel.T),
                            [0.5 * (rel[2, 1] - rel[1, 2]), 0.5 * (rel[0, 2] - rel[2, 0]),
                             0.5 * (rel[1, 0] - rel[0, 1])])
        u, s, vt = np.linalg.svd(f_rel)
        rotation = u @ vt
        stretch = u @ np.diag(s) @ u.T
        largest_angle = max(largest_angle, angle_of(rotation))
        finite_want = values(stretch - np.eye(3), rotation_vector(rotation))

        def got(prefix, rotation_prefix):
            e = {c: float(r[prefix + c]) for c in ("xx", "yy", "zz", "yz", "xz", "xy")}
            return {"e_xx-e_zz": e["xx"] - e["zz"], "e_yy-e_zz": e["yy"] - e["zz"],
                    "e_yz": e["yz"], "e_xz": e["xz"], "e_xy": e["xy"],
                    "phi_x": float(r[rotation_prefix + "x"]),
                    "phi_y": float(r[rotation_prefix + "y"]),
                    "phi_z": float(r[rotation_prefix + "z"])}

        primary = got("e_", "phi_")
        want = finite_want if finite else small_want
        for k in COMPONENTS:
            errors[k].append(primary[k] - want[k])
            sizes[k].append(want[k])
        if finite:
            small = got("e_small_", "phi_small_")
            for k in COMPONENTS:
                small_errors[k].append(small[k] - small_want[k])
                small_sizes[k].append(small_want[k])
    print("points by status: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    print("largest true rotation of a measured point: %.2f degrees" % math.degrees(largest_angle))
    report("e_*, phi_* against the " + ("finite (V - I, rotation vector)" if finite else "small-strain")
           + " truth:", errors, sizes)
    if finite:
        report("e_small_*, phi_small_* against the small-strain truth:", small_errors, small_sizes)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
