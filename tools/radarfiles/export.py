"""Export of a data tree to NetCDF4 (HDF5) files for colleagues.

    radar-export TREE -o OUT.nc [--start TIME] [--end TIME] [--kind raw|spectra] [--single]
                                [--compress LEVEL]

One file per day by default: OUT_YYYYDDD.nc for each day of the tree (the day of the file
names, the station's date); ``--single`` writes everything in the range to OUT.nc. Each
file follows CF-1.8: the variables of ``open_tree``, each with a long name and units;
``time`` in double seconds since 1970 UTC (standard calendar), station time as
``utc_offset`` in minutes east of UTC; coordinates without fill values. NetCDF has no
complex numbers: a complex variable X is stored as X_real and X_imag (float32), which
``read_export`` puts back together; values come back identical. The arrays are stored
uncompressed and contiguous unless ``--compress`` asks for zlib.
"""

from __future__ import annotations

import argparse
import os
import stat
import sys
import tempfile

import numpy as np

from . import format as fmt
from .reader import data_files, plain_warnings
from .tree import CONVENTIONS, NoReadableFiles, _ns_text, local_time, span, stream_files, to_ns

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
        raise RuntimeError(
            "reading NetCDF needs netCDF4 or h5netcdf (Debian: python3-netcdf4)"
        ) from None


TIME_UNITS = "seconds since 1970-01-01T00:00:00Z"
# Block data read and written per step: few calls into the NetCDF library (each costs
# about as much as writing a hundred kilobytes), in bounded memory.
_SLAB_BYTES = 16 << 20
# Rows of a complex variable split into parts per write: a bounded buffer, large writes.
_SPLIT_BYTES = 32 << 20


# Attributes that are lists in the Dataset; NetCDF gives one value back as a scalar and no
# value as an empty text.
_LIST_ATTRS = {
    "sampling_window_h0_km": np.float32,
    "sampling_window_dh_km": np.float32,
    "sampling_window_samples": np.int32,
    "data_window_h0_km": np.float32,
    "data_window_dh_km": np.float32,
    "data_window_heights": np.int32,
    "taus_km": np.float32,
}


def _attr(value):
    """An attribute value as NetCDF holds it."""
    if isinstance(value, (bool, np.bool_)):
        return np.int8(value)
    return value


def _create(nc, name, dtype, dims, attrs, compress):
    """A variable without fill values (a fill would be written first and then overwritten),
    contiguous unless compressed; compressed ones are chunked by block."""
    shape = tuple(len(nc.dimensions[d]) for d in dims)
    kw = {"fill_value": False}
    if dtype is not str:
        if compress and shape and all(shape):
            kw.update(
                zlib=True,
                complevel=int(compress),
                shuffle=True,
                chunksizes=(1,) + shape[1:] if dims[0] == "time" else shape,
            )
        else:
            kw["contiguous"] = True
    var = nc.createVariable(name, dtype, dims, **kw)
    var.set_auto_maskandscale(False)
    var.setncatts({k: _attr(v) for k, v in attrs.items()})
    return var


