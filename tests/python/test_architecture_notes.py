"""docs/ARCHITECTURE.md names every source folder and file, and no file that is gone.

A file counts as named when the page writes its path below its root (``scan/gate_images.hpp`` for
``src/scan/gate_images.hpp``, ``view/state.py`` or ``cli.py`` for files of ``python/orvane``), with or
without the root in front. A C++ header and the ``.cpp`` of the same name are one unit: naming either names
both.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
ROOTS = ("src", "python/orvane")
SKIPPED_PARTS = {"__pycache__"}


def source_files(repo: Path) -> list[tuple[str, str]]:
    """(root, path below the root) of every source file under the roots."""
    found = []
    for root in ROOTS:
        base = repo / root
        for path in sorted(base.rglob("*")):
            if path.is_file() and not SKIPPED_PARTS & set(path.parts):
                found.append((root, path.relative_to(base).as_posix()))
    return found


def source_folders(repo: Path) -> list[str]:
    """Every folder below the roots, written with its root (``src/scan``, ``python/orvane/view/static``)."""
    folders = []
    for root in ROOTS:
        base = repo / root
        folders += [f"{root}/{p.relative_to(base).as_posix()}" for p in sorted(base.rglob("*"))
                    if p.is_dir() and not SKIPPED_PARTS & set(p.parts)]
    return folders


def partner(relative: str) -> str | None:
    """The other file of a C++ unit: ``a/b.hpp`` <-> ``a/b.cpp``."""
    for one, other in ((".hpp", ".cpp"), (".cpp", ".hpp")):
        if relative.endswith(one):
            return relative[: -len(one)] + other
    return None


def names(text: str, root: str, relative: str) -> bool:
    """Whether `text` writes `relative` as a whole path, optionally after its root."""
    pattern = rf"(?<![\w./-])(?:{re.escape(root)}/)?{re.escape(relative)}(?![\w/-])"
    return re.search(pattern, text) is not None


def unnamed_files(text: str, repo: Path) -> list[str]:
    files = source_files(repo)
    present = set(files)
    missing = []
    for root, relative in files:
        other = partner(relative)
        candidates = [relative] + ([other] if other and (root, other) in present else [])
        if not any(names(text, root, c) for c in candidates):
            missing.append(f"{root}/{relative}")
    return missing


def unnamed_folders(text: str, repo: Path) -> list[str]:
    return [folder for folder in source_folders(repo) if f"`{folder}`" not in text]


# A path of a C++ source folder or of the viewer's package as the page writes it.
CITED = re.compile(r"(?<![\w./-])(?:src/)?((?:bindings|convert|dataset|dsp|model|runtime|scan|storage)/[\w.]+"
                   r"\.(?:hpp|cpp|txt))|(?<![\w./-])(?:python/orvane/)?(view/[\w./]+\.(?:py|js|html|css))")


def stale_names(text: str, repo: Path) -> list[str]:
    stale = []
    for match in CITED.finditer(text):
        cpp, python = match.groups()
        path = repo / "src" / cpp if cpp else repo / "python/orvane" / python
        if not path.is_file():
            stale.append(match.group(0))
    return sorted(set(stale))


def test_every_source_file_and_folder_is_named() -> None:
    text = (REPO / "docs/ARCHITECTURE.md").read_text(encoding="utf-8")
    assert unnamed_files(text, REPO) == []
    assert unnamed_folders(text, REPO) == []
    assert stale_names(text, REPO) == []


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """A small source tree: a header with its .cpp, a lone .cpp, a Python package with a sub-package."""
    for relative in ("src/scan/gate_images.hpp", "src/scan/gate_images.cpp", "src/scan/scan_rows.cpp",
                     "src/dsp/features.hpp", "python/orvane/cli.py", "python/orvane/view/state.py"):
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_text("")
    return tmp_path


FULL = ("`src/scan` `src/dsp` `python/orvane/view`: `scan/gate_images.hpp`, `scan/scan_rows.cpp`, "
        "`dsp/features.hpp`, `cli.py`, `python/orvane/view/state.py`")


@pytest.mark.parametrize(("text", "files", "folders", "stale"), [
    (FULL, [], [], []),
    # the .cpp alone names its header too
    (FULL.replace("gate_images.hpp", "gate_images.cpp"), [], [], []),
    # a longer name holding the file's name does not name it
    (FULL.replace("`dsp/features.hpp`", "`dataset/dataset_features.hpp`"), ["src/dsp/features.hpp"], [],
     ["dataset/dataset_features.hpp"]),
    (FULL.replace("`scan/scan_rows.cpp`", "`scan_rows.cpp`"), ["src/scan/scan_rows.cpp"], [], []),
    (FULL.replace("`cli.py`", "`old_cli.py`"), ["python/orvane/cli.py"], [], []),
    (FULL.replace("`src/dsp` ", ""), [], ["src/dsp"], []),
    (FULL + " `storage/file_kind.hpp` `view/gone.py`", [], [], ["storage/file_kind.hpp", "view/gone.py"]),
])
def test_the_check_finds_what_is_missing_or_gone(tree: Path, text: str, files: list[str], folders: list[str],
                                                 stale: list[str]) -> None:
    assert unnamed_files(text, tree) == files
    assert unnamed_folders(text, tree) == folders
    assert stale_names(text, tree) == stale
