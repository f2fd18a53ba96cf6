"""The ``orvane`` command line.

::

    orvane info FILE...                 what a .h5sam or .h5samd file holds (--json for machines)
    orvane convert INPUT... -o OUT.h5samd
                                        pool .h5sam files (or folders of them) into one dataset
    orvane cscan FILE -o OUT.png        write a C-scan image (--mode absmax|power, --gate START END)
    orvane features DATASET.h5samd      compute the dataset's features and store them as Z
    orvane view PATH...                 look at scans and datasets in a browser and label them

Exit status: 0 on success, 2 on bad usage, 1 on a failure, which is reported
as one line on standard error naming the file and the reason.
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

from _orvane import SAMDataset, SAMScan, __version__, io

# What a failing file or library call raises; anything else is a fault of
# this program and keeps its traceback.
EXPECTED_ERRORS = (OSError, ValueError, RuntimeError, MemoryError, OverflowError, IndexError, KeyError)


class Failure(Exception):
    """An expected failure: reported as one line, exit status 1."""


def fail(path: str | os.PathLike[str], reason: object) -> NoReturn:
    if isinstance(reason, BaseException):
        text = str(reason).strip().splitlines()
        reason = text[0] if text else type(reason).__name__
    raise Failure(f"{os.fspath(path)}: {reason}")


def require_file(path: str) -> None:
    if not os.path.exists(path):
        fail(path, "no such file")
    if os.path.isdir(path):
        fail(path, "is a folder, not a file")


# ---- info ------------------------------------------------------------------------------------------------------


def storage_of(path: str, dataset: str) -> dict[str, Any]:
    layout = io.storage_layout(path).get(dataset, {})
    chunks = layout.get("chunks")
    level = layout.get("compression_opts")
    return {
        "dataset": dataset,
        "chunks": list(chunks) if isinstance(chunks, tuple) else None,
        "compression": f"gzip {level}" if layout.get("compression") == "gzip" else None,
        "stored_bytes": layout.get("stored_bytes"),
    }


def scan_info(path: str) -> dict[str, Any]:
    with SAMScan(path, mmap=True) as scan:
        header = scan.header
        return {
            "file": path,
            "format": "h5sam",
            "grid": [header.nlines, header.scanspline],
            "signals": len(scan),
            "scanlen": header.scanlen,
            "samplerate_mhz": header.samplerate,
            "tzero_ns": header.tzero,
            "resolution_um": header.resolution,
            "mode": header.mode,
            "labels": scan.samlabels.class_distribution(),
            "storage": storage_of(path, "data"),
            "size_bytes": os.path.getsize(path),
        }


def dataset_info(path: str) -> dict[str, Any]:
    dataset = SAMDataset.load(path, mmap=True)  # X stays on disk
    supervised = dataset.labels is not None
    return {
        "file": path,
        "format": "h5samd",
        "rows": dataset.num_samples,
        "maxlen": dataset.maxlen,
        "cubes": len(dataset.cube_shapes),
        "cube_shapes": [list(shape) for shape in dataset.cube_shapes],
        "supervised": supervised,
        "classes": dataset.class_distribution() if supervised else None,
        "features": dataset.num_features,
        "storage": storage_of(path, "X"),
        "size_bytes": os.path.getsize(path),
    }


def describe(path: str) -> dict[str, Any]:
    require_file(path)
    kind = io.file_kind(path)
    try:
        if kind == "h5sam":
            return scan_info(path)
        if kind == "h5samd":
            return dataset_info(path)
    except EXPECTED_ERRORS as error:
        fail(path, error)
    fail(path, "not a .h5sam or .h5samd file")


def counts_text(counts: dict[str, int] | None) -> str:
    if not counts:
        return "none"
    return ", ".join(f"{name} {count}" for name, count in counts.items())


def storage_text(storage: dict[str, Any]) -> str:
    chunks = " x ".join(map(str, storage["chunks"])) if storage["chunks"] else "contiguous"
    parts = [f"{storage['dataset']}: chunks {chunks}" if storage["chunks"] else f"{storage['dataset']}: {chunks}"]
    if storage["compression"]:
        parts.append(storage["compression"])
    parts.append(f"{storage['stored_bytes']} bytes stored")
    return ", ".join(parts)


def info_text(info: dict[str, Any]) -> str:
    if info["format"] == "h5sam":
        rows = [
            ("grid", f"{info['grid'][0]} x {info['grid'][1]} ({info['signals']} A-scans)"),
            ("scan length", f"{info['scanlen']} samples"),
            ("sampling rate", f"{info['samplerate_mhz']:g} MHz"),
            ("time origin", f"{info['tzero_ns']} ns"),
            ("resolution", f"{info['resolution_um']:g} um/pixel"),
            ("labels", counts_text(info["labels"])),
        ]
    else:
        shapes = ", ".join(f"{lines} x {cols}" for lines, cols in info["cube_shapes"])
        rows = [
            ("rows", str(info["rows"])),
            ("maxlen", f"{info['maxlen']} samples"),
            ("cubes", f"{info['cubes']} ({shapes})" if shapes else str(info["cubes"])),
            ("classes", counts_text(info["classes"]) if info["supervised"] else "unsupervised"),
            ("features", str(info["features"]) if info["features"] is not None else "none"),
        ]
    rows += [("storage", storage_text(info["storage"])), ("size", f"{info['size_bytes']} bytes")]
    lines = [f"{info['file']} (.{info['format']})"]
    lines += [f"  {name:<14}{value}" for name, value in rows]
    return "\n".join(lines)


def run_info(args: argparse.Namespace) -> int:
    results: list[dict[str, Any]] = []
    failures: list[str] = []
    for path in args.files:
        try:
            results.append(describe(path))
        except Failure as failure:
            failures.append(str(failure))
    if args.json:
        print(json.dumps(results, indent=2))
    else:
        print("\n\n".join(info_text(info) for info in results))
    for message in failures:
        report(args, message)
    return 1 if failures else 0


# ---- convert ---------------------------------------------------------------------------------------------------


def expand_inputs(inputs: Sequence[str]) -> list[str]:
    """Files as given; folders replaced by the .h5sam files inside them (sorted)."""
    paths: list[str] = []
    for item in inputs:
        if os.path.isdir(item):
            found = sorted(str(p) for p in Path(item).rglob("*") if io.file_kind(p) == "h5sam" and p.is_file())
            if not found:
                fail(item, "no .h5sam file in this folder")
            paths.extend(found)
        elif os.path.exists(item):
            paths.append(item)
        else:
            fail(item, "no such file or folder")
    return paths


def terminal_size() -> tuple[int, int]:
    """(columns, lines) of the terminal on standard error; 80 x 24 where it
    reports no size (progress bars would otherwise print nothing)."""
    try:
        size = os.get_terminal_size(sys.stderr.fileno())
    except (OSError, ValueError):
        return 80, 24
    return size.columns or 80, size.lines or 24


class ProgressBars:
    """One bar per pass of the conversion, advancing by one input at a time."""

    PASSES = ("reading headers", "writing signals")

    def __init__(self) -> None:
        self.bar: Any = None
        self.passes = 0
        try:
            self.tqdm: Any = importlib.import_module("tqdm").tqdm
        except ImportError:
            self.tqdm = None

    def __call__(self, done: int, total: int) -> None:
        if done == 1 or self.bar is None:
            self.close()
            label = self.PASSES[min(self.passes, len(self.PASSES) - 1)]
            self.passes += 1
            if self.tqdm is not None:
                columns, lines = terminal_size()
                self.bar = self.tqdm(total=total, desc=label, unit="file", file=sys.stderr, leave=True,
                                     ncols=columns, nrows=lines)
            else:
                self.bar = label
        if self.tqdm is not None:
            self.bar.update(1)
        else:
            sys.stderr.write(f"\r{self.bar}: {done}/{total}" + ("\n" if done == total else ""))
            sys.stderr.flush()

    def close(self) -> None:
        if self.tqdm is not None and self.bar is not None:
            self.bar.close()
        self.bar = None


def run_convert(args: argparse.Namespace) -> int:
    inputs = expand_inputs(args.inputs)
    show_progress = not args.quiet and sys.stderr.isatty()
    progress = ProgressBars() if show_progress else None
    try:
        io.convert_h5sam_to_h5samd(inputs, args.output, pad_value=args.pad_value, unsupervised=args.unsupervised,
                                   progress=progress)
    except EXPECTED_ERRORS as error:
        fail(args.output, error)
    finally:
        if progress is not None:
            progress.close()
    if not args.quiet:
        shape = io.storage_layout(args.output)["X"]["shape"]
        assert isinstance(shape, tuple)
        print(f"{args.output}: {shape[0]} rows x {shape[1]} samples from {len(inputs)} file"
              f"{'' if len(inputs) == 1 else 's'}")
    return 0


# ---- cscan -----------------------------------------------------------------------------------------------------


def cscan_image(path: str, mode: str, gate: tuple[int, int] | None) -> np.ndarray:
    require_file(path)
    try:
        with SAMScan(path, mmap=True) as scan:
            if gate is None:
                return np.asarray(scan.image(mode))
            start, end = gate
            if end > scan.scanlen:
                fail(path, f"gate {start}..{end} ends past the scan length of {scan.scanlen} samples")
            header = scan.header.copy()
            header.scanlen = end - start
            gated = SAMScan.from_data(np.ascontiguousarray(scan.data[:, start:end]), header)
            return np.asarray(gated.image(mode))
    except EXPECTED_ERRORS as error:
        fail(path, error)


def write_png(image: np.ndarray, output: str) -> None:
    """Writes through a temporary file beside the target, so a failed write
    leaves an existing file as it was."""
    try:
        from matplotlib import image as mpimage
    except ImportError:
        fail(output, "writing images needs the optional package matplotlib: pip install matplotlib")
    folder = os.path.dirname(os.path.abspath(output))
    try:
        handle, temp = tempfile.mkstemp(prefix=".orvane-", suffix=".png", dir=folder)
    except OSError as error:
        fail(output, error)
    try:
        with os.fdopen(handle, "wb") as stream:
            mpimage.imsave(stream, image, cmap="gray", format="png")
        os.replace(temp, output)
    except EXPECTED_ERRORS as error:
        os.unlink(temp)
        fail(output, error)
    except BaseException:
        os.unlink(temp)
        raise


def run_cscan(args: argparse.Namespace) -> int:
    gate = (args.gate[0], args.gate[1]) if args.gate else None
    image = cscan_image(args.file, args.mode, gate)
    write_png(image, args.output)
    return 0


# ---- features --------------------------------------------------------------------------------------------------


def run_features(args: argparse.Namespace) -> int:
    path = args.dataset
    require_file(path)
    try:
        dataset = SAMDataset.load(path, mmap=True)  # rows are read batch by batch, X is never loaded
        dataset.transform()
        dataset.save_features(path)
    except EXPECTED_ERRORS as error:
        fail(path, error)
    if not args.quiet:
        print(f"{path}: {dataset.num_features} features for {dataset.num_samples} rows stored as Z")
    return 0


# ---- view ------------------------------------------------------------------------------------------------------


def run_view(args: argparse.Namespace) -> int:
    for path in args.paths:
        require_file(path)
    from orvane.view import serve_forever

    try:
        serve_forever(args.paths, args.port, args.host, not args.no_browser, args.memory)
    except ImportError as error:
        raise Failure(str(error)) from None
    except EXPECTED_ERRORS as error:
        raise Failure(str(error)) from None
    return 0


# ---- the parser ------------------------------------------------------------------------------------------------


def report(args: argparse.Namespace, message: str) -> None:
    print(f"orvane {args.command}: {message}", file=sys.stderr)


def sample_index(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"sample index must not be negative: {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvane", description="Inspect, convert and picture scanning acoustic microscopy files.")
    parser.add_argument("--version", action="version", version=f"orvane {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    info = commands.add_parser("info", help="describe .h5sam and .h5samd files",
                               description="Describe .h5sam acquisitions and .h5samd datasets without loading "
                                           "their signals.")
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument("--json", action="store_true", help="print a JSON list, one object per file")
    info.set_defaults(run=run_info)

    convert = commands.add_parser("convert", help="pool .h5sam files into one .h5samd dataset",
                                  description="Pool .h5sam files into one .h5samd dataset, one input's signals in "
                                              "memory at a time. Folders are searched for .h5sam files.")
    convert.add_argument("inputs", nargs="+", metavar="INPUT", help=".h5sam file or folder")
    convert.add_argument("-o", "--output", required=True, metavar="OUT.h5samd")
    convert.add_argument("--pad-value", type=float, default=0.0, metavar="V",
                         help="value that pads shorter scans (default 0)")
    supervision = convert.add_mutually_exclusive_group()
    supervision.add_argument("--unsupervised", dest="unsupervised", action="store_const", const=True,
                             help="drop the labels")
    supervision.add_argument("--supervised", dest="unsupervised", action="store_const", const=False,
                             help="require labels on every input")
    convert.add_argument("-q", "--quiet", action="store_true", help="no progress bars and no summary")
    convert.set_defaults(run=run_convert, unsupervised=None)

    cscan = commands.add_parser("cscan", help="write a C-scan image as PNG",
                                description="Write the C-scan of a .h5sam file as a PNG image, one pixel per "
                                            "A-scan.")
    cscan.add_argument("file", metavar="FILE")
    cscan.add_argument("-o", "--output", required=True, metavar="OUT.png")
    cscan.add_argument("--mode", choices=("absmax", "power"), default="absmax",
                       help="largest absolute sample (default) or signal energy")
    cscan.add_argument("--gate", nargs=2, type=sample_index, metavar=("START", "END"),
                       help="use samples START to END only (sample indices, END exclusive)")
    cscan.set_defaults(run=run_cscan)

    features = commands.add_parser("features", help="compute a dataset's features and store them as Z",
                                   description="Compute the per-row features of a .h5samd dataset and store them "
                                               "in the file as Z.")
    features.add_argument("dataset", metavar="DATASET.h5samd")
    features.add_argument("-q", "--quiet", action="store_true", help="no summary line")
    features.set_defaults(run=run_features)

    view = commands.add_parser("view", help="look at scans and datasets in a browser and label them",
                               description="Serve a page showing C-scans and A-scans of the named files, with "
                                           "tools to label regions and save the labels into the files. Only "
                                           "these files are ever opened or written. Ctrl-C stops the server.")
    view.add_argument("paths", nargs="+", metavar="PATH", help=".h5sam file or .h5samd dataset (one entry per cube)")
    view.add_argument("--port", type=int, default=None, metavar="N", help="port to listen on (default: a free one)")
    view.add_argument("--host", default="127.0.0.1", metavar="H",
                      help="address to listen on (default 127.0.0.1; another one is reachable from other machines)")
    view.add_argument("--no-browser", action="store_true", help="do not open the page in a browser")
    view.add_argument("--memory", choices=("auto", "load", "stream"), default="auto",
                      help="hold signals in memory when they fit in half of the available memory (auto), "
                           "always (load) or never, streaming them from the file (stream)")
    view.set_defaults(run=run_view)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "cscan" and args.gate and args.gate[0] >= args.gate[1]:
        parser.error(f"--gate: START must be below END (got {args.gate[0]} {args.gate[1]})")
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except Failure as failure:
        report(args, str(failure))
        return 1
    except KeyboardInterrupt:
        report(args, "interrupted")
        return 130
    except BrokenPipeError:  # the reader of standard output went away (``orvane info ... | head``)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
