"""The ``orvane`` command line, run as a separate process on real files."""

import fcntl
import json
import os
import pty
import select
import struct
import subprocess
import sys
import termios
from pathlib import Path

import numpy as np
import pytest

import _orvane
from _orvane import SAMHeader, SAMLabels, SAMScan, io

PACKAGE = Path(__file__).resolve().parents[2] / "python"


def env():
    paths = [os.path.dirname(_orvane.__file__), str(PACKAGE), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), COLUMNS="80")


def orvane(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "orvane", *map(str, args)], capture_output=True, text=True,
                          env=env(), cwd=cwd, timeout=300)


def write_scan(path, nlines, cols, scanlen, labelled=True, tzero=500, samplerate=250.0):
    rng = np.random.default_rng(nlines + cols)
    data = rng.integers(-10, 11, size=(nlines * cols, scanlen), dtype=np.int8)
    data[:, scanlen // 2] = np.arange(nlines * cols) % 100  # absmax varies over the grid
    header = SAMHeader(scanspline=cols, nlines=nlines, scanlen=scanlen, samplerate=samplerate, tzero=tzero,
                       resolution=20.0)
    labels = None
    if labelled:
        values = np.zeros(nlines * cols, np.int8)
        values[:2] = 1
        labels = SAMLabels(values, ["healthy", "void"])
    SAMScan.from_data(data, header, samlabels=labels).to_h5sam(path)
    return path


@pytest.fixture()
def files(tmp_path):
    folder = tmp_path / "parts"
    (folder / "more").mkdir(parents=True)
    a = write_scan(folder / "a.h5sam", 6, 8, 120)
    b = write_scan(folder / "more" / "b.h5sam", 5, 8, 100)
    (folder / "notes.txt").write_text("not a scan")
    return a, b, folder


def test_info_prints_what_a_scan_file_holds(files):
    a, _, _ = files
    run = orvane("info", a)
    assert run.returncode == 0 and run.stderr == ""
    out = run.stdout
    for text in ("6 x 8 (48 A-scans)", "120 samples", "250 MHz", "500 ns", "20 um/pixel", "healthy 46, void 2",
                 "data: chunks 48 x 120, gzip 3", f"{a.stat().st_size} bytes"):
        assert text in out, text


def test_info_json_is_machine_readable_for_both_formats(files, tmp_path):
    a, b, _ = files
    out = tmp_path / "pool.h5samd"
    io.convert_h5sam_to_h5samd([a, b], out)
    run = orvane("info", "--json", a, out)
    assert run.returncode == 0, run.stderr
    scan, dataset = json.loads(run.stdout)
    assert scan["format"] == "h5sam" and scan["grid"] == [6, 8] and scan["scanlen"] == 120
    assert scan["samplerate_mhz"] == 250.0 and scan["tzero_ns"] == 500 and scan["resolution_um"] == 20.0
    assert scan["labels"] == {"healthy": 46, "void": 2}
    assert scan["storage"] == {"dataset": "data", "chunks": [48, 120], "compression": "gzip 3",
                               "stored_bytes": scan["storage"]["stored_bytes"]}
    assert scan["size_bytes"] == a.stat().st_size
    assert dataset["format"] == "h5samd" and dataset["rows"] == 88 and dataset["maxlen"] == 120
    assert dataset["cubes"] == 2 and dataset["cube_shapes"] == [[6, 8], [5, 8]]
    assert dataset["supervised"] and dataset["classes"] == {"healthy": 84, "void": 4}
    assert dataset["features"] is None


@pytest.mark.parametrize("name, content, reason", [
    ("missing.h5sam", None, "no such file"),
    ("notes.txt", "text", "not a .h5sam or .h5samd file"),
    ("broken.h5sam", "not hdf5", "read_h5sam_lazy"),
    ("broken.h5samd", "not hdf5", "read_h5samd"),
])
def test_info_reports_each_bad_file_on_one_line_and_goes_on(files, tmp_path, name, content, reason):
    a, _, _ = files
    bad = tmp_path / name
    if content is not None:
        bad.write_text(content)
    run = orvane("info", "--json", bad, a)
    assert run.returncode == 1
    assert [entry["file"] for entry in json.loads(run.stdout)] == [str(a)]  # the good file is still described
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"orvane info: {bad}: ") and reason in lines[0]
    assert "Traceback" not in run.stderr


