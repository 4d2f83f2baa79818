"""Export of a data tree to NetCDF4 (HDF5) files for colleagues.

    radar-export TREE -o OUT.nc [--start TIME] [--end TIME] [--kind raw|spectra] [--single]

One file per day by default: OUT_YYYYDDD.nc for each day of the tree (the day of the file
names, the station's date); ``--single`` writes everything in the range to OUT.nc. Each
file holds the variables of ``open_tree`` with CF-style units and long names. NetCDF has
no complex numbers: a complex variable X is stored as X_real and X_imag (float32), which
``read_export`` puts back together; values come back identical.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

from . import format as fmt
from .reader import data_files, plain_warnings
from .tree import NoReadableFiles, open_files, to_epoch

COMPLEX_PARTS = ("_real", "_imag")


def _engine():
    try:
        import netCDF4  # noqa: F401
        return "netcdf4"
    except ImportError:
        pass
    try:
        import h5netcdf  # noqa: F401
        return "h5netcdf"
    except ImportError:
        raise RuntimeError("writing NetCDF needs netCDF4 or h5netcdf (Debian: python3-netcdf4)") \
            from None


def to_netcdf_ready(ds):
    """A copy of ``ds`` that NetCDF can hold: complex variables split into real and
    imaginary parts, texts as plain strings, attributes of NetCDF types."""
    out = ds.copy()
    for name in list(out.data_vars):
        var = out[name]
        if np.iscomplexobj(var.values):
            for part, values in zip(COMPLEX_PARTS, (var.values.real, var.values.imag)):
                attrs = dict(var.attrs)
                attrs["long_name"] = f"{attrs.get('long_name', name)}, " \
                                     f"{'real' if part == '_real' else 'imaginary'} part"
                attrs["complex_part_of"] = name
                out[name + part] = (var.dims, np.ascontiguousarray(values), attrs)
            out = out.drop_vars(name)
    for name in list(out.coords):
        if out[name].dtype == object:
            out[name] = out[name].astype(str)
    return out


def read_export(path):
    """Reads an exported file back into the shape ``open_tree`` gives (complex variables
    joined again)."""
    import xarray as xr

    ds = xr.open_dataset(path, engine=_engine()).load()
    for name in list(ds.data_vars):
        if name.endswith("_real") and ds[name].attrs.get("complex_part_of"):
            base = ds[name].attrs["complex_part_of"]
            real, imag = ds[name], ds[base + "_imag"]
            attrs = {k: v for k, v in real.attrs.items() if k != "complex_part_of"}
            attrs["long_name"] = attrs.get("long_name", base).removesuffix(", real part")
            joined = (real.values + 1j * imag.values).astype(np.complex64)
            ds = ds.drop_vars([name, base + "_imag"])
            ds[base] = (real.dims, joined, attrs)
    return ds


def write(ds, path):
    """Writes one Dataset of ``open_tree`` to ``path`` (NetCDF4, compressed losslessly)."""
    ready = to_netcdf_ready(ds)
    encoding = {name: {"zlib": True, "complevel": 1}
                for name in ready.data_vars if ready[name].dtype.kind in "fiu"}
    encoding["time"] = {"units": "nanoseconds since 1970-01-01", "dtype": "int64"}
    if "local_time" in ready.coords:
        encoding["local_time"] = {"units": "nanoseconds since 1970-01-01", "dtype": "int64"}
    tmp = f"{path}.part"
    ready.to_netcdf(tmp, engine=_engine(), format="NETCDF4", encoding=encoding)
    os.replace(tmp, path)
    return path


def _days(files):
    groups = {}
    for path in files:
        parsed = fmt.parse_name(os.path.basename(path))
        day = (parsed[1], parsed[2]) if parsed else (0, 0)
        groups.setdefault(day, []).append(path)
    return sorted(groups.items())


def export(tree, out, start=None, end=None, kind=None, single=False, frequency_hz=None,
           report=None) -> list:
    """Writes the range of ``tree`` to NetCDF files and returns their paths."""
    if kind is None:
        kinds = {"raw" if p.endswith(fmt.RAW_EXT) else "spectra" for p in data_files(tree)}
        if len(kinds) > 1:
            raise ValueError(f"{tree} holds raw and spectra files: choose --kind")
        kind = kinds.pop() if kinds else "spectra"
    files = data_files(tree, kind)
    if not files:
        raise FileNotFoundError(f"{tree}: no {kind} data files")
    t0, t1 = to_epoch(start), to_epoch(end)
    tree = os.fspath(tree)
    root = tree if os.path.isdir(tree) else os.path.dirname(os.path.abspath(tree))
    stem, ext = os.path.splitext(out)
    ext = ext or ".nc"
    written = []
    groups = [((0, 0), files)] if single else _days(files)
    for (year, day), group in groups:
        try:
            ds = open_files(group, t0, t1, frequency_hz, root=root)
        except NoReadableFiles:
            continue                  # each of its files was reported as it was skipped
        if ds.sizes["time"] == 0:
            continue
        path = stem + ext if single else f"{stem}_{year:04d}{day:03d}{ext}"
        ds.attrs["source"] = os.path.abspath(os.fspath(tree))
        write(ds, path)
        written.append(path)
        if report:
            report(f"{path}: {ds.sizes['time']} blocks of {kind} data")
    return written


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="radar-export",
                                 description="Export a radar data tree to NetCDF4 files.")
    ap.add_argument("tree", metavar="TREE", help="a data directory (or one data file)")
    ap.add_argument("-o", "--out", required=True, metavar="OUT.nc",
                    help="output file; one file per day is OUT_YYYYDDD.nc")
    ap.add_argument("--start", metavar="TIME",
                    help="first write time (ISO 8601, UTC unless a zone is given)")
    ap.add_argument("--end", metavar="TIME", help="end of the range (not included)")
    ap.add_argument("--kind", choices=("raw", "spectra"),
                    help="which files, when the tree holds both")
    ap.add_argument("--single", action="store_true",
                    help="one file for the whole range instead of one per day")
    ap.add_argument("--frequency-mhz", type=float, metavar="F",
                    help="radar frequency, stored as an attribute")
    args = ap.parse_args(argv)
    plain_warnings()
    if not os.path.exists(args.tree):
        print(f"ERROR {args.tree}: no such file or directory", file=sys.stderr)
        return 2
    out_dir = os.path.dirname(os.path.abspath(args.out))
    if not os.path.isdir(out_dir):
        print(f"ERROR {out_dir}: no such directory for the output", file=sys.stderr)
        return 2
    try:
        written = export(args.tree, args.out, args.start, args.end, args.kind, args.single,
                         args.frequency_mhz * 1e6 if args.frequency_mhz else None,
                         report=print)
    except (ValueError, FileNotFoundError, RuntimeError, TypeError) as e:
        print(f"ERROR {e}", file=sys.stderr)
        return 1
    except OSError as e:          # the output cannot be written
        print(f"ERROR {e.filename or args.out}: {e.strerror or e}", file=sys.stderr)
        return 1
    if not written:
        print("ERROR no blocks in the range", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
