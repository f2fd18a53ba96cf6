"""The ``orvane`` command line.

::

    orvane info FILE...                 what a .h5sam or .h5samd file holds (--json for machines)
    orvane convert INPUT... -o OUT.h5samd
                                        pool .h5sam files (or folders of them) into one dataset
    orvane convert --append OUT.h5samd INPUT...
                                        add them to an existing dataset (duplicates skipped)
    orvane cscan FILE -o OUT.png        write a C-scan image (--mode, --gate T0 T1 in ns, --surface)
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
import warnings
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

from _orvane import SAMDataset, SAMScan, __version__, io
from orvane import instruments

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


def scan_fields(path: str, kind: str, scan: SAMScan, storage: dict[str, Any] | None) -> dict[str, Any]:
    """What info says of one acquisition, whatever file it came from."""
    header = scan.header
    return {
        "file": path,
        "format": kind,
        "grid": [header.nlines, header.scanspline],
        "signals": len(scan),
        "scanlen": header.scanlen,
        "samplerate_mhz": header.samplerate,
        "tzero_ns": header.tzero,
        "resolution_um": header.resolution,
        "mode": header.mode,
        "labels": scan.samlabels.class_distribution(),
        "storage": storage,
        "size_bytes": os.path.getsize(path),
    }


def scan_info(path: str) -> dict[str, Any]:
    with SAMScan(path, mmap=True) as scan:
        return scan_fields(path, "h5sam", scan, storage_of(path, "data"))


def read_instrument(path: str) -> SAMScan | list[SAMScan]:
    """An instrument's file (NDE, or raw with a sidecar) as its scans, kept on disk."""
    return instruments.read_nde(path) if instruments.source_kind(path) == "nde" else instruments.read_raw(path)


def instrument_scan(path: str) -> SAMScan:
    """The one A-scan dataset of an instrument's file."""
    opened = read_instrument(path)
    if isinstance(opened, list):
        fail(path, f"holds {len(opened)} A-scan datasets; read one with orvane.io.read_nde(path, dataset=...)")
    return opened


def instrument_info(path: str, kind: str) -> dict[str, Any]:
    opened = read_instrument(path)
    listed = opened if isinstance(opened, list) else [opened]
    return {**scan_fields(path, kind, listed[0], None), "datasets": len(listed)}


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
    unknown = "not a .h5sam or .h5samd file, nor an NDE file or a raw file with a sidecar"
    try:
        kind = instruments.source_kind(path)
    except ValueError:
        fail(path, unknown)
    try:
        if kind in ("nde", "raw"):
            return instrument_info(path, kind)
    except EXPECTED_ERRORS as error:
        fail(path, error)
    fail(path, unknown)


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
    if info["format"] in ("h5sam", "nde", "raw"):
        rows = [
            ("grid", f"{info['grid'][0]} x {info['grid'][1]} ({info['signals']} A-scans)"),
            ("scan length", f"{info['scanlen']} samples"),
            ("sampling rate", f"{info['samplerate_mhz']:g} MHz"),
            ("time origin", f"{info['tzero_ns']} ns"),
            ("resolution", f"{info['resolution_um']:g} um/pixel"),
            ("labels", counts_text(info["labels"])),
        ]
        if info.get("datasets", 1) > 1:
            rows.append(("datasets", f"{info['datasets']} A-scan datasets (the first is described)"))
    else:
        shapes = ", ".join(f"{lines} x {cols}" for lines, cols in info["cube_shapes"])
        rows = [
            ("rows", str(info["rows"])),
            ("maxlen", f"{info['maxlen']} samples"),
            ("cubes", f"{info['cubes']} ({shapes})" if shapes else str(info["cubes"])),
            ("classes", counts_text(info["classes"]) if info["supervised"] else "unsupervised"),
            ("features", str(info["features"]) if info["features"] is not None else "none"),
        ]
    if info["storage"] is not None:
        rows.append(("storage", storage_text(info["storage"])))
    rows.append(("size", f"{info['size_bytes']} bytes"))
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
    elif results:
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