def test_convert_searches_folders_and_writes_a_loadable_dataset_silently_without_a_terminal(files, tmp_path):
    a, b, folder = files
    out = tmp_path / "pool.h5samd"
    run = orvane("convert", folder, "-o", out, "--pad-value", "-3")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # no progress when standard error is not a terminal
    assert run.stdout.strip() == f"{out}: 88 rows x 120 samples from 2 files"
    dataset = _orvane.SAMDataset.load(out)
    assert dataset.cube_shapes == [(6, 8), (5, 8)]  # sorted: parts/a.h5sam, then parts/more/b.h5sam
    assert dataset.X[-1, -1] == -3.0 and not dataset.unsupervised


def test_convert_append_adds_new_files_and_reports_duplicates(files, tmp_path):
    a, b, _ = files
    out = tmp_path / "pool.h5samd"
    assert orvane("convert", a, "-o", out, "-q").returncode == 0
    run = orvane("convert", "--append", out, a, b)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == f"{out}: 88 rows x 120 samples; 1 file of 2 added"
    assert run.stderr == f"orvane convert: {a} is already in the dataset (cube 0, same SHA-256 digest); skipped.\n"
    assert [s["path"] for s in _orvane.SAMDataset.load(out).cube_sources] == [str(a), str(b)]
    before = out.read_bytes()
    run = orvane("convert", "--append", out, b, "--duplicates", "error")
    assert run.returncode == 1 and run.stderr.startswith(f"orvane convert: {out}: {b} duplicates cube 1")
    assert out.read_bytes() == before


def test_suffixes_in_any_case_are_found_converted_and_described(tmp_path):
    folder = tmp_path / "upper"
    folder.mkdir()
    write_scan(folder / "A.H5SAM", 6, 8, 120)
    write_scan(folder / "b.H5Sam", 5, 8, 100)
    out = tmp_path / "pool.H5SAMD"
    run = orvane("convert", folder, "-o", out)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == f"{out}: 88 rows x 120 samples from 2 files"
    run = orvane("info", "--json", folder / "A.H5SAM", out)
    assert run.returncode == 0, run.stderr
    assert [item["format"] for item in json.loads(run.stdout)] == ["h5sam", "h5samd"]


@pytest.mark.parametrize("flag, unsupervised", [("--unsupervised", True), ("--supervised", False), (None, True)])
def test_convert_supervision_flags(tmp_path, flag, unsupervised):
    labelled = write_scan(tmp_path / "l.h5sam", 2, 3, 40)
    unlabelled = write_scan(tmp_path / "u.h5sam", 2, 3, 40, labelled=False)
    out = tmp_path / "out.h5samd"
    run = orvane("convert", labelled, unlabelled, "-o", out, "-q", *([flag] if flag else []))
    if unsupervised:
        assert run.returncode == 0 and run.stdout == ""
        # Left to the automatic rule, the labels dropped are reported, naming the input without them.
        assert run.stderr == ("" if flag else f"orvane convert: Inputs without labels: {unlabelled}; the dataset is "
                              "unsupervised and the other inputs' labels are dropped. Pass unsupervised=False to "
                              "refuse unlabeled inputs, or unsupervised=True to drop the labels without this "
                              "warning.\n")
        assert _orvane.SAMDataset.load(out).unsupervised
    else:
        assert run.returncode == 1 and not out.exists()
        assert run.stderr.startswith(f"orvane convert: {out}: Cube 1 is unlabeled but dataset is supervised.")
        assert len(run.stderr.splitlines()) == 1


def test_convert_append_keeps_a_labeled_dataset_supervised_unless_told(tmp_path):
    labelled = write_scan(tmp_path / "l.h5sam", 2, 3, 40)
    unlabelled = write_scan(tmp_path / "u.h5sam", 3, 3, 40, labelled=False)
    out = tmp_path / "out.h5samd"
    assert orvane("convert", labelled, "-o", out, "-q").returncode == 0
    before = out.read_bytes()
    run = orvane("convert", "--append", out, unlabelled, "-q")
    assert run.returncode == 1 and out.read_bytes() == before
    assert run.stderr == (f"orvane convert: {out}: Cube 1 is unlabeled but dataset is supervised. Either set "
                          f"unsupervised=true or ensure all cubes have labels. Unlabeled input: {unlabelled}\n")
    run = orvane("convert", "--append", out, unlabelled, "-q", "--unsupervised")
    assert run.returncode == 0, run.stderr
    assert _orvane.SAMDataset.load(out).unsupervised and len(_orvane.SAMDataset.load(out).cube_shapes) == 2


