#!/usr/bin/env python3
"""Independent reader for the results files of tests/output/results_writer_test.cpp.

Recomputes the values of tests/output/results_fixture.h (same formulas, same operation order,
so IEEE doubles agree exactly) and checks them against results.h5 (via h5py) and/or
results.csv (via the csv module).

usage: check_results.py DIR ROWS COLS ROIS PROJECT_FILE VERSION [hdf5] [csv]
"""
import csv
import math
import sys

NAN_EVERY, NAN_AT = 7, 3
STATUS_NAMES = ["pending", "measured", "pattern unavailable", "ROI not measured",
                "not indexed", "no reference", "failed", "beyond capture range",
                "remap not converged", "fit rejected"]


def expected(p):
    q = float(p)
    failed = p % NAN_EVERY == NAN_AT
    nan = float("nan")
    v = {
        "beta": [1e-4 * (k + 1) + 1e-7 * q for k in range(9)],
        "strain": [-2e-4 * (k + 1) + 3e-8 * q for k in range(6)],
        "rotation": [5e-4 * (k - 1) + 1e-6 * q / 3.0 for k in range(3)],
        "stress": [1e8 * (k - 2) + 12345.678 * q for k in range(6)],
        "fit": 1.0 - 1.0 / (q + 10.0),
        "status": 3 if failed else 1,
        "grain": p // 10,
        "reference": (p // 10) * 10,
        "phase": 1 + (p // 10) % 2,
        "misorientation": 1e-3 * float(p % 10),
        "kam": 2e-4 + 1e-5 * q,
        "depth": float(p % 4),
        "pc": [0.5 + 1e-4 * q, 0.25 - 1e-4 * q, 0.625 + 1e-5 * q],
        "strain_sd": [1e-5 * (k + 1) * (1 + p % 2) + 1e-9 * q for k in range(6)],
        "rotation_sd": [2e-5 * (k + 1) + 1e-9 * q for k in range(3)],
        "stress_sd": [1e6 * (k + 1) + 10.5 * q for k in range(6)],
    }
    # The flag: every strain sd at most 1e-4 (the odd points' largest is 1.2e-4).
    v["precise"] = 1.0 if max(v["strain_sd"]) <= 1e-4 else 0.0
    if failed:
        v["precise"] = nan
        for key in ("beta", "strain", "rotation", "stress", "strain_sd", "rotation_sd", "stress_sd"):
            v[key] = [nan] * len(v[key])
        v["fit"] = nan
    return v


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        if len(failures) < 20:
            print("FAIL:", what)


def shifts(p, rois):
    # A failed point keeps no ROI shift: markFailed clears them with the rest of its values.
    if p % NAN_EVERY == NAN_AT:
        return [[float("nan")] * 2 for l in range(rois)]
    return [[0.25 * (2 * l + c) - 0.01 * float(p) for c in range(2)] for l in range(rois)]


def check_hdf5(path, rows, cols, rois, project, version):
    import h5py
    import numpy as np
    n = rows * cols
    with h5py.File(path, "r") as f:
        check(f.attrs["file_kind"] == "hrstrain results", "file_kind")
        check(f.attrs["program_version"] == version, "program_version")
        check(f["project_text"].asstr()[()] == project, "project_text")
        scan = f["scan"]
        check(scan.attrs["rows"] == rows and scan.attrs["columns"] == cols, "grid")
        check(scan.attrs["roi_count"] == rois, "roi_count")
        res = f["results"]
        check(res.attrs["points_written"] == n, "points_written %r" % res.attrs["points_written"])
        check(res.attrs["complete"] == 1, "complete")
        shapes = {"displacement_gradient": (n, 3, 3), "strain": (n, 6), "rotation": (n, 3),
                  "stress": (n, 6), "fit_r2": (n,), "roi_shifts": (n, rois, 2), "status": (n,),
                  "grain_id": (n,), "reference_id": (n,), "misorientation": (n,), "kam": (n,),
                  "grain_depth": (n,), "pattern_centre": (n, 3), "strain_sd": (n, 6),
                  "rotation_sd": (n, 3), "stress_sd": (n, 6), "phase": (n,)}
        for name, shape in shapes.items():
            check(res[name].shape == shape, "%s shape %r" % (name, res[name].shape))
            for a in ("unit", "frame", "components", "description"):
                check(a in res[name].attrs, "%s has %s" % (name, a))
        check(res["stress"].attrs["unit"] == "Pa", "stress unit")
        check(res["rotation"].attrs["unit"] == "rad", "rotation unit")
        check(res["stress_sd"].attrs["unit"] == "Pa" and res["rotation_sd"].attrs["unit"] == "rad",
              "precision units")
        names = [s.decode() if isinstance(s, bytes) else s for s in res["status"].attrs["status_names"]]
        check(names == STATUS_NAMES, "status names %r" % names)
        beta = res["displacement_gradient"][...]
        strain, rot, stress = res["strain"][...], res["rotation"][...], res["stress"][...]
        fit, sh = res["fit_r2"][...], res["roi_shifts"][...]
        status, grain, ref = res["status"][...], res["grain_id"][...], res["reference_id"][...]
        mis, kam, depth = res["misorientation"][...], res["kam"][...], res["grain_depth"][...]
        phase = res["phase"][...]
        check(status.dtype == np.uint8 and grain.dtype == np.int32, "integer types")
        for p in range(n):
            e = expected(p)
            check(all(same(beta[p, a, b], e["beta"][3 * a + b]) for a in range(3) for b in range(3)), "beta %d" % p)
            check(all(same(strain[p, k], e["strain"][k]) for k in range(6)), "strain %d" % p)
            check(all(same(rot[p, k], e["rotation"][k]) for k in range(3)), "rotation %d" % p)
            check(all(same(stress[p, k], e["stress"][k]) for k in range(6)), "stress %d" % p)
            check(same(fit[p], e["fit"]), "fit %d" % p)
            s = shifts(p, rois)
            check(all(same(sh[p, l, c], s[l][c]) for l in range(rois) for c in range(2)), "shifts %d" % p)
            check(status[p] == e["status"], "status %d" % p)
            check(grain[p] == e["grain"] and ref[p] == e["reference"], "ids %d" % p)
            check(mis[p] == e["misorientation"] and kam[p] == e["kam"], "misorientation, kam %d" % p)
            check(depth[p] == e["depth"], "grain depth %d" % p)
            check(all(res["pattern_centre"][p, k] == e["pc"][k] for k in range(3)),
                  "pattern centre %d" % p)
            for name, width in (("strain_sd", 6), ("rotation_sd", 3), ("stress_sd", 6)):
                values = res[name][...]
                check(all(same(values[p, k], e[name][k]) for k in range(width)), "%s %d" % (name, p))
            check(phase[p] == e["phase"], "phase %d" % p)


def check_gnd(path, rows, cols):
    """The fixture's rotations grow by 1e-6/3 rad per point number, the same in every grain, so
    with a 0.5 um step every point with a density has the same one:
    d phi_i/dx = (1e-6/3) / 5e-7 m, d phi_i/dy = cols times that."""
    import h5py
    import numpy as np
    kx = (1e-6 / 3) / 5e-7
    ky = cols * kx
    a_xy, a_xz, a_yx, a_yz = kx, kx, ky, ky
    a_zz, diff = -(kx + ky), kx - ky
    b = 5.431e-10 / math.sqrt(2)
    rho = math.sqrt(a_xy ** 2 + a_xz ** 2 + a_yx ** 2 + a_yz ** 2 + a_zz ** 2 + diff ** 2 / 2) / b
    with h5py.File(path, "r") as f:
        g = f["analysis/gnd_density"][...]
        check(g.shape == (rows * cols,), "gnd shape")
        check(f["analysis/gnd_density"].attrs["unit"] == "1/m^2", "gnd unit")
        finite = g[np.isfinite(g)]
        # Grains of ten consecutive points leave few points with a row neighbour in their grain.
        check(len(finite) >= 3, "gnd finite points %d" % len(finite))
        check(np.all(np.abs(finite - rho) <= 1e-9 * rho), "gnd value %r vs %r" % (finite[:3], rho))
        nye = f["analysis/nye_tensor"][...]
        check(nye.shape == (rows * cols, 3, 3), "nye shape")
        check(np.all(np.isnan(nye[:, 0, 0])) and np.all(np.isnan(nye[:, 2, 1])), "nye unmeasurable NaN")


def check_csv(path, rows, cols):
    with open(path, newline="") as f:
        table = list(csv.reader(f))
    header = table[0]
    first = ["row", "col", "e_xx", "e_yy", "e_zz", "e_yz", "e_xz", "e_xy", "phi_x", "phi_y",
             "phi_z", "fit_r2"]
    check(header[:12] == first, "csv header start %r" % header[:12])
    for k in ("s_xx", "s_yy", "s_zz", "s_yz", "s_xz", "s_xy", "misorientation", "kam", "status",
              "grain_id", "reference_id"):
        check(k in header, "csv header has " + k)
    col = {name: i for i, name in enumerate(header)}
    check(len(table) == 1 + rows * cols, "csv line count %d" % len(table))
    for p, line in enumerate(table[1:]):
        e = expected(p)
        check(len(line) == len(header), "csv width line %d" % p)
        check(int(line[0]) == p // cols and int(line[1]) == p % cols, "csv row/col %d" % p)
        failed = p % NAN_EVERY == NAN_AT
        for k, name in enumerate(["e_xx", "e_yy", "e_zz", "e_yz", "e_xz", "e_xy"]):
            cell = line[col[name]]
            check(cell == "nan" if failed else float(cell) == e["strain"][k], "csv %s %d: %s" % (name, p, cell))
        for k, name in enumerate(["phi_x", "phi_y", "phi_z"]):
            check(same(float(line[col[name]]), e["rotation"][k]), "csv %s %d" % (name, p))
        for k, name in enumerate(["s_xx", "s_yy", "s_zz", "s_yz", "s_xz", "s_xy"]):
            check(same(float(line[col[name]]), e["stress"][k]), "csv %s %d" % (name, p))
        check(same(float(line[col["fit_r2"]]), e["fit"]), "csv fit %d" % p)
        check(line[col["status"]] == STATUS_NAMES[e["status"]], "csv status %d" % p)
        check(int(line[col["grain_id"]]) == e["grain"], "csv grain %d" % p)
        check(float(line[col["misorientation"]]) == e["misorientation"], "csv misorientation %d" % p)
        check(float(line[col["kam"]]) == e["kam"], "csv kam %d" % p)
        check(float(line[col["grain_depth"]]) == e["depth"], "csv grain depth %d" % p)
        for k, name in enumerate(["pc_x", "pc_y", "pc_z"]):
            check(float(line[col[name]]) == e["pc"][k], "csv %s %d" % (name, p))
        for key, names in (("strain_sd", ["sd_e_xx", "sd_e_yy", "sd_e_zz", "sd_e_yz", "sd_e_xz", "sd_e_xy"]),
                           ("rotation_sd", ["sd_phi_x", "sd_phi_y", "sd_phi_z"]),
                           ("stress_sd", ["sd_s_xx", "sd_s_yy", "sd_s_zz", "sd_s_yz", "sd_s_xz", "sd_s_xy"])):
            for k, name in enumerate(names):
                check(same(float(line[col[name]]), e[key][k]), "csv %s %d" % (name, p))
        check(same(float(line[col["precise"]]), e["precise"]), "csv precise %d" % p)
        check(int(line[col["phase"]]) == e["phase"], "csv phase %d" % p)


def main():
    d, rows, cols, rois, project_file, version = sys.argv[1:7]
    rows, cols, rois = int(rows), int(cols), int(rois)
    with open(project_file, encoding="utf-8") as f:
        project = f.read()
    what = sys.argv[7:]
    if "hdf5" in what:
        check_hdf5(d + "/results.h5", rows, cols, rois, project, version)
    if "gnd" in what:
        check_gnd(d + "/results.h5", rows, cols)
    if "csv" in what:
        check_csv(d + "/results.csv", rows, cols)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
