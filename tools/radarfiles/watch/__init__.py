"""The station page: keeps a directory of static web files up to date while the station
records (``radar-watch DATA_DIR -o WEB_DIR``, also ``radar-quicklook --watch``).

Every pass reads only what is new in the data tree since the pass before, and per day
keeps running sums of what the day pictures show in time bins, so a pass never reads the
day again. ``WEB_DIR/index.html`` shows the latest day with the station's state from the
status file the program writes; every day has its own page ``WEB_DIR/dYYYYDDD/index.html``.

One module a job, each leaning only on those before it:

* ``cursor``: incremental reading: the new files, how far each has been read, its new
  blocks;
* ``bins``: time bins and the moments of the spectra summed into them;
* ``batch``: new spectra files like the ones before, read and summed together;
* ``state``, ``moments``: a day's state, and its open bins reduced to moments;
* ``pictures``: the day pictures and the latest spectra from the sums;
* ``station``: the station's state, by the health rule radar-status shares;
* ``webdir``: the pictures in the web directory, and files renamed into it; ``page``:
  the page's HTML from plain values; ``pages``: which page is written when;
* ``watcher``: one pass; ``cli``: the command line and its loop.
"""