@pytest.mark.parametrize("append", [False, True])
def test_convert_warns_of_another_sampling_rate_and_refuses_it_with_strict(tmp_path, append):
    first = write_scan(tmp_path / "a.h5sam", 2, 3, 40)
    fast = write_scan(tmp_path / "fast.h5sam", 2, 3, 40, samplerate=1000.0)
    out = tmp_path / "out.h5samd"
    if append:
        assert orvane("convert", first, "-o", out, "-q").returncode == 0
    before = out.read_bytes() if append else None
    target = ["--append", out, fast] if append else [first, fast, "-o", out]
    run = orvane("convert", *target, "-q", "--strict")
    assert run.returncode == 1 and (out.read_bytes() if append else out.exists()) == (before if append else False)
    assert run.stderr.startswith(f"orvane convert: {out}: The cubes are sampled at different rates")
    assert "250 MHz (cube 0" in run.stderr and f"1000 MHz (cube 1, {fast})" in run.stderr
    run = orvane("convert", *target, "-q")
    assert run.returncode == 0 and run.stderr.startswith("orvane convert: The cubes are sampled at different rates")
    assert [h.samplerate for h in _orvane.SAMDataset.load(out).cube_headers] == [250.0, 1000.0]


@pytest.mark.parametrize("args, code, message", [
    (["convert", "{a}"], 2, "one of the arguments -o/--output --append is required"),
    (["convert", "--append", "x.h5samd", "{a}", "-o", "y.h5samd"], 2, "not allowed with argument"),
    (["convert", "--append", "x.h5samd", "{a}", "--pad-value", "1"], 2, "--pad-value cannot be used with --append"),
    (["convert", "{a}", "-o", "x.h5samd", "--duplicates", "keep"], 2, "--duplicates is used only with --append"),
    (["convert", "{a}", "-o", "x.h5samd", "--supervised", "--unsupervised"], 2, "not allowed with argument"),
    (["convert", "{a}", "-o", "x.h5samd", "--pad-value", "high"], 2, "invalid float value"),
    (["convert", "{tmp}/nothing", "-o", "x.h5samd"], 1, "{tmp}/nothing: no such file or folder"),
    (["convert", "{tmp}/empty", "-o", "x.h5samd"], 1, "{tmp}/empty: no .h5sam file in this folder"),
    (["convert", "{a}", "-o", "{tmp}/x.h5"], 1, "{tmp}/x.h5: "),
    (["convert", "{a}", "-o", "{tmp}/no/such/folder/x.h5samd"], 1, "{tmp}/no/such/folder/x.h5samd: "),
    (["cscan", "{a}"], 2, "the following arguments are required: -o/--output"),
    (["cscan", "{a}", "-o", "x.png", "--mode", "maximum"], 2, "invalid choice: 'maximum'"),
    (["cscan", "{a}", "-o", "x.png", "--gate", "600", "500"], 2,
     "usage: orvane cscan [-h]"),  # cscan's own usage, not the top-level one
    (["cscan", "{a}", "-o", "x.png", "--gate", "600", "500"], 2, "--gate: T0 must be below T1 (got 600 500)"),
    (["cscan", "{a}", "-o", "x.png", "--gate", "nan", "5"], 2, "--gate: T0 and T1 must be finite"),
    (["cscan", "{a}", "-o", "x.png", "--surface", "2", "50"], 2, "--surface: THRESHOLD must be between 0 and 1"),
    (["cscan", "{a}", "-o", "x.png", "--pre", "3"], 2, "--pre applies only with --surface"),
    (["cscan", "{a}", "-o", "{tmp}/x.png", "--surface", "0.5", "500"], 1, "longer than the scan (120 samples)"),
    (["cscan", "{a}", "-o", "{tmp}/x.png", "--mode", "max", "--gate", "500", "600"], 1,
     "--mode max takes no --gate"),
    (["cscan", "{a}", "-o", "{tmp}/no/folder/x.png"], 1, "{tmp}/no/folder/x.png: the folder {tmp}/no/folder does not "
                                                         "exist"),
    (["cscan", "{a}", "-o", "{tmp}/x.bmpx"], 1, "{tmp}/x.bmpx: unsupported image format '.bmpx'"),
    (["convert", "{tmp}/x.h5samd", "-o", "{tmp}/out.h5samd"], 1, "{tmp}/x.h5samd: not a .h5sam file"),
    (["cscan", "{tmp}/nothing.h5sam", "-o", "{tmp}/x.png"], 1, "{tmp}/nothing.h5sam: no such file"),
    (["cscan", "{tmp}/empty", "-o", "{tmp}/x.png"], 1, "{tmp}/empty: is a folder, not a file"),
    (["cscan", "{tmp}/x.h5samd", "-o", "{tmp}/x.png"], 1, "File format not supported"),
    (["info"], 2, "the following arguments are required: FILE"),
    (["unknown"], 2, "invalid choice: 'unknown'"),
    ([], 2, "the following arguments are required: COMMAND"),
])
def test_bad_usage_exits_2_and_failures_exit_1_with_one_line(files, tmp_path, args, code, message):
    a, _, _ = files
    (tmp_path / "empty").mkdir()
    (tmp_path / "x.h5samd").write_text("")
    fill = {"a": a, "tmp": tmp_path}
    run = orvane(*[arg.format(**fill) for arg in args], cwd=tmp_path)
    assert run.returncode == code, run.stderr
    assert message.format(**fill) in run.stderr
    assert "Traceback" not in run.stderr
    if code == 1:
        assert len(run.stderr.splitlines()) == 1
        assert not (tmp_path / "x.png").exists()


