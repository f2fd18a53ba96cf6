import numpy as np
import pytest
import scipy.signal

from _orvane import SAMHeader, SAMLabels, SAMScan

NAMES = ["healthy", "crack", "void"]


def numbered_scan(lines=2, cols=3, scanlen=30, starts=None, samplerate=100.0, tzero=0):
    """Signal k holds the value k in every sample; label k % 3; start 10 + k unless given."""
    n = lines * cols
    data = np.repeat(np.arange(n, dtype=np.int8)[:, None], scanlen, axis=1)
    header = SAMHeader(cols, lines, scanlen, samplerate, tzero, 2.5)
    labels = SAMLabels(np.arange(n) % 3, NAMES)
    return SAMScan.from_data(data, header, starts, labels)


def ids(scan):
    return scan.data[:, 0].tolist()


def state(scan):
    h = scan.header
    starts = None if scan.starts is None else scan.starts.tolist()
    return (scan.data.tolist(), scan.labels.tolist(), scan.label_names, starts, scan.path,
            (h.nlines, h.scanspline, h.scanlen, h.samplerate, h.tzero, h.downsample_factor))


def signals_scan(rows, lines=None, cols=None, samplerate=100.0, tzero=0, starts=None):
    rows = np.asarray(rows, dtype=np.int8)
    lines = lines or 1
    cols = cols or rows.shape[0] // lines
    return SAMScan.from_data(rows, SAMHeader(cols, lines, rows.shape[1], samplerate, tzero, 1.0), starts)


@pytest.fixture
def lazy_scan(tmp_path):
    """A numbered 2 x 3 scan written to disk and opened without loading."""
    path = str(tmp_path / "grid.h5sam")
    numbered_scan(starts=list(range(10, 16))).to_h5sam(path)
    scan = SAMScan(path, True)
    assert not scan.loaded
    return scan


# ---- rotation and mirroring -----------------------------------------------------------------------------------

IDENTITY = [0, 1, 2, 3, 4, 5]
GRID_MOVES = [
    ("rotate", 90, [3, 0, 4, 1, 5, 2], (3, 2)),
    ("rotate", 180, [5, 4, 3, 2, 1, 0], (2, 3)),
    ("rotate", 270, [2, 5, 1, 4, 0, 3], (3, 2)),
    ("rotate", -90, [2, 5, 1, 4, 0, 3], (3, 2)),
    ("rotate", 450, [3, 0, 4, 1, 5, 2], (3, 2)),
    ("rotate", 0, IDENTITY, (2, 3)),
    ("rotate", 360, IDENTITY, (2, 3)),
    ("rotate", -720, IDENTITY, (2, 3)),
    ("mirror", "x", [2, 1, 0, 5, 4, 3], (2, 3)),
    ("mirror", "y", [3, 4, 5, 0, 1, 2], (2, 3)),
    ("mirror", "X", [2, 1, 0, 5, 4, 3], (2, 3)),
    ("mirror", "Y", [3, 4, 5, 0, 1, 2], (2, 3)),
]


@pytest.mark.parametrize("op, arg, order, shape", GRID_MOVES)
def test_grid_moves_carry_signals_labels_and_starts(op, arg, order, shape):
    src = numbered_scan(starts=list(range(10, 16)))
    before = state(src)
    copy = getattr(src, {"rotate": "_rotated", "mirror": "_mirrored"}[op])(arg)
    assert state(src) == before

    src_in_place = numbered_scan(starts=list(range(10, 16)))
    assert getattr(src_in_place, f"_{op}")(arg) is None
    for scan in (copy, src_in_place):
        assert ids(scan) == order
        assert scan.shape == shape and scan.data.shape == (6, 30)
        assert scan.labels.tolist() == [k % 3 for k in order]
        assert scan.label_names == NAMES
        assert scan.starts.tolist() == [10 + k for k in order]


def test_two_quarter_turns_make_a_half_turn():
    s = numbered_scan(lines=3, cols=4)
    s._rotate(90)
    s._rotate(90)
    assert ids(s) == ids(numbered_scan(lines=3, cols=4)._rotated(180))


def test_grid_moves_keep_header_path_and_absent_starts():
    s = numbered_scan()
    s.path = "somewhere.h5sam"
    s._rotate(90)
    s._mirror("y")
    assert s.starts is None and s.path == "somewhere.h5sam"
    assert (s.header.nlines, s.header.scanspline, s.header.resolution) == (3, 2, 2.5)


