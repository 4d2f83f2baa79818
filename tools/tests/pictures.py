"""Comparing pictures drawn in different ways."""

import numpy as np

# A drawing over a kept background may differ from a full drawing where a tick mark meets
# a panel border: the full drawing puts the tick over the border, the kept one the border
# over the tick (a few anti-aliased pixels).
MAX_LEVELS = 16
MAX_FRACTION = 0.001


def assert_same_picture(got, want):
    """RGB(A) arrays (bytes or 0..1 floats) equal but for the few pixels where a tick mark
    meets a panel border."""
    got, want = (np.asarray(a) for a in (got, want))
    if got.dtype.kind == "f":
        got, want = (np.round(a * 255) for a in (got, want))
    assert got.shape == want.shape
    diff = np.abs(got[..., :3].astype(int) - want[..., :3].astype(int)).max(axis=-1)
    off = diff > 0
    assert diff.max() <= MAX_LEVELS and off.mean() <= MAX_FRACTION, (
        f"{off.sum()} pixels differ ({off.mean():.2%}), by up to {diff.max()} levels; "
        f"the first at (row, column) {np.argwhere(off)[:5].tolist()}"
    )