def test_cscan_writes_a_png_of_the_grid(files, tmp_path):
    from matplotlib import image

    a, _, _ = files
    out = tmp_path / "c.png"
    run = orvane("cscan", a, "-o", out, "--raw")
    assert run.returncode == 0 and run.stdout == "" and run.stderr == ""
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    picture = image.imread(out)
    assert picture.shape[:2] == (6, 8)  # one pixel per A-scan: (nlines, cols)
    # Brightness follows the absmax image: the grid position with the largest value is white.
    expected = SAMScan(a).image("absmax")
    assert np.unravel_index(picture[..., 0].argmax(), (6, 8)) == np.unravel_index(expected.argmax(), (6, 8))
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".orvane-")] == []


def test_cscan_gate_and_power_mode_use_only_the_gated_samples(files, tmp_path):
    from matplotlib import image

    a, _, _ = files
    out = tmp_path / "gated.png"
    # samples 0 .. 49 lie at 500 .. 696 ns (tzero 500 ns, 4 ns apart)
    assert orvane("cscan", a, "-o", out, "--mode", "power", "--gate", "500", "696", "--raw").returncode == 0
    picture = image.imread(out)[..., 0]
    signals = SAMScan(a).data[:, :50].astype(np.float64)
    power = (signals ** 2).sum(axis=1).reshape(6, 8)
    # The gate leaves out the echo at sample 60: the picture follows the power of samples 0..49 only.
    expected = (power - power.min()) / (power.max() - power.min())
    assert np.corrcoef(picture.ravel(), expected.ravel())[0, 1] > 0.99


def test_cscan_failure_leaves_an_existing_image_as_it_was(files, tmp_path):
    a, _, _ = files
    out = tmp_path / "c.png"
    out.write_bytes(b"old picture")
    run = orvane("cscan", a, "-o", out, "--mode", "max", "--gate", "500", "600")
    assert run.returncode == 1 and out.read_bytes() == b"old picture"


def test_cscan_draws_a_figure_in_the_format_of_the_extension(files, tmp_path):
    a, _, _ = files
    for name, magic in [("c.png", b"\x89PNG"), ("c.pdf", b"%PDF"), ("c.svg", b"<?xml")]:
        run = orvane("cscan", a, "-o", tmp_path / name, "--mode", "tof", "--surface", "0.3", "40", "--pre", "2",
                     "--gate", "500", "600")
        assert run.returncode == 0, run.stderr
        assert (tmp_path / name).read_bytes().startswith(magic)
    from matplotlib import image
    assert image.imread(tmp_path / "c.png").shape[0] > 100  # a figure with axes, not one pixel per A-scan


def test_cscan_writes_through_links_refuses_fifos_and_removes_killed_writers_leftovers(files, tmp_path):
    a, _, _ = files
    target = tmp_path / "real.png"
    target.write_bytes(b"old")
    link = tmp_path / "link.png"
    link.symlink_to(target)
    assert orvane("cscan", a, "-o", link, "--raw").returncode == 0
    assert link.is_symlink() and target.read_bytes().startswith(b"\x89PNG")

    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    run = orvane("cscan", a, "-o", fifo)
    assert run.returncode == 1 and "not a regular file" in run.stderr
    assert fifo.exists() and not fifo.is_file()

    # What a killed writer leaves: a temporary named after a process that no longer runs.
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True).stdout.strip()
    host = "".join(c for c in os.uname().nodename if c.isalnum() or c == "-")[:32] or "host"
    leftover = tmp_path / f".real.png.{host}.{dead}.0123456789abcdef.tmp"
    leftover.write_bytes(b"partial")
    assert orvane("cscan", a, "-o", target, "--raw").returncode == 0
    assert not leftover.exists()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_info_prints_nothing_on_standard_output_when_every_file_fails(tmp_path):
    run = orvane("info", tmp_path / "none.h5sam")
    assert run.returncode == 1 and run.stdout == ""