def pool_inputs(args: argparse.Namespace, inputs: list[str], output: str, progress: ProgressBars | None,
                sources: list[str] | None = None) -> int:
    """Converts the inputs into ``output``, or adds them to the dataset ``args.append`` (recorded under
    ``sources`` when given, one per input); returns the inputs added. The library's warnings (duplicates
    skipped, labels dropped, time axes that differ) are reported on standard error."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        try:
            if args.append:
                added = SAMDataset.load(args.append, mmap=True).append(
                    inputs, duplicates=args.duplicates or "skip", unsupervised=args.unsupervised,
                    progress=progress, strict=args.strict, sources=sources)
            else:
                io.convert_h5sam_to_h5samd(inputs, output, pad_value=args.pad_value or 0.0,
                                           unsupervised=args.unsupervised, progress=progress, strict=args.strict)
                added = len(inputs)
        finally:
            if progress is not None:
                progress.close()
            for warning in caught:
                print(f"orvane convert: {warning.message}", file=sys.stderr)
    return added


def check_inputs(inputs: list[str], args: argparse.Namespace) -> None:
    """Refuses what is not a .h5sam file under its own name, and warns about an
    input given more than once (it would be pooled once per mention)."""
    seen: dict[str, str] = {}
    for path in inputs:
        if io.file_kind(path) != "h5sam" and not is_instrument_file(path):
            fail(path, "not a .h5sam file, an NDE file or a raw file with a sidecar")
        real = os.path.realpath(path)
        if real in seen:
            report(args, f"warning: {path} is the same file as {seen[real]}; its A-scans are pooled twice")
        else:
            seen[real] = path


def is_instrument_file(path: str) -> bool:
    """An NDE file or a raw file with a sidecar, told from its content (whatever its name)."""
    if io.file_kind(path) or not os.path.isfile(path):
        return False
    try:
        return instruments.source_kind(path) in ("nde", "raw")
    except EXPECTED_ERRORS:
        return False


def stage_instruments(inputs: list[str], folder: str) -> tuple[list[str], dict[str, str]]:
    """The inputs with every instrument's file replaced by .h5sam files of its A-scan datasets in
    `folder`, and the source each staged file stands for."""
    staged: list[str] = []
    sources: dict[str, str] = {}
    for path in inputs:
        if io.file_kind(path) == "h5sam":
            staged.append(path)
            continue
        try:
            kind = instruments.source_kind(path)
            opened = instruments.read_nde(path, mmap=False) if kind == "nde" else instruments.read_raw(path, mmap=False)
            scans = opened if isinstance(opened, list) else [opened]
            for scan in scans:
                target = os.path.join(folder, f"{len(staged)}.h5sam")
                scan.to_h5sam(target)
                staged.append(target)
                dataset = scan.header.extra.get("nde_dataset")
                sources[target] = os.path.abspath(path) + (f"#{dataset}" if len(scans) > 1 else "")
        except EXPECTED_ERRORS as error:
            fail(path, error)
    return staged, sources


def convert_with_instruments(inputs: list[str], output: str, args: argparse.Namespace) -> int:
    """The conversion in its planned steps over staged .h5sam copies of the instruments' files; each
    cube's provenance names its real source (the digest is of the signals read from it)."""
    folder = os.path.dirname(os.path.abspath(output))
    with tempfile.TemporaryDirectory(prefix=".orvane-staged-", dir=folder) as staging:
        staged, sources = stage_instruments(inputs, staging)
        io.check_conversion_paths(staged, output)
        summaries = [io.summarize_h5sam(path) for path in staged]
        plan = io.plan_conversion(staged, output, summaries, args.unsupervised)
        pad = float(np.float32(args.pad_value or 0.0))
        plan.pad_value = pad
        plan.provenance = [None if p is None else (sources.get(staged[i], p[0]), p[1], p[2], p[3], p[4], p[5])
                           for i, p in enumerate(plan.provenance)]
        count = plan.chunk_count
        runs = (io.pack_conversion_chunks(plan, pad, first, min(8, count - first)) for first in range(0, count, 8))
        io.write_planned_h5samd(output, plan, runs)
    return len(staged)


