"""A model's predictions: computed over A-scans in blocks, kept beside the labels of a file, never over them."""

import json
import os

import h5py
import numpy as np
import pytest

import orvane
from orvane.predictions import Predictions

sklearn_linear = pytest.importorskip("sklearn.linear_model")

NLINES, COLS, WIDTH = 6, 5, 48


def make_scan(seed=0, names=("healthy", "void")):
    """A scan whose class-1 A-scans carry a strong echo, and a file of it."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 2, NLINES * COLS).astype(np.int8)
    data = rng.integers(-5, 6, (NLINES * COLS, WIDTH)).astype(np.int8)
    data[labels == 1, 10:14] = [80, -100, 90, -30]
    header = orvane.SAMHeader(COLS, NLINES, WIDTH, 100.0, 0, 10.0)
    return orvane.SAMScan.from_data(data, header, samlabels=orvane.SAMLabels(labels, list(names)))


@pytest.fixture
def scan_file(tmp_path):
    path = tmp_path / "part.h5sam"
    make_scan().to_h5sam(str(path))
    return path


@pytest.fixture(scope="module")
def model():
    scan = make_scan(seed=1)
    x = np.asarray(scan.data, dtype=np.float32)
    return sklearn_linear.LogisticRegression(max_iter=500).fit(x, scan.samlabels.labels)


def margin_uncertainty(p):
    ordered = np.sort(p, axis=1)
    return 1.0 - (ordered[:, -1] - ordered[:, -2])


# ---- predicting --------------------------------------------------------------------------


@pytest.mark.parametrize("source", ["scan", "lazy_scan", "path", "dataset", "dataset_path"])
@pytest.mark.parametrize("batch_size", [None, 7])
def test_predictions_match_predict_proba_on_the_same_float32_rows(model, scan_file, tmp_path, source, batch_size):
    scan = orvane.SAMScan(str(scan_file))
    if source == "scan":
        target = scan
    elif source == "lazy_scan":
        target = orvane.SAMScan(str(scan_file), mmap=True)
    elif source == "path":
        target = scan_file
    else:
        dataset = orvane.SAMDataset([scan])
        if source == "dataset":
            target = dataset
        else:
            target = tmp_path / "pool.h5samd"
            dataset.save(str(target))
    seen = []
    pred = orvane.predict(model, target, name="lr", batch_size=batch_size,
                          progress=lambda done, total: seen.append((done, total)))
    expected = model.predict_proba(np.asarray(scan.data).astype(np.float32)).astype(np.float32)
    np.testing.assert_allclose(pred.probabilities, expected, rtol=1e-6, atol=1e-7)
    assert pred.probabilities.dtype == np.float32 and pred.predicted.dtype == np.int8
    assert pred.classes == ["healthy", "void"] and pred.label_names == ["healthy", "void"]
    np.testing.assert_array_equal(pred.predicted, np.argmax(expected, axis=1))
    np.testing.assert_allclose(pred.score, expected.max(axis=1), rtol=1e-6)
    np.testing.assert_allclose(pred.uncertainty, margin_uncertainty(expected), atol=1e-6)
    assert seen[-1] == (len(scan), len(scan)) and [d for d, _ in seen] == sorted(d for d, _ in seen)
    if batch_size:
        assert len(seen) == -(-len(scan) // batch_size)
    if source == "lazy_scan":
        assert not target.loaded
    assert pred.name == "lr" and pred.model["name"] == "LogisticRegression"
    assert pred.model["digest"].startswith("sha256:") and pred.model["library_version"] == orvane.__version__


def test_class_names_map_into_the_scans_label_space_and_missing_names_are_added(scan_file):
    scan = orvane.SAMScan(str(scan_file))
    x = np.asarray(scan.data, dtype=np.float32)
    names = np.where(scan.samlabels.labels == 1, "crack", "healthy")
    model = sklearn_linear.LogisticRegression(max_iter=500).fit(x, names)
    pred = orvane.predict(model, scan)
    assert pred.classes == ["crack", "healthy"]
    assert pred.label_names == ["healthy", "void", "crack"]
    expected = np.where(model.predict(x) == "crack", 2, 0)
    np.testing.assert_array_equal(pred.predicted, expected)


def test_torch_module_runs_in_eval_mode_without_gradients_and_gets_its_mode_back(scan_file):
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    module = torch.nn.Sequential(torch.nn.Linear(WIDTH, 8), torch.nn.Dropout(0.5), torch.nn.Linear(8, 3))
    module.train()
    scan = orvane.SAMScan(str(scan_file))
    pred = orvane.predict(module, scan_file, batch_size=4)
    assert module.training
    module.eval()
    with torch.no_grad():
        expected = torch.softmax(module(torch.from_numpy(np.asarray(scan.data, dtype=np.float32))), 1).numpy()
    np.testing.assert_allclose(pred.probabilities, expected, rtol=1e-5, atol=1e-6)
    # Outputs 0 and 1 are the scan's label codes; output 2 has no name there and is added.
    assert pred.classes == ["healthy", "void", "2"] and pred.label_names == ["healthy", "void", "2"]


class NoProba:
    classes_ = np.array([0, 1])

    def predict(self, x):
        return np.zeros(len(x), int)


@pytest.mark.parametrize(("model_of", "kwargs", "error", "message"), [
    (lambda m: NoProba(), {}, TypeError, "has no predict_proba"),
    (lambda m: sklearn_linear.LogisticRegression(), {}, ValueError, "is not fitted"),
    (lambda m: m, {"name": "a/b"}, ValueError, "predictions name"),
    (lambda m: m, {"name": ""}, ValueError, "predictions name"),
    (lambda m: m, {"batch_size": 0}, ValueError, "batch_size must be a positive integer"),
])
def test_predict_refuses_what_it_cannot_run(model, scan_file, model_of, kwargs, error, message):
    with pytest.raises(error, match=message):
        orvane.predict(model_of(model), scan_file, **kwargs)


def test_predict_refuses_other_inputs(model, tmp_path):
    with pytest.raises(ValueError, match=".h5sam and .h5samd"):
        orvane.predict(model, tmp_path / "part.txt")
    with pytest.raises(TypeError, match="SAMScan, a SAMDataset or a path"):
        orvane.predict(model, np.zeros((3, WIDTH), np.int8))


# ---- storage -------------------------------------------------------------------------------


def stored_labels(path):
    with h5py.File(path, "r") as f:
        return f["labels"][()], [n.decode() for n in f["label_names"][()]]


def test_stored_predictions_round_trip_and_h5py_sees_the_layout(model, scan_file):
    labels_before = stored_labels(scan_file)
    pred = orvane.predict(model, scan_file, name="lr")
    orvane.io.write_predictions(scan_file, pred)
    back = orvane.io.read_predictions(scan_file, "lr")
    for field in ("probabilities", "predicted", "score", "uncertainty"):
        np.testing.assert_array_equal(getattr(back, field), getattr(pred, field))
    assert (back.classes, back.label_names, back.model) == (pred.classes, pred.label_names, pred.model)
    with h5py.File(scan_file, "r") as f:
        group = f["predictions/lr"]
        probabilities = group["probabilities"]
        assert probabilities.dtype == np.float32 and probabilities.shape == (NLINES * COLS, 2)
        assert probabilities.chunks[1] == 2 and probabilities.compression == "gzip"
        assert group["predicted"].dtype == np.int8 and group["score"].dtype == np.float32
        assert [c.decode() for c in group["classes"][()]] == ["healthy", "void"]
        assert json.loads(group.attrs["model"])["digest"] == pred.model["digest"]
    labels_after = stored_labels(scan_file)
    np.testing.assert_array_equal(labels_after[0], labels_before[0])
    assert labels_after[1] == labels_before[1]


@pytest.mark.parametrize("mmap", [False, True])
def test_a_file_with_predictions_still_reads_in_every_reader(model, scan_file, tmp_path, mmap):
    plain = orvane.SAMScan(str(scan_file))
    orvane.io.write_predictions(scan_file, orvane.predict(model, scan_file))
    again = orvane.SAMScan(str(scan_file), mmap=mmap)
    np.testing.assert_array_equal(again.read_rows(0, len(again)), np.asarray(plain.data))
    np.testing.assert_array_equal(again.samlabels.labels, plain.samlabels.labels)
    assert again.header == plain.header
    pooled = orvane.SAMDataset.convert_from_paths([str(scan_file)], str(tmp_path / "pool.h5samd"))
    np.testing.assert_array_equal(pooled.X, np.asarray(plain.data, dtype=np.float32))


def test_named_sets_are_kept_side_by_side_and_a_name_is_replaced(model, scan_file):
    first = orvane.predict(model, scan_file, name="a")
    orvane.io.write_predictions(scan_file, first)
    flipped = Predictions(name="a", probabilities=first.probabilities[:, ::-1].copy(), classes=first.classes,
                          predicted=1 - first.predicted, label_names=first.label_names, score=first.score,
                          uncertainty=first.uncertainty, model={"name": "flipped"})
    orvane.io.write_predictions(scan_file, orvane.predict(model, scan_file, name="b"))
    orvane.io.write_predictions(scan_file, flipped)
    assert orvane.io.prediction_names(scan_file) == ["a", "b"]
    assert orvane.io.read_predictions(scan_file, "a").model == {"name": "flipped"}
    np.testing.assert_array_equal(orvane.io.read_predictions(scan_file, "b").predicted, first.predicted)


def test_pooled_files_keep_predictions_per_row(model, scan_file, tmp_path):
    path = tmp_path / "pool.h5samd"
    orvane.SAMDataset([orvane.SAMScan(str(scan_file)), make_scan(seed=2)]).save(str(path))
    pred = orvane.predict(model, path)
    orvane.io.write_predictions(path, pred)
    np.testing.assert_array_equal(orvane.io.read_predictions(path).probabilities, pred.probabilities)
    assert len(orvane.SAMDataset.load(str(path))) == 2 * NLINES * COLS


@pytest.mark.parametrize(("change", "error", "message"), [
    ("rows", ValueError, "rows of predictions for a file of"),
    ("predicted", ValueError, "names no label"),
    ("negative", ValueError, r"predicted\[0\] = -1 names no label"),
    ("columns", ValueError, "columns for"),
    ("name", ValueError, "predictions name"),
])
def test_refused_writes_leave_the_file_as_it_was(model, scan_file, change, error, message):
    pred = orvane.predict(model, scan_file)
    fields = {"name": pred.name, "probabilities": pred.probabilities, "classes": pred.classes,
              "predicted": pred.predicted, "label_names": pred.label_names, "score": pred.score,
              "uncertainty": pred.uncertainty, "model": pred.model}
    if change == "rows":
        fields.update({key: fields[key][:-1] for key in ("probabilities", "predicted", "score", "uncertainty")})
    elif change == "predicted":
        fields["predicted"] = np.full_like(pred.predicted, 5)
    elif change == "negative":
        fields["predicted"] = np.full_like(pred.predicted, -1)
    elif change == "columns":
        fields["classes"] = ["healthy"]
    else:
        fields["name"] = ".."
    before = scan_file.read_bytes()
    with pytest.raises(error, match=message):
        orvane.io.write_predictions(scan_file, Predictions(**fields))
    assert scan_file.read_bytes() == before
    assert sorted(os.listdir(scan_file.parent)) == [scan_file.name]


def test_reading_a_missing_set_names_it(scan_file):
    assert orvane.io.prediction_names(scan_file) == []
    with pytest.raises(RuntimeError, match="no predictions named 'nope'"):
        orvane.io.read_predictions(scan_file, "nope")


# ---- on a scan -------------------------------------------------------------------------------


@pytest.mark.parametrize("mmap", [False, True])
def test_a_scan_saves_into_its_own_file_and_stays_that_file(model, scan_file, mmap):
    scan = orvane.SAMScan(str(scan_file), mmap=mmap)
    assert scan.prediction_names == []
    for name in ("first", "second"):
        scan.save_predictions(orvane.predict(model, scan, name=name))
    assert scan.source_file == str(scan_file)
    assert scan.prediction_names == ["first", "second"]
    np.testing.assert_array_equal(scan.predictions("second").predicted,
                                  orvane.io.read_predictions(scan_file, "second").predicted)
    # Labels on disk are untouched, and a lazy scan still reads its signals.
    np.testing.assert_array_equal(stored_labels(scan_file)[0], scan.samlabels.labels)
    np.testing.assert_array_equal(scan.read_rows(0, 3), np.asarray(make_scan().data)[:3])


@pytest.mark.parametrize("derive", [
    lambda s: s.copy(),
    lambda s: s.mirror("x"),
    lambda s: make_scan(),
    lambda s: orvane.SAMDataset([s]).get_cube_scan(0),
])
def test_a_scan_that_is_not_its_file_any_more_cannot_save(model, scan_file, derive):
    derived = derive(orvane.SAMScan(str(scan_file)))
    before = scan_file.read_bytes()
    pred = orvane.predict(model, derived)
    with pytest.raises(ValueError, match="not the file it was read from"):
        derived.save_predictions(pred)
    with pytest.raises(ValueError, match="not the file it was read from"):
        derived.predictions()
    assert derived.prediction_names == []
    assert scan_file.read_bytes() == before


def test_a_scan_whose_file_changed_on_disk_refuses_to_save(model, scan_file):
    scan = orvane.SAMScan(str(scan_file))
    orvane.io.write_predictions(scan_file, orvane.predict(model, scan, name="elsewhere"))
    before = scan_file.read_bytes()
    with pytest.raises(ValueError, match="not the file it was read from"):
        scan.save_predictions(orvane.predict(model, scan))
    assert scan_file.read_bytes() == before


def set_code(group):
    group["predicted"][0] = 9


def drop_a_score(group):
    del group["score"]
    group["score"] = np.zeros(3, np.float32)


def link_elsewhere(group):
    del group["probabilities"]
    group["probabilities"] = h5py.SoftLink("/data")


@pytest.mark.parametrize(("damage", "message"), [
    (set_code, r"predicted\[0\] = 9 names no label"),
    (drop_a_score, "score has 3 values for 30 rows"),
    (link_elsewhere, "probabilities"),
])
def test_a_damaged_stored_set_is_refused_with_its_fault(model, scan_file, damage, message):
    orvane.io.write_predictions(scan_file, orvane.predict(model, scan_file))
    with h5py.File(scan_file, "r+") as f:
        damage(f["predictions/default"])
    with pytest.raises(RuntimeError, match=message):
        orvane.io.read_predictions(scan_file)
    assert orvane.SAMScan(str(scan_file)).samlabels.labels.shape == (NLINES * COLS,)


def test_torch_module_sees_eval_mode_no_gradients_and_the_librarys_thread_limit(scan_file):
    torch = pytest.importorskip("torch")

    class Spy(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = torch.nn.Linear(WIDTH, 2)
            self.seen = []

        def forward(self, x):
            self.seen.append((self.training, torch.is_grad_enabled(), torch.get_num_threads(), x.dtype))
            return self.linear(x)

    spy = Spy()
    threads_before, torch_before = orvane.get_num_threads(), torch.get_num_threads()
    orvane.set_num_threads(1)
    try:
        orvane.predict(spy, scan_file, batch_size=16)
    finally:
        orvane.set_num_threads(threads_before)
    assert spy.seen == [(False, False, 1, torch.float32)] * 2
    assert spy.training and torch.get_num_threads() == torch_before
