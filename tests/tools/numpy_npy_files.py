"""NPY files as numpy writes and reads them, for the tools tests.

numpy_npy_files.py write DIR NAME...  writes, for each numpy type name, NAME_v1.npy, NAME_v2.npy (a
    2 x 3 array of edge values as major versions 1 and 2) and NAME.raw (its bytes), and the special
    files scalar.npy, empty.npy, fortran.npy, big_endian.npy, record.npy and v3.npy.
numpy_npy_files.py check DIR NAME...  loads ours_NAME.npy (written by the library from NAME.raw)
    and checks its type, shape and bytes.
Exit status 77 when numpy is missing.
"""
import sys

try:
    import numpy as np
except ImportError:
    sys.exit(77)


def edge_values(name):
    dt = np.dtype(name)
    if dt.kind in "iu":
        info = np.iinfo(dt)
        values = [info.min, info.max, 0, 1, info.max // 3, info.min // 7]
    elif dt.kind == "f":
        values = [0.0, -1.5, np.pi, np.nan, np.inf, -np.finfo(dt).tiny]
    elif dt.kind == "c":
        values = [1 + 2j, -3.5j, complex(np.nan, 1), complex(np.inf, -np.inf), 0, np.pi]
    else:
        values = [True, False, True, True, False, False]
    return np.array(values, dtype=dt).reshape(2, 3)


def write(folder, names):
    for name in names:
        array = edge_values(name)
        for version in (1, 2):
            with open(f"{folder}/{name}_v{version}.npy", "wb") as f:
                np.lib.format.write_array(f, array, version=(version, 0))
        array.tofile(f"{folder}/{name}.raw")
    np.save(f"{folder}/scalar.npy", np.float64(-2.25))
    np.save(f"{folder}/empty.npy", np.zeros((0, 4), dtype=np.int32))
    np.save(f"{folder}/fortran.npy", np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)))
    np.save(f"{folder}/big_endian.npy", np.arange(3, dtype=">i4"))
    np.save(f"{folder}/record.npy", np.zeros(2, dtype=[("a", "<f4"), ("b", "<i8")]))
    with open(f"{folder}/v3.npy", "wb") as f:
        np.lib.format.write_array(f, np.arange(3, dtype=np.float32), version=(3, 0))


def check(folder, names):
    failures = []
    for name in names:
        ours = np.load(f"{folder}/ours_{name}.npy")
        raw = open(f"{folder}/{name}.raw", "rb").read()
        if ours.dtype != np.dtype(name) or ours.shape != (2, 3) or ours.tobytes() != raw:
            failures.append(f"{name}: {ours.dtype} {ours.shape}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    command, folder, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    sys.exit(write(folder, names) or 0 if command == "write" else check(folder, names))