def append_with_instruments(inputs: list[str], args: argparse.Namespace, progress: ProgressBars | None) -> int:
    """Adds the inputs to the dataset ``args.append`` through staged .h5sam copies of the instruments'
    files; each added cube's provenance names its real source (the digest is of the signals read from
    it, so appending the same file again is found as a duplicate)."""
    folder = os.path.dirname(os.path.abspath(args.append))
    with tempfile.TemporaryDirectory(prefix=".orvane-staged-", dir=folder) as staging:
        staged, sources = stage_instruments(inputs, staging)
        names = [sources.get(path, path) for path in staged]
        return pool_inputs(args, staged, args.append, progress, names)


def run_convert(args: argparse.Namespace) -> int:
    inputs = expand_inputs(args.inputs)
    output = args.append or args.output
    check_inputs(inputs, args)
    if args.append and any(io.file_kind(path) != "h5sam" for path in inputs):
        show_progress = not args.quiet and sys.stderr.isatty()
        try:
            added = append_with_instruments(inputs, args, ProgressBars() if show_progress else None)
        except EXPECTED_ERRORS as error:
            fail(output, error)
        if not args.quiet:
            shape = io.storage_layout(output)["X"]["shape"]
            assert isinstance(shape, tuple)
            print(f"{output}: {shape[0]} rows x {shape[1]} samples; {added} acquisitions of {len(inputs)} files added")
        return 0
    if any(io.file_kind(path) != "h5sam" for path in inputs):
        try:
            added = convert_with_instruments(inputs, output, args)
        except EXPECTED_ERRORS as error:
            fail(output, error)
        if not args.quiet:
            shape = io.storage_layout(output)["X"]["shape"]
            assert isinstance(shape, tuple)
            print(f"{output}: {shape[0]} rows x {shape[1]} samples from {added} acquisitions of {len(inputs)} files")
        return 0
    show_progress = not args.quiet and sys.stderr.isatty()
    progress = ProgressBars() if show_progress else None
    try:
        added = pool_inputs(args, inputs, output, progress)
    except EXPECTED_ERRORS as error:
        fail(output, error)
    if not args.quiet:
        shape = io.storage_layout(output)["X"]["shape"]
        assert isinstance(shape, tuple)
        files = f"{added} file{'' if added == 1 else 's'}"
        print(f"{output}: {shape[0]} rows x {shape[1]} samples" +
              (f"; {files} of {len(inputs)} added" if args.append else f" from {files}"))
    return 0


# ---- cscan ----------------------------------------------------------------------------------------------------

# Image modes: (the mode drawn with a gate, colour-bar label). absmax and power become their echo
# counterparts inside a gate; max has none.
CSCAN_MODES = {
    "absmax": ("peak", "largest |sample|"),
    "max": (None, "largest sample"),
    "power": ("energy", "energy (sum of squared samples)"),
    "peak": ("peak", "largest |sample|"),
    "polarity": ("polarity", "sign of the largest |sample|"),
    "tof": ("tof", "time of the largest |sample| (ns)"),
    "energy": ("energy", "energy (sum of squared samples)"),
    "centroid": ("centroid", "spectral centroid (MHz)"),
}
# Formats the picture can be written in, by extension.
IMAGE_FORMATS = {".png": "png", ".pdf": "pdf", ".svg": "svg", ".jpg": "jpeg", ".jpeg": "jpeg", ".tif": "tiff",
                 ".tiff": "tiff", ".webp": "webp", ".eps": "eps"}


def image_format(output: str) -> str:
    suffix = Path(output).suffix.lower()
    if suffix not in IMAGE_FORMATS:
        fail(output, f"unsupported image format {suffix or '(no extension)'!r}; use one of "
                     + ", ".join(IMAGE_FORMATS))
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        fail(output, f"the folder {folder} does not exist")
    return IMAGE_FORMATS[suffix]


