"""The benchmarks' removals against a hostile tree: links out of the scratch directory, a
scratch directory replaced by a link or by a stranger's directory, a stranger's file with
the name a benchmark writes, a path that climbs out. What lies outside the scratch
directory survives byte for byte; what is refused is named once on standard error.

Removal here is decided by where an entry is and what it is, never by a header or a time,
so corrupt headers and clock steps have nothing to act on."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))

from scratch import Scratch  # noqa: E402


def snapshot(top):
    """Every entry below ``top``: file bytes, link targets, directories."""
    out = {}
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(root, name)
            rel = os.path.relpath(p, top)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            else:
                with open(p, "rb") as fh:
                    out[rel] = ("file", fh.read())
    return out


@pytest.fixture
def outside(tmp_path):
    """A stranger's tree next to the scratch directories, with a file named as a
    benchmark's output."""
    top = tmp_path / "outside"
    (top / "keep").mkdir(parents=True)
    (top / "keep" / "day.nc").write_bytes(b"\x89HDF stranger's export")
    (top / "keep" / "P2026347000.pdata").write_bytes(bytes(range(256)))
    return top


def test_links_inside_are_removed_as_links_and_their_targets_survive(tmp_path, outside):
    before = snapshot(outside)
    s = Scratch("bench_t.", dir=str(tmp_path))
    os.makedirs(s.join("data0", "d2026347"))
    os.symlink(outside / "keep", s.join("data0", "d2026348"))  # a linked day directory
    os.symlink(outside / "keep" / "day.nc", s.join("day.nc"))  # a link in place of output
    with open(s.join("data0", "d2026347", "P2026347000.pdata"), "wb") as fh:
        fh.write(b"ours")

    assert s.remove(s.join("data0"))
    assert not s.remove(s.join("day.nc"))  # a link is not our output: left, named
    assert os.path.islink(s.join("day.nc"))
    assert s.close()
    assert not os.path.lexists(s.path)
    assert snapshot(outside) == before


@pytest.mark.parametrize(
    "replace",
    [
        pytest.param(lambda path, outside: os.symlink(outside / "keep", path), id="link"),
        pytest.param(lambda path, outside: os.mkdir(path), id="stranger's directory"),
    ],
)
def test_a_replaced_scratch_directory_is_not_removed(tmp_path, outside, capsys, replace):
    s = Scratch("bench_t.", dir=str(tmp_path))
    with open(s.join("plain.bin"), "wb") as fh:
        fh.write(b"ours")
    os.rename(s.path, str(tmp_path / "moved"))
    replace(s.path, outside)
    if os.path.isdir(s.path) and not os.path.islink(s.path):
        with open(os.path.join(s.path, "plain.bin"), "wb") as fh:
            fh.write(b"stranger's")
    before, kept = snapshot(outside), snapshot(tmp_path)

    assert not s.remove(s.join("plain.bin"))
    assert not s.close()

    assert snapshot(outside) == before
    assert snapshot(tmp_path) == kept
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 2 and all(s.path in line and "not removed" in line for line in err)


@pytest.mark.parametrize(
    "target",
    [
        pytest.param(lambda s, outside: str(outside / "keep" / "day.nc"), id="outside"),
        pytest.param(
            lambda s, outside: os.path.join(s.path, "..", "outside", "keep", "day.nc"),
            id="climbing out",
        ),
        pytest.param(lambda s, outside: s.path, id="the scratch directory itself"),
        pytest.param(
            lambda s, outside: os.path.join(s.path, "linked", "day.nc"), id="through a link"
        ),
    ],
)
def test_paths_not_below_the_scratch_directory_are_refused(tmp_path, outside, capsys, target):
    s = Scratch("bench_t.", dir=str(tmp_path))
    os.symlink(outside / "keep", s.join("linked"))
    before = snapshot(outside)

    assert not s.remove(target(s, outside))

    assert snapshot(outside) == before
    assert os.path.isdir(s.path)
    assert "not removed" in capsys.readouterr().err
    assert s.close()
    assert snapshot(outside) == before
