"""Reading, checking and pictures of the radar station's data files.

    read_file(path)          a ".r" or ".pdata" file with every header field and its blocks
    data_files(path)         the data files of a file or a directory tree, in recording order
    recording_key(path)      the sort key of that order (year, day, directory suffix, set)
    open_tree(path, start, end, kind)   a time range of a tree as a labelled xarray Dataset
    moments(spectra)         noise, SNR, Doppler, width, coherence and phase of spectra
    daily.draw_day(tree, out_dir)       a day at a glance (PNG pictures)
    radar-check / python3 -m radarfiles.check PATH        checks files or a whole data tree
    radar-quicklook / python3 -m radarfiles.quicklook     draws PNG pictures
    radar-export / python3 -m radarfiles.export TREE -o OUT.nc   NetCDF4 files

Only numpy is needed to read and check files; open_tree, moments and export need xarray
(and netCDF4 or h5netcdf to write files), the pictures matplotlib. They are imported when
first used.
"""

from .format import recording_key, recording_order
from .reader import (
    Block,
    DataFile,
    FirstHeader,
    FormatError,
    Layout,
    data_files,
    pack_codes,
    parse_first_header,
    read_file,
    unpack_codes,
    walk_blocks,
)
from .spectral import moments, noise_level
from .tree import open_files, open_tree, to_epoch


__all__ = [
    "Block",
    "DataFile",
    "FirstHeader",
    "FormatError",
    "Layout",
    "data_files",
    "moments",
    "noise_level",
    "open_files",
    "open_tree",
    "pack_codes",
    "parse_first_header",
    "read_file",
    "recording_key",
    "recording_order",
    "to_epoch",
    "unpack_codes",
    "walk_blocks",
]