def cscan_image(path: str, args: argparse.Namespace) -> tuple[np.ndarray, SAMScan]:
    """The picture's values and the scan (header and grid) they belong to."""
    require_file(path)
    gated_mode, _ = CSCAN_MODES[args.mode]
    try:
        scan = SAMScan(path, mmap=True) if io.file_kind(path) else instrument_scan(path)
        if args.surface is not None:
            threshold, length = args.surface
            if length > scan.scanlen:
                fail(path, f"--surface: the window of {length} samples is longer than the scan "
                           f"({scan.scanlen} samples)")
            surfaced = scan.zgate(threshold, length, pre=args.pre)
            assert surfaced is not None
            scan = surfaced
        if args.gate is None:
            return np.asarray(scan.image(args.mode), dtype=np.float64), scan
        if gated_mode is None:
            fail(path, f"--mode {args.mode} takes no --gate (use absmax, power or an echo mode)")
        return np.asarray(scan.image(gated_mode, tuple(args.gate)), dtype=np.float64), scan
    except EXPECTED_ERRORS as error:
        fail(path, error)


def render(values: np.ndarray, scan: SAMScan, args: argparse.Namespace, fmt: str) -> bytes:
    """The picture as the bytes of an image file: a figure with axes in um and
    a colour bar, or (``--raw``) one grey pixel per A-scan."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib import pyplot
        from matplotlib.figure import Figure
    except ImportError:
        fail(args.output, "writing images needs the optional package matplotlib: pip install matplotlib")
    import io as bytes_io

    stream = bytes_io.BytesIO()
    if args.raw:
        pyplot.imsave(stream, values, cmap="gray", format=fmt)
        return stream.getvalue()
    header = scan.header
    height, width = values.shape
    extent = (0.0, width * header.resolution, height * header.resolution, 0.0)  # um; line 0 at the top
    figure = Figure(figsize=(6.4, 6.4 * max(0.3, min(3.0, height / max(width, 1)))), layout="constrained")
    axes = figure.add_subplot()
    shown = axes.imshow(np.ma.masked_invalid(values), cmap="gray", extent=extent, interpolation="nearest")
    axes.set_xlabel("column position (um)")
    axes.set_ylabel("line position (um)")
    axes.set_title(f"{os.path.basename(args.file)}: {args.mode}" + gate_text(args))
    figure.colorbar(shown, ax=axes, label=CSCAN_MODES[args.mode][1])
    figure.savefig(stream, format=fmt)
    return stream.getvalue()


def gate_text(args: argparse.Namespace) -> str:
    parts = []
    if args.surface is not None:
        parts.append(f"surface gate {args.surface[1]} samples, {args.pre} before")
    if args.gate is not None:
        parts.append(f"{args.gate[0]:g}-{args.gate[1]:g} ns")
    return f" ({', '.join(parts)})" if parts else ""


def write_image(contents: bytes, output: str) -> None:
    """Replaces the file the way the library's writers do: through a temporary
    file renamed over the target (an existing file stays as it was on failure),
    following symbolic links and refusing FIFOs and other special files."""
    try:
        io._write_file_atomically(output, contents)
    except EXPECTED_ERRORS as error:
        text = str(error)
        prefix = f"write_file({output}): "
        fail(output, text[len(prefix):] if text.startswith(prefix) else error)


def run_cscan(args: argparse.Namespace) -> int:
    fmt = image_format(args.output)
    values, scan = cscan_image(args.file, args)
    write_image(render(values, scan, args, fmt), args.output)
    return 0


# ---- features --------------------------------------------------------------------------------------------------


def run_features(args: argparse.Namespace) -> int:
    path = args.dataset
    require_file(path)
    try:
        dataset = SAMDataset.load(path, mmap=True)  # rows are read batch by batch, X is never loaded
        dataset.transform(fs=args.fs, critical_freq=args.critical_freq, nperseg=args.nperseg)
        dataset.save_features(path)
    except EXPECTED_ERRORS as error:
        fail(path, error)
    if not args.quiet:
        unit = f"fs {args.fs:g} MHz" if args.fs is not None else "frequencies in cycles per sample"
        print(f"{path}: {dataset.num_features} features for {dataset.num_samples} rows stored as Z ({unit})")
    return 0


# ---- view ------------------------------------------------------------------------------------------------------


def run_view(args: argparse.Namespace) -> int:
    for path in args.paths:
        require_file(path)
    from orvane.view import serve_forever

    try:
        serve_forever(args.paths, args.port, args.host, not args.no_browser, args.memory, grace=args.grace)
    except ImportError as error:
        raise Failure(str(error)) from None
    except EXPECTED_ERRORS as error:
        raise Failure(str(error)) from None
    return 0


def check_cscan_arguments(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """Usage errors of cscan, reported with cscan's own usage line (exit 2)."""
    if args.gate is not None:
        t0, t1 = args.gate
        if not (np.isfinite(t0) and np.isfinite(t1)):
            parser.error(f"--gate: T0 and T1 must be finite times in ns (got {t0:g} {t1:g})")
        if t0 >= t1:
            parser.error(f"--gate: T0 must be below T1 (got {t0:g} {t1:g})")
    if args.surface is not None:
        threshold, length = args.surface
        if not 0.0 <= threshold <= 1.0:
            parser.error(f"--surface: THRESHOLD must be between 0 and 1 (got {threshold:g})")
        if length != int(length) or length < 1:
            parser.error(f"--surface: LENGTH must be a whole number of samples, at least 1 (got {length:g})")
        args.surface = (threshold, int(length))
    elif args.pre:
        parser.error("--pre applies only with --surface")


