"""Reading, checking and quick-look pictures of the radar station's data files.

    read_file(path)       a ".r" or ".pdata" file with every header field and its blocks
    data_files(path)      the data files of a file or a directory tree, in recording order
    python3 -m radarfiles.check PATH       checks files or a whole data tree
    python3 -m radarfiles.quicklook PATH   draws PNG pictures of files or a tree
"""

from .reader import (Block, DataFile, FirstHeader, FormatError, Layout, data_files,
                     pack_codes, parse_first_header, read_file, unpack_codes, walk_blocks)

__all__ = ["Block", "DataFile", "FirstHeader", "FormatError", "Layout", "data_files",
           "pack_codes", "parse_first_header", "read_file", "unpack_codes", "walk_blocks"]