def test_labels_are_rewritten_in_their_buffer_and_old_data_views_stay_readable():
    s = numbered_scan()
    labels_view, data_view = s.labels, s.data
    s._mirror("x")
    assert labels_view.tolist() == [2, 1, 0, 2, 1, 0]  # the label buffer itself was rewritten
    assert data_view[:, 0].tolist() == IDENTITY  # new signal storage; the old buffer is still alive


def test_labels_and_starts_of_another_length_never_reach_a_transform():
    s = numbered_scan()
    before = state(s)
    with pytest.raises(ValueError, match=r"^Length of labels must match .*: 2 labels for 6 signals\.$"):
        s.samlabels = SAMLabels([1, 2], NAMES)
    with pytest.raises(ValueError, match=r"^Length of starts must match .*: 3 starts for 6 signals\.$"):
        s.starts = [7, 8, 9]
    assert state(s) == before


@pytest.mark.parametrize("call, message", [
    (lambda s: s._rotate(45), "degrees must be 90, 180, or 270."),
    (lambda s: s._rotated(-30), "degrees must be 90, 180, or 270."),
    (lambda s: s._mirror("xy"), "orientation must be 'x' or 'y'"),
    (lambda s: s._mirror(""), "orientation must be 'x' or 'y'"),
    (lambda s: s._mirrored("z"), "orientation must be 'x' or 'y'"),
])
def test_bad_rotation_or_orientation_is_refused(call, message):
    s = numbered_scan(starts=list(range(6)))
    before = state(s)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(s)
    assert state(s) == before


@pytest.mark.parametrize("call", [lambda s: s._rotate(2**31), lambda s: s._rotate(1.0), lambda s: s._mirror(b"x")])
def test_rotation_and_orientation_argument_types(call):
    with pytest.raises(TypeError):
        call(numbered_scan())


# ---- rectangle selection --------------------------------------------------------------------------------------

@pytest.mark.parametrize("bounds, order, shape", [
    ((0, 2, 1, 3), [1, 2, 4, 5], (2, 2)),
    ((1, 2, 0, 1), [3], (1, 1)),
    ((0, 1, 0, 3), [0, 1, 2], (1, 3)),
    ((0, 2, 0, 3), IDENTITY, (2, 3)),
])
def test_rectangle_select_picks_the_rows_in_grid_order(bounds, order, shape):
    src = numbered_scan(starts=list(range(10, 16)))
    src.path = "source.h5sam"
    before = state(src)
    out = src._rectangle_select(*bounds)
    assert state(src) == before
    assert ids(out) == order and out.shape == shape and len(out) == len(order)
    assert out.labels.tolist() == [k % 3 for k in order]
    assert out.label_names == NAMES  # the whole name list, even for classes no longer present
    assert out.starts.tolist() == [10 + k for k in order]
    assert out.path == ""
    assert (out.header.resolution, out.scanlen) == (2.5, 30)


def test_rectangle_select_in_place_replaces_the_scan_and_clears_its_path():
    s = numbered_scan()
    s.path = "source.h5sam"
    old_view = s.data
    assert s._rectangle_select_ip(0, 2, 1, 3) is None
    assert ids(s) == [1, 2, 4, 5] and s.shape == (2, 2) and s.path == "" and s.starts is None
    assert old_view[:, 0].tolist() == IDENTITY


@pytest.mark.parametrize("bounds, message", [
    ((1, 1, 0, 3), "Line range out of bounds for nlines=2"),
    ((-1, 1, 0, 3), "Line range out of bounds for nlines=2"),
    ((0, 3, 0, 3), "Line range out of bounds for nlines=2"),
    ((0, 2, 0, 4), "Column range out of bounds for cols=3"),
    ((0, 2, 2, 1), "Column range out of bounds for cols=3"),
    ((5, 9, 7, 8), "Line range out of bounds for nlines=2"),  # lines are checked first
])
def test_rectangle_select_bounds_are_checked(bounds, message):
    s = numbered_scan()
    before = state(s)
    for call in (s._rectangle_select, s._rectangle_select_ip):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(*bounds)
    assert state(s) == before


# ---- zgate ----------------------------------------------------------------------------------------------------