# ---- the parser ------------------------------------------------------------------------------------------------


def report(args: argparse.Namespace, message: str) -> None:
    print(f"orvane {args.command}: {message}", file=sys.stderr)


def sample_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number of samples: {text}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"a number of samples must not be negative: {text}")
    return value


def surface_window(text: str) -> float:
    """THRESHOLD (0..1) or LENGTH (samples, at least 1) of --surface; told apart by position in main()."""
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text}") from None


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
    convert.add_argument("inputs", nargs="+", metavar="INPUT",
                         help=".h5sam file or folder, NDE file, or raw file with a sidecar")
    target = convert.add_mutually_exclusive_group(required=True)
    target.add_argument("-o", "--output", metavar="OUT.h5samd", help="write a new dataset")
    target.add_argument("--append", metavar="OUT.h5samd",
                        help="add the inputs (instruments' files too) to this existing dataset (all or nothing)")
    convert.add_argument("--duplicates", choices=("skip", "error", "keep"),
                         help="with --append: an input already in the dataset (same content digest) is skipped "
                              "with a warning (default), refused, or added again")
    convert.add_argument("--pad-value", type=float, metavar="V",
                         help="value that pads shorter scans (default 0; an appended dataset keeps its own)")
    supervision = convert.add_mutually_exclusive_group()
    supervision.add_argument("--unsupervised", dest="unsupervised", action="store_const", const=True,
                             help="drop the labels")
    supervision.add_argument("--supervised", dest="unsupervised", action="store_const", const=False,
                             help="require labels on every input (appending to a labeled dataset requires them "
                                  "unless --unsupervised is given)")
    convert.add_argument("--strict", action="store_true",
                         help="refuse inputs whose sampling rate differs from the others' (by "
                              "default they are pooled with a warning)")
    convert.add_argument("-q", "--quiet", action="store_true", help="no progress bars and no summary")
    convert.set_defaults(run=run_convert, unsupervised=None)

    cscan = commands.add_parser("cscan", help="write a C-scan image",
                                description="Write the C-scan of a .h5sam file as an image (format from the "
                                            "extension: " + ", ".join(IMAGE_FORMATS) + "), with axes in um and "
                                            "a colour bar; line 0 at the top, as SAMScan.image lays it out.")
    cscan.add_argument("file", metavar="FILE")
    cscan.add_argument("-o", "--output", required=True, metavar="OUT.png")
    cscan.add_argument("--mode", choices=tuple(CSCAN_MODES), default="absmax",
                       help="absmax (default): largest |sample|; max: largest sample; power: energy; the echo "
                            "modes peak, polarity, tof (ns of the largest |sample|), energy, centroid (MHz)")
    cscan.add_argument("--gate", nargs=2, type=float, metavar=("T0", "T1"),
                       help="use the samples whose times lie in [T0, T1] ns (on each A-scan's own axis)")
    cscan.add_argument("--surface", nargs=2, type=surface_window, metavar=("THRESHOLD", "LENGTH"),
                       help="first gate each A-scan at its surface echo: LENGTH samples from the first one "
                            "reaching THRESHOLD x 127 (0..1), so --gate times follow the surface")
    cscan.add_argument("--pre", type=sample_count, default=0, metavar="N",
                       help="with --surface: samples kept before the surface echo (default 0)")
    cscan.add_argument("--raw", action="store_true", help="one grey pixel per A-scan, no axes")
    cscan.set_defaults(run=run_cscan, parser=cscan)

    features = commands.add_parser("features", help="compute a dataset's features and store them as Z",
                                   description="Compute the per-row features of a .h5samd dataset and store them "
                                               "in the file as Z.")
    features.add_argument("dataset", metavar="DATASET.h5samd")
    features.add_argument("--fs", type=float, metavar="MHZ",
                          help="sampling rate of the rows in MHz: frequencies (centroid, --critical-freq) in MHz; "
                               "without it, in cycles per sample (a dataset stores no rate)")
    features.add_argument("--critical-freq", type=float, metavar="F",
                          help="energy_ratio's split frequency, in the unit of --fs (default fs / 4)")
    features.add_argument("--nperseg", type=sample_count, metavar="N",
                          help="Welch segment length in samples (default min(256, maxlen))")
    features.add_argument("-q", "--quiet", action="store_true", help="no summary line")
    features.set_defaults(run=run_features)

    view = commands.add_parser("view", help="look at scans and datasets in a browser and label them",
                               description="Serve a page showing C-scans and A-scans of the named files, with "
                                           "tools to label regions and save the labels into the files. Only "
                                           "these files are ever opened or written. Ctrl-C stops the server; with "
                                           "unsaved edits it names their files and waits for a second Ctrl-C "
                                           "(or --grace seconds), then keeps the edits in recovery files that "
                                           "the next start offers to re-apply.")
    view.add_argument("paths", nargs="+", metavar="PATH", help=".h5sam file or .h5samd dataset (one entry per cube)")
    view.add_argument("--port", type=int, default=None, metavar="N", help="port to listen on (default: a free one)")
    view.add_argument("--host", default="127.0.0.1", metavar="H",
                      help="address to listen on (default 127.0.0.1; another one is reachable from other machines)")
    view.add_argument("--no-browser", action="store_true", help="do not open the page in a browser")
    view.add_argument("--memory", choices=("auto", "load", "stream"), default="auto",
                      help="hold signals in memory when they fit in half of the available memory (auto), "
                           "always (load) or never, streaming them from the file (stream)")
    view.add_argument("--grace", type=float, default=10.0, metavar="S",
                      help="seconds the server keeps running after a Ctrl-C while edits are unsaved (default 10)")
    view.set_defaults(run=run_view)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "cscan":
        check_cscan_arguments(args, args.parser)
    if args.command == "convert" and args.append and args.pad_value is not None:
        parser.error("--pad-value cannot be used with --append: the dataset keeps its own pad value")
    if args.command == "convert" and args.duplicates and not args.append:
        parser.error("--duplicates is used only with --append")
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