def _writer(nc, name, var, compress):
    """Creates the NetCDF variable of ``var`` (NAME_real and NAME_imag for a complex one)
    and returns put(row, values), which writes ``values`` from that row on. A complex slab
    is split a bounded number of rows at a time through one reused buffer, so that no copy
    of a whole variable is made."""
    if var.dtype.kind != "c":
        out = _create(nc, name, var.dtype, var.dims, var.attrs, compress)

        def put(row, values):
            out[row : row + len(values)] = values

        return put
    parts = []
    for part, what in zip(COMPLEX_PARTS, ("real", "imaginary")):
        attrs = dict(var.attrs)
        attrs["long_name"] = f"{attrs.get('long_name', name)}, {what} part"
        attrs["complex_part_of"] = name
        parts.append(_create(nc, name + part, np.float32, var.dims, attrs, compress))
    row_bytes = max(1, int(np.prod(var.shape[1:])) * 4)
    step = max(1, _SPLIT_BYTES // row_bytes)
    buf = np.empty((0,) + var.shape[1:], np.float32)

    def put(row, values):
        nonlocal buf
        if isinstance(values, tuple):  # (real, imaginary) already taken apart
            for out, part in zip(parts, values):
                out[row : row + len(part)] = part
            return
        if len(buf) < min(step, len(values)):
            buf = np.empty((min(step, len(values)),) + values.shape[1:], np.float32)
        for i in range(0, len(values), step):
            k = min(step, len(values) - i)
            for out, src in zip(parts, (values.real, values.imag)):
                np.copyto(buf[:k], src[i : i + k])
                out[row + i : row + i + k] = buf[:k]

    return put


def write(ds, path, compress=0, slabs=None):
    """Writes one Dataset of ``open_tree`` to ``path`` (NetCDF4, CF-1.8). ``compress``: a
    zlib level (1-9) to store the arrays compressed, block by block; 0 (the default) stores
    them contiguous, which writes at the speed of the disk. ``slabs``: the slab iterator of
    ``stream_files``, which gives the block arrays of ``ds`` piece by piece.

    ``time`` is stored as double seconds since 1970 UTC (milliseconds are exact in it) and
    station time as ``utc_offset`` in minutes; ``local_time`` is left out (it would be a
    second time axis) and ``read_export`` puts it back."""
    try:
        import netCDF4
    except ImportError:
        raise RuntimeError("writing NetCDF needs netCDF4 (Debian: python3-netcdf4)") from None
    slabs = iter(slabs or ())
    head = next(slabs, None)
    streamed = head[1].keys() if head else ()
    why = _not_replaceable(path, netCDF4)
    if why:
        raise RuntimeError(
            f"{path}: {why}; it is not replaced (remove it or choose another output)"
        )
    # A name of our own next to the target, made exclusively: a link or a stranger's file
    # with a fixed temporary name is never written through or removed.
    fd, tmp = tempfile.mkstemp(
        prefix=f".{os.path.basename(path)}.",
        suffix=".part",
        dir=os.path.dirname(os.path.abspath(path)),
    )
    os.close(fd)
    try:
        with netCDF4.Dataset(tmp, "w", format="NETCDF4") as nc:
            nc.set_fill_off()
            for dim, size in ds.sizes.items():
                nc.createDimension(dim, size)
            nc.setncatts({k: _attr(v) for k, v in ds.attrs.items()})
            # Coordinates along other dimensions than their own (utc_offset, file, pair_first
            # ...) are named in the "coordinates" attribute of the variables they label.
            extra = [c for c in ds.coords if c not in ds.dims and c != "local_time"]
            puts = {}
            for name, var in ds.variables.items():
                if name == "local_time":
                    continue
                if name in ds.data_vars:
                    labels = [c for c in extra if set(ds[c].dims) <= set(var.dims)]
                    var = var.copy(deep=False)
                    if labels:
                        var.attrs["coordinates"] = " ".join(labels)
                if name == "time":
                    ms = var.values.astype("datetime64[ms]").astype(np.int64)
                    attrs = dict(var.attrs, units=TIME_UNITS, calendar="standard")
                    _create(nc, name, np.float64, var.dims, attrs, 0)[:] = ms / 1e3
                elif var.dtype.kind in "UO":
                    out = _create(nc, name, str, var.dims, var.attrs, 0)
                    if var.size:
                        out[:] = np.asarray(var.values, dtype=object)
                else:
                    puts[name] = _writer(nc, name, var, compress)
                    if name not in streamed and var.size:
                        puts[name](0, var.values)
            while head is not None:
                row, arrays = head
                for name, values in arrays.items():
                    puts[name](row, values)
                head = next(slabs, None)
        # Proven again just before the swap: what stands at the name now is what may go.
        why = _not_replaceable(path, netCDF4)
        if why:
            raise RuntimeError(
                f"{path}: {why}; it is not replaced (remove it or choose another output)"
            )
        os.replace(tmp, path)
    except BaseException:
        try:
            if stat.S_ISREG(os.lstat(tmp).st_mode):  # our own name, made above
                os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
    return path


def _not_replaceable(path, netCDF4):
    """None when nothing stands at ``path`` or an earlier export of this tool does (a plain
    file, not a link, whose NetCDF header carries this tool's conventions and title); else
    why it must stay."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(st.st_mode):
        return "it exists and is not a plain file (a link, a directory or a device)"
    try:
        with netCDF4.Dataset(path, "r") as nc:
            ours = getattr(nc, "Conventions", None) == CONVENTIONS and str(
                getattr(nc, "title", "")
            ).startswith("radar ")
    except OSError:
        ours = False
    if not ours:
        return "it exists and is not an export of this tool"
    return None


def read_export(path):
    """Reads an exported file back into the Dataset ``open_tree`` gave: complex variables
    joined again, ``time`` as datetime64 (to the millisecond the files hold), texts as
    strings and ``local_time`` rebuilt from ``utc_offset``."""
    import xarray as xr

    ds = xr.open_dataset(path, engine=_engine(), decode_times=False).load()
    for name in list(ds.data_vars):
        if name.endswith("_real") and ds[name].attrs.get("complex_part_of"):
            base = ds[name].attrs["complex_part_of"]
            real, imag = ds[name], ds[base + "_imag"]
            attrs = {k: v for k, v in real.attrs.items() if k != "complex_part_of"}
            attrs["long_name"] = attrs.get("long_name", base).removesuffix(", real part")
            joined = np.empty(real.shape, np.complex64)
            joined.real, joined.imag = real.values, imag.values
            ds = ds.drop_vars([name, base + "_imag"])
            ds[base] = (real.dims, joined, attrs)
    for name, dtype in _LIST_ATTRS.items():
        if name in ds.attrs:
            value = ds.attrs[name]
            value = [] if isinstance(value, str) and not value else value
            ds.attrs[name] = np.atleast_1d(np.asarray(value, dtype))
    for name in list(ds.variables):
        if ds[name].dtype == object:
            ds[name] = ds[name].astype(str)
    if "time" in ds.variables and ds.time.attrs.get("units") == TIME_UNITS:
        ms = np.round(ds.time.values * 1e3).astype(np.int64)
        attrs = {k: v for k, v in ds.time.attrs.items() if k not in ("units", "calendar")}
        ds = ds.assign_coords(time=("time", (ms * 1_000_000).astype("datetime64[ns]"), attrs))
        if "utc_offset" in ds.coords:
            ds = ds.assign_coords(local_time=local_time(ds.time.values, ds.utc_offset.values))
    return ds


def _days(files):
    groups = {}
    for path in files:
        parsed = fmt.parse_name(os.path.basename(path))
        day = (parsed[1], parsed[2]) if parsed else (0, 0)
        groups.setdefault(day, []).append(path)
    return sorted(groups.items())


def export(
    tree,
    out,
    start=None,
    end=None,
    kind=None,
    single=False,
    frequency_hz=None,
    report=None,
    compress=0,
) -> list:
    """Writes the range of ``tree`` to NetCDF files and returns their paths; none when
    the range holds no blocks."""
    if kind is None:
        kinds = {"raw" if p.endswith(fmt.RAW_EXT) else "spectra" for p in data_files(tree)}
        if len(kinds) > 1:
            raise ValueError(f"{tree} holds raw and spectra files: choose --kind")
        kind = kinds.pop() if kinds else "spectra"
    files = data_files(tree, kind)
    if not files:
        raise FileNotFoundError(f"{tree}: no {kind} data files")
    to_ns(start), to_ns(end)  # a time that is none fails before any file is read
    tree = os.fspath(tree)
    root = tree if os.path.isdir(tree) else os.path.dirname(os.path.abspath(tree))
    stem, ext = os.path.splitext(out)
    ext = ext or ".nc"
    written = []
    groups = [((0, 0), files)] if single else _days(files)
    for (year, day), group in groups:
        try:
            ds, slabs = stream_files(
                group, start, end, frequency_hz, root=root, slab_bytes=_SLAB_BYTES, split=True
            )
        except NoReadableFiles:
            continue  # each of its files was reported as it was skipped
        if ds.sizes["time"] == 0:
            continue
        path = stem + ext if single else f"{stem}_{year:04d}{day:03d}{ext}"
        ds.attrs["source"] = os.path.abspath(os.fspath(tree))
        write(ds, path, compress, slabs)
        written.append(path)
        if report:
            report(f"{path}: {ds.sizes['time']} blocks of {kind} data")
    return written


def _empty_range(tree, kind, start, end):
    """The message for a range without blocks: what the tree does cover."""
    files = data_files(tree, kind)
    covered = span(files)
    asked = f"[{start or 'the start'}, {end or 'the end'})"
    if covered is None:
        return f"no blocks in the range {asked}: {tree} has no readable blocks"
    return (
        f"no blocks in the range {asked}: {tree} holds blocks from "
        f"{_ns_text(covered[0])} to {_ns_text(covered[1])}"
    )


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(
        prog="radar-export", description="Export a radar data tree to NetCDF4 files."
    )
    ap.add_argument("tree", metavar="TREE", help="a data directory (or one data file)")
    ap.add_argument(
        "-o",
        "--out",
        required=True,
        metavar="OUT.nc",
        help="output file; one file per day is OUT_YYYYDDD.nc",
    )
    ap.add_argument(
        "--start", metavar="TIME", help="first write time (ISO 8601, UTC unless a zone is given)"
    )
    ap.add_argument("--end", metavar="TIME", help="end of the range (not included)")
    ap.add_argument(
        "--kind", choices=("raw", "spectra"), help="which files, when the tree holds both"
    )
    ap.add_argument(
        "--single", action="store_true", help="one file for the whole range instead of one per day"
    )
    ap.add_argument(
        "--frequency-mhz", type=float, metavar="F", help="radar frequency, stored as an attribute"
    )
    ap.add_argument(
        "--compress",
        type=int,
        default=0,
        choices=range(0, 10),
        metavar="LEVEL",
        help="zlib level 1-9 (default 0: uncompressed, as fast as the disk)",
    )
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
        written = export(
            args.tree,
            args.out,
            args.start,
            args.end,
            args.kind,
            args.single,
            args.frequency_mhz * 1e6 if args.frequency_mhz else None,
            report=print,
            compress=args.compress,
        )
    except (ValueError, FileNotFoundError, RuntimeError, TypeError) as e:
        print(f"ERROR {e}", file=sys.stderr)
        return 1
    except OSError as e:  # the output cannot be written
        print(f"ERROR {e.filename or args.out}: {e.strerror or e}", file=sys.stderr)
        return 1
    if not written:
        print(f"ERROR {_empty_range(args.tree, args.kind, args.start, args.end)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