# Three signals of 10 samples.
GATE_ROWS = [
    [0, 0, 10, 64, 5, 0, 0, 0, 0, 0],
    [0, 0, 0, 0, 0, 0, 0, 0, 0, 100],  # crossing after max_start
    [1, -1, 1, -1, 1, -1, 1, -1, 1, -1],  # no crossing at 0.5
]


@pytest.mark.parametrize("threshold, length, rows, starts", [
    (0.5, 4, [[64, 5, 0, 0], [0, 0, 0, 100], [0, 0, 0, 0]], [3, 6, -1]),
    (0.0, 4, [r[:4] for r in GATE_ROWS], None),  # every sample reaches level 0: all offsets 0
    (0.5, 10, [GATE_ROWS[0], GATE_ROWS[1], [0] * 10], [0, 0, -1]),  # full length: crossing rows unchanged
    (0.08, 3, [[64, 5, 0], [0, 0, 100], [0, 0, 0]], [3, 7, -1]),  # level 10.16: 10 does not reach it
])
def test_zgate_windows_and_offsets(threshold, length, rows, starts):
    src = signals_scan(GATE_ROWS)
    before = state(src)
    out = src._zgate_copy(threshold, length)
    assert state(src) == before
    assert out.data.tolist() == rows
    assert out.starts is None if starts is None else out.starts.tolist() == starts
    assert (out.scanlen, out.header.tzero, out.samplerate) == (length, 0, 100.0)


def test_zgate_at_full_threshold_triggers_on_127_and_minus_128():
    s = signals_scan([[0, 126, -127, 0, 0, 0], [0, 0, 0, -128, 5, 6], [126, -126, 0, 0, 0, 0]])
    s._zgate_ip(1.0, 2)
    assert s.data.tolist() == [[-127, 0], [-128, 5], [0, 0]]
    assert s.starts.tolist() == [2, 3, -1]


def test_zgate_accumulates_previous_starts_and_keeps_unaligned_signals_empty():
    s = signals_scan(GATE_ROWS, starts=[5, -1, 7])
    s._zgate_ip(0.5, 4)
    assert s.data.tolist() == [[64, 5, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]]
    assert s.starts.tolist() == [8, -1, -1]


@pytest.mark.parametrize("crossing, samplerate, tzero, shift", [
    (40, 100.0, 0, 400),
    (1, 16.0, 1000, 62),  # 62.5 ns rounds to even
    (3, 16.0, -5, 188),  # 187.5 ns rounds to even
])
def test_zgate_folds_a_uniform_start_into_tzero(crossing, samplerate, tzero, shift):
    rows = np.zeros((4, 60), np.int8)
    rows[:, crossing] = 90
    s = signals_scan(rows, lines=2, samplerate=samplerate, tzero=tzero)
    s._zgate_ip(0.5, 8)
    assert s.starts is None and s.header.tzero == tzero + shift
    assert s.data[:, 0].tolist() == [90] * 4


def test_zgate_folds_uniform_accumulated_starts_but_not_all_unaligned():
    aligned = signals_scan([[0, 90, 0, 0], [0, 0, 90, 0]], samplerate=100.0, starts=[6, 5])
    aligned._zgate_ip(0.5, 2)
    assert aligned.starts is None and aligned.header.tzero == 70
    silent = signals_scan([[0, 0, 0, 0], [0, 0, 0, 0]])
    silent._zgate_ip(0.5, 2)
    assert silent.starts.tolist() == [-1, -1] and silent.header.tzero == 0


@pytest.mark.parametrize("threshold, length, message", [
    (0.5, 0, "Length must be a positive integer."),
    (2.0, -3, "Length must be a positive integer."),  # length is checked first
    (0.5, 11, "Zgate length cannot be greater than scan length."),
    (-0.1, 4, "Threshold must be between 0.0 and 1.0."),
    (1.01, 4, "Threshold must be between 0.0 and 1.0."),
    (float("nan"), 4, "Threshold must be between 0.0 and 1.0."),
])
def test_zgate_validation(threshold, length, message):
    s = signals_scan(GATE_ROWS, starts=[1, 2, 3])
    before = state(s)
    for call in (s._zgate_copy, s._zgate_ip):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(threshold, length)
    assert state(s) == before


def test_zgate_defaults():
    s = signals_scan(GATE_ROWS)
    with pytest.raises(TypeError):
        s._zgate_ip()
    with pytest.raises(ValueError, match="^Zgate length cannot be greater than scan length.$"):
        s._zgate_copy()
    long = signals_scan(np.full((1, 2500), 30, np.int8))
    assert long._zgate_copy().scanlen == 2000  # threshold 0.2: level 25.4 is reached at sample 0