def test_convert_warns_about_an_input_given_twice(files, tmp_path):
    a, _, _ = files
    run = orvane("convert", a, a, "-o", tmp_path / "twice.h5samd", "-q")
    assert run.returncode == 0
    assert f"warning: {a} is the same file as {a}; its A-scans are pooled twice" in run.stderr


def read_terminal(fd, process, timeout=300):
    chunks = []
    while True:
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            break
        try:
            data = os.read(fd, 4096)
        except OSError:  # the child closed the terminal
            break
        if not data:
            break
        chunks.append(data)
    process.wait(timeout=timeout)
    return b"".join(chunks).decode(errors="replace")


@pytest.mark.parametrize("window", [(24, 100), (0, 0)])  # rows, columns; a pseudo-terminal may report none
def test_convert_shows_progress_on_a_terminal_unless_quiet(files, tmp_path, window):
    _, _, folder = files
    for quiet in (False, True):
        main, terminal = pty.openpty()
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", *window, 0, 0))
        out = tmp_path / f"pool{int(quiet)}.h5samd"
        process = subprocess.Popen(
            [sys.executable, "-m", "orvane", "convert", str(folder), "-o", str(out), *(["-q"] if quiet else [])],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=terminal, env=env())
        os.close(terminal)
        shown = read_terminal(main, process)
        os.close(main)
        assert process.returncode == 0, shown
        assert out.exists()
        if quiet:
            assert shown == ""
        else:
            assert "reading headers" in shown and "writing signals" in shown and "2/2" in shown


def test_features_stores_Z_in_the_dataset_file(files, tmp_path):
    a, b, _ = files
    out = tmp_path / "pool.h5samd"
    io.convert_h5sam_to_h5samd([a, b], out)
    run = orvane("features", out)
    assert run.returncode == 0, run.stderr
    dataset = _orvane.SAMDataset.load(out)
    assert dataset.Z is not None and dataset.Z.shape[0] == 88 and dataset.Z.shape[1] >= 5
    assert np.isfinite(dataset.Z).all()
    assert run.stdout.strip() == (f"{out}: {dataset.Z.shape[1]} features for 88 rows stored as Z "
                                  "(frequencies in cycles per sample)")
    run = orvane("features", out, "--fs", "250", "--critical-freq", "60", "--nperseg", "32")
    assert run.returncode == 0 and "(fs 250 MHz)" in run.stdout
    centroid = _orvane.SAMDataset.load(out).Z[:, 0]
    assert 0 < centroid.min() and centroid.max() < 125  # MHz, below the Nyquist frequency


def test_features_of_a_missing_or_foreign_file_fails_with_one_line(tmp_path):
    for path in (tmp_path / "none.h5samd", tmp_path / "scan.h5sam"):
        if path.suffix == ".h5sam":
            write_scan(path, 2, 2, 20)
        run = orvane("features", path)
        assert run.returncode == 1 and len(run.stderr.splitlines()) == 1
        assert run.stderr.startswith(f"orvane features: {path}: ")


def test_version_flag_prints_the_package_version():
    run = orvane("--version")
    assert run.returncode == 0 and run.stdout.strip() == f"orvane {_orvane.__version__}"


def test_convert_append_keeps_a_stored_split_and_says_so(files, tmp_path):
    a, b, _ = files
    out = tmp_path / "pool.h5samd"
    assert orvane("convert", a, "-o", out, "-q").returncode == 0
    dataset = _orvane.SAMDataset.load(out)
    train, test = dataset.split(0.5, by="row", seed=0)
    dataset.save_features(out)
    run = orvane("convert", "--append", out, b)
    assert run.returncode == 0, run.stderr
    assert "keeps its stored split; the 1 appended cube is in neither" in run.stderr
    kept_train, kept_test = _orvane.SAMDataset.load(out).saved_split()
    np.testing.assert_array_equal(kept_train, train)
    np.testing.assert_array_equal(kept_test, test)