def test_zgate_matches_a_reference_on_many_signals():
    rng = np.random.default_rng(7)
    rows = (rng.normal(0, 12, (40, 300)) * np.linspace(0.2, 3, 300)).clip(-128, 127).astype(np.int8)
    s = signals_scan(rows, lines=5)
    out = s._zgate_copy(0.3, 120)
    level = 0.3 * 127
    for i, row in enumerate(rows.astype(int)):
        hits = np.flatnonzero(np.abs(row) >= level)
        if hits.size == 0:
            assert out.starts[i] == -1 and not out.data[i].any()
        else:
            off = min(hits[0], 300 - 120)
            assert out.starts[i] == off and out.data[i].tolist() == rows[i, off:off + 120].tolist()


# ---- time_range_select ----------------------------------------------------------------------------------------

RAMP = np.arange(10, dtype=np.int8)[None, :].repeat(2, axis=0)


@pytest.mark.parametrize("window, kept, tzero", [
    ((25.0, 75.0), range(3, 8), 30),  # the samples at 30 .. 70 ns
    ((-500.0, 30.0), range(0, 4), 0),  # clamped to the first sample; 30 ns is sample 3
    ((15.0, 1e4), range(2, 10), 20),  # clamped to the last sample
    ((-1e300, 1e300), range(0, 10), 0),  # indices beyond 64 bits clamp
    ((35, 65), range(4, 7), 40),  # ints accepted
    ((30.0, 31.0), range(3, 4), 30),  # one sample
])
def test_time_range_select_keeps_the_samples_inside_the_window(window, kept, tzero):
    s = signals_scan(RAMP, starts=[1, 2])
    s.path = "source.h5sam"
    before = state(s)
    out = s._time_range_select(*window)
    assert state(s) == before
    assert out.data.tolist() == [list(kept)] * 2
    assert (out.scanlen, out.header.tzero, out.samplerate) == (len(kept), tzero, 100.0)
    assert out.starts is None and out.path == ""
    assert out.labels.tolist() == s.labels.tolist()


def test_time_range_select_in_place_drops_starts_and_path():
    s = signals_scan(RAMP, starts=[0, 0], tzero=1000)
    s.path = "source.h5sam"
    s._time_range_select_ip(1020.0, 1050.0)
    assert s.data[0].tolist() == [2, 3, 4, 5] and s.header.tzero == 1020
    assert s.starts is None and s.path == ""


@pytest.mark.parametrize("window, message", [
    ((100.0, 50.0), "Invalid time range [100.000000, 50.000000] ns"),
    ((200.0, 300.0), "Invalid time range [200.000000, 300.000000] ns"),
    ((-80.0, -10.0), "Invalid time range [-80.000000, -10.000000] ns"),
    ((31.0, 39.0), "Invalid time range [31.000000, 39.000000] ns"),  # between samples 3 and 4
    ((float("nan"), 50.0), "Invalid time range [nan, 50.000000] ns"),
    ((1e300, 2e300), "Invalid time range [" + "%f" % 1e300 + ", " + "%f" % 2e300 + "] ns"),
])
def test_time_range_select_refuses_an_empty_window(window, message):
    s = signals_scan(RAMP)
    before = state(s)
    for call in (s._time_range_select, s._time_range_select_ip):
        with pytest.raises(ValueError) as err:
            call(*window)
        assert str(err.value) == message + ": the scan covers [0.000000, 90.000000] ns"
    assert state(s) == before


# ---- downsample -----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", ["decimate", "mean", "median", "sample"])
def test_downsample_by_one_keeps_the_samples(mode):
    s = signals_scan(np.arange(-20, 20, dtype=np.int8).reshape(2, 20), starts=[3, -5])
    before = state(s)
    s._downsample(1, mode)
    assert state(s) == before[:3] + ([3, -1],) + before[4:]


@pytest.mark.parametrize("mode, factor, rows, expected", [
    ("sample", 3, [list(range(10))], [[0, 3, 6]]),  # sample 9 ignored
    ("mean", 2, [[-3, -2, 5, 6, 127, 127]], [[-2, 5, 127]]),  # -2.5 truncates toward zero
    ("mean", 2, [[-128, -128, -128, -127]], [[-128, -127]]),
    ("median", 4, [[1, 5, 2, 9, -9, -2, -5, -1]], [[3, -3]]),  # mean of the middle two, truncated
    ("median", 3, [[7, -1, 3, 0, 0, 9, 5]], [[3, 0]]),
])
def test_downsample_modes(mode, factor, rows, expected):
    s = signals_scan(rows)
    s._downsample(factor, mode)
    assert s.data.tolist() == expected


def test_downsample_updates_header_and_starts():
    s = signals_scan(np.zeros((3, 30), np.int8), starts=[-1, 7, 8], tzero=40)
    s.header.downsample_factor = 3
    s._downsample(2, "sample")
    assert s.starts.tolist() == [-1, 3, 4]
    assert (s.scanlen, s.samplerate, s.downsample_factor, s.header.tzero) == (15, 50.0, 6, 40)
    s._downsample(4, "mean")
    assert (s.scanlen, s.samplerate, s.downsample_factor) == (3, 12.5, 24)
    assert s.starts.tolist() == [-1, 0, 1]


@pytest.mark.parametrize("mode", ["mean", "median"])
@pytest.mark.parametrize("factor", [2, 3, 5])
def test_mean_and_median_match_numpy_on_many_signals(mode, factor):
    rng = np.random.default_rng(factor)
    rows = rng.integers(-128, 128, (12, 53), dtype=np.int8)
    out = signals_scan(rows, lines=3)._downsampled(factor, mode)
    used = (53 // factor) * factor
    blocks = rows[:, :used].astype(np.float64).reshape(12, -1, factor)
    ref = np.trunc(blocks.mean(axis=2) if mode == "mean" else np.median(blocks, axis=2))
    assert out.data.tolist() == ref.astype(np.int8).tolist()


def reference_decimate(rows, factor):
    used = (rows.shape[1] // factor) * factor
    y = scipy.signal.decimate(rows[:, :used].astype(np.float64), factor, ftype="iir", zero_phase=True, axis=-1)
    return np.clip(y, -128, 127).astype(np.int8)  # saturate, then truncate toward zero


@pytest.mark.parametrize("factor", [2, 3, 4, 7])
@pytest.mark.parametrize("n_signals", [2, 12, 13])
def test_decimate_matches_scipy_with_saturation(factor, n_signals):
    rng = np.random.default_rng(factor * n_signals)
    # Full-scale square waves overshoot after filtering, so saturation is exercised.
    square = np.where((np.arange(203) // 9) % 2 == 0, 127, -128)
    rows = rng.integers(-128, 128, (n_signals, 203)).astype(np.int8)
    rows[::2] = square
    s = signals_scan(rows)
    out = s._downsampled(factor)
    ref = reference_decimate(rows, factor)
    assert out.data.shape == ref.shape
    assert np.abs(out.data.astype(int) - ref.astype(int)).max() <= 1  # float ties may truncate either way
    assert (out.data == ref).mean() > 0.99
    assert out.data.max() == 127 and out.data.min() == -128


@pytest.mark.parametrize("n_signals", [3, 9, 20])
def test_decimate_on_too_short_signals_fails_and_leaves_the_scan(n_signals):
    rows = np.random.default_rng(1).integers(-128, 128, (n_signals, 27), dtype=np.int8)
    s = signals_scan(rows, starts=list(range(n_signals)))
    before, view = state(s), s.data
    with pytest.raises(ValueError, match="^decimate: input too short$"):
        s._downsample(2, "decimate")
    with pytest.raises(ValueError, match="^decimate: input too short$"):
        s._downsampled(2, "decimate")
    assert state(s) == before and view.tolist() == rows.tolist()
    ok = signals_scan(np.zeros((n_signals, 28), np.int8))
    ok._downsample(2)
    assert ok.scanlen == 14


@pytest.mark.parametrize("factor, message", [
    (0, "Downsampling factor must be at least 1."),
    (11, "Downsampling factor cannot be greater than scan length."),
])
def test_downsample_factor_is_checked(factor, message):
    s = signals_scan(RAMP)
    before = state(s)
    for call in (s._downsample, s._downsampled):
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(factor, "mean")
    assert state(s) == before


def test_mode_text_is_strict_in_both_forms():
    s = signals_scan(np.tile(np.arange(40, dtype=np.int8), (2, 1)))
    before = state(s)
    for call in (s._downsample, s._downsampled):
        with pytest.raises(ValueError,
                           match=r"^Invalid mode\. Choose from 'decimate', 'mean', 'median', or 'sample'\.$"):
            call(2, "Mean")
    assert state(s) == before
    assert s._downsampled(2).data.tolist() != s._downsampled(2, "mean").data.tolist()
    with pytest.raises(TypeError):
        s._downsample(-2)


def test_downsample_in_place_keeps_earlier_views_readable():
    rows = np.arange(60, dtype=np.int8).reshape(2, 30)
    s = signals_scan(rows)
    view, labels = s.data, s.labels
    s._downsample(3, "sample")
    assert view.tolist() == rows.tolist()
    assert s.data[0].tolist() == list(range(0, 30, 3))
    labels[0] = 1
    assert s.labels[0] == 1  # label storage is untouched by time-axis transforms


# ---- every transform: lazy scans, shape checks ----------------------------------------------------------------

IN_PLACE = [
    (lambda s: s._rotate(90), lambda s: s._rotated(90)),
    (lambda s: s._mirror("x"), lambda s: s._mirrored("x")),
    (lambda s: s._rectangle_select_ip(0, 2, 1, 3), lambda s: s._rectangle_select(0, 2, 1, 3)),
    (lambda s: s._zgate_ip(0.0, 10), lambda s: s._zgate_copy(0.0, 10)),
    (lambda s: s._time_range_select_ip(20.0, 150.0), lambda s: s._time_range_select(20.0, 150.0)),
    (lambda s: s._downsample(3, "median"), lambda s: s._downsampled(3, "median")),
]


@pytest.mark.parametrize("in_place, copy", IN_PLACE)
def test_in_place_forms_on_a_lazily_opened_scan_equal_the_copy_forms(lazy_scan, in_place, copy):
    expected = state(copy(numbered_scan(starts=list(range(10, 16)))))
    in_place(lazy_scan)
    assert lazy_scan.loaded
    assert state(lazy_scan)[:4] == expected[:4] and state(lazy_scan)[5] == expected[5]


@pytest.mark.parametrize("in_place, copy", IN_PLACE)
def test_copy_forms_load_a_lazy_source_and_leave_it_otherwise_unchanged(lazy_scan, in_place, copy):
    copy(lazy_scan)
    assert lazy_scan.loaded
    assert state(lazy_scan)[:4] == state(numbered_scan(starts=list(range(10, 16))))[:4]


@pytest.mark.parametrize("call", [c for pair in IN_PLACE for c in pair])
def test_transforms_refuse_a_header_that_disagrees_with_the_data(call):
    s = numbered_scan()
    s.header.nlines = 3  # the header reference is not re-checked when written
    before = state(s)
    with pytest.raises(ValueError, match=r"^Data mismatch with header\.$"):
        call(s)
    assert state(s) == before


@pytest.mark.parametrize("call, message", [
    (lambda s: s._rotate(45), "degrees must be 90, 180, or 270."),
    (lambda s: s._rotated(45), "degrees must be 90, 180, or 270."),
    (lambda s: s._rectangle_select(1, 1, 0, 3), "Line range out of bounds for nlines=3"),
    (lambda s: s._zgate_ip(0.5, 0), "Length must be a positive integer."),
    (lambda s: s._zgate_copy(2.0, 4), "Threshold must be between 0.0 and 1.0."),
    (lambda s: s._time_range_select_ip(100.0, 50.0),
     "Invalid time range [100.000000, 50.000000] ns: the scan covers [0.000000, 290.000000] ns"),
    (lambda s: s._downsample(0), "Downsampling factor must be at least 1."),
    (lambda s: s._downsampled(31), "Downsampling factor cannot be greater than scan length."),
    (lambda s: s._rotate(360), None),  # a full turn changes nothing and needs no signal
    (lambda s: s._rotated(0), None),
])
def test_argument_errors_come_before_the_header_check(call, message):
    s = numbered_scan()
    s.header.nlines = 3
    before = state(s)
    if message is None:
        call(s)
    else:
        with pytest.raises(ValueError) as err:
            call(s)
        assert str(err.value) == message
    assert state(s) == before


def test_docstrings_and_signatures():
    expected = {
        "_downsample": "_downsample(self, factor: int, mode: str = 'decimate') -> None",
        "_downsampled": "_downsampled(self, factor: int, mode: str = 'decimate') -> _orvane.SAMScan",
        "_rotate": "_rotate(self, degrees: int) -> None",
        "_mirrored": "_mirrored(self, orientation: str) -> _orvane.SAMScan",
        "_rectangle_select": "_rectangle_select(self, line_start: int, line_end: int, col_start: int, "
                             "col_end: int) -> _orvane.SAMScan",
        "_time_range_select_ip": "_time_range_select_ip(self, start_time: float, end_time: float) -> None",
        "_zgate_copy": "_zgate_copy(self, threshold: float = 0.2, length: int = 2000) -> _orvane.SAMScan",
        "_zgate_ip": "_zgate_ip(self, threshold: float, length: int) -> None",
    }
    for name, signature in expected.items():
        assert getattr(SAMScan, name).__doc__.split("\n")[0] == signature
    assert SAMScan._downsample.__doc__.endswith(
        "The samplerate, scanlen and downsample_factor are updated; existing starts are divided by ``factor``.")
    assert SAMScan._rotate.__doc__.split("\n", 2)[2].startswith(
        "Rotate the spatial grid clockwise in place by 90, 180 or 270 degrees.")
    assert SAMScan._zgate_ip.__doc__.endswith("Apply threshold-based gating in place (see ``_zgate_copy``).")


# ---- a transformed scan is not its file --------------------------------------------------------------------

SCAN_CHANGES = {
    "rotate": lambda s, inplace: s.rotate(90, inplace=inplace),
    "rotate 180": lambda s, inplace: s.rotate(180, inplace=inplace),
    "mirror": lambda s, inplace: s.mirror("x", inplace=inplace),
    "crop": lambda s, inplace: s.crop(0, 1, 0, 3, inplace=inplace),
    "zgate": lambda s, inplace: s.zgate(0.0, 10, inplace=inplace),
    "time_window": lambda s, inplace: s.time_window(0.0, 50.0, inplace=inplace),
    "downsample": lambda s, inplace: s.downsample(2, inplace=inplace),
}


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("change", SCAN_CHANGES)
def test_a_transformed_scan_is_no_longer_its_source_file(tmp_path, change, mmap):
    path = tmp_path / "grid.h5sam"
    numbered_scan(starts=[10] * 6).to_h5sam(str(path))
    scan = SAMScan(str(path), mmap=mmap)
    assert scan.source_file == str(path)
    new = SCAN_CHANGES[change](scan, False)
    assert new.source_file is None
    assert scan.source_file == str(path)  # the source of a copy form stays its file
    SCAN_CHANGES[change](scan, True)
    assert scan.source_file is None


@pytest.mark.parametrize("step, kept", [
    ("quarter turns of zero", True),
    ("set_labels", True),
    ("samlabels", True),
    ("copy", False),
    ("pickle", False),
    ("header", False),
    ("path", False),
    ("file replaced", False),
    ("file changed in place", False),
])
def test_only_label_changes_keep_a_scan_its_source_file(tmp_path, step, kept):
    import os
    import pickle

    path = tmp_path / "grid.h5sam"
    numbered_scan().to_h5sam(str(path))
    scan = SAMScan(str(path))
    if step == "quarter turns of zero":
        scan.rotate(360, inplace=True)
    elif step == "set_labels":
        scan.set_labels([1] * 6, ["healthy", "pit"])
    elif step == "samlabels":
        scan.samlabels = SAMLabels(np.zeros(6, np.int8), ["healthy"])
    elif step == "copy":
        scan = scan.copy()
    elif step == "pickle":
        scan = pickle.loads(pickle.dumps(scan))
    elif step == "header":
        scan.header = scan.header
    elif step == "path":
        scan.path = str(path)
    elif step == "file replaced":
        numbered_scan().to_h5sam(str(path))
    else:
        os.utime(path, ns=(1, 1))
    assert scan.source_file == (str(path) if kept else None)
    assert scan.path == str(path)  # where it came from is still told


def test_scans_remember_their_file_by_absolute_path(tmp_path, monkeypatch):
    numbered_scan().to_h5sam(str(tmp_path / "grid.h5sam"))
    monkeypatch.chdir(tmp_path)
    for scan in (SAMScan("grid.h5sam"), SAMScan("./grid.h5sam", mmap=True)):
        assert scan.path == scan.source_file == str(tmp_path / "grid.h5sam")
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert scan.source_file == str(tmp_path / "grid.h5sam") and scan.data.shape == (6, 30)
