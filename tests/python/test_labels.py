import gc
import warnings

import numpy as np
import pytest

from _orvane import SAMLabels, merge_labels

WARNING = "label_names provided but label 0 name is not 'healthy'. Changing first label name to 'healthy'."


def state(lab):
    return lab.labels.tolist(), lab.label_names


# ---- construction ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("names", [[], ["healthy"], ["x"]])
def test_empty_labels_are_refused_before_any_warning(names):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=r"^Labels array cannot be empty\.$"):
            SAMLabels([], names)


def test_wrong_first_name_is_replaced_with_one_python_warning_and_nothing_on_stdout(capfd):
    with pytest.warns(UserWarning) as caught:
        lab = SAMLabels(np.array([0, 1], dtype=np.int64), ["crack", "void"])
    assert [str(w.message) for w in caught] == [WARNING]
    assert caught[0].filename == __file__  # attributed to the calling line
    assert capfd.readouterr().out == ""
    assert state(lab) == ([0, 1], ["healthy", "void"])


def test_warning_turned_into_an_error_raises_it_instead_of_building_labels():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="label 0 name is not 'healthy'"):
            SAMLabels([0, 1], ["crack", "void"])


def scan_file_named_crack_and_void(tmp_path):
    """A two-signal .h5sam whose label names do not start with 'healthy'."""
    import h5py

    from _orvane import SAMHeader, SAMScan
    path = tmp_path / "named.h5sam"
    SAMScan.from_data(np.zeros((2, 4), np.int8), SAMHeader(1, 2, 4, 100.0, 0, 1.0)).to_h5sam(path)
    with h5py.File(path, "r+") as f:
        del f["label_names"]
        f["labels"][...] = [0, 1]
        f["label_names"] = np.array([b"crack", b"void"])
    return path


def test_warning_of_labels_read_from_a_file_reaches_python(tmp_path):
    from _orvane import SAMScan
    path = scan_file_named_crack_and_void(tmp_path)
    with pytest.warns(UserWarning, match=r"^label_names provided but label 0 name is not 'healthy'\."):
        scan = SAMScan(path, mmap=True)
    assert scan.label_names == ["healthy", "void"]


CONVERT_WITH_WARNINGS = """
import sys, warnings
import _orvane
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    _orvane.io.convert_h5sam_to_h5samd([sys.argv[1]], sys.argv[2])
    sum(range(10))  # a few bytecodes: warnings of library threads arrive at the next one
print(len(caught), all(w.category is UserWarning for w in caught))
"""


def test_warnings_of_labels_built_on_library_threads_reach_python_without_deadlock(tmp_path):
    import os
    import subprocess
    import sys

    path = scan_file_named_crack_and_void(tmp_path)
    import _orvane
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(_orvane.__file__),
                                                       os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, "-c", CONVERT_WITH_WARNINGS, str(path), str(tmp_path / "out.h5samd")],
                         capture_output=True, text=True, env=env, timeout=600)
    assert run.returncode == 0, run.stderr
    count, all_user_warnings = run.stdout.split()
    assert int(count) >= 1 and all_user_warnings == "True"


@pytest.mark.parametrize("names", [["HEALTHY", "crack"], ["healthy"], []])
def test_first_name_spelled_healthy_in_any_case_is_kept_silently(names):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lab = SAMLabels((0, 1), names)
    assert lab.label_names == names  # no "healthy" is inserted into an empty list


@pytest.mark.parametrize("labels", [[0, 2, -1], (0, 2, -1), np.array([0, 2, -1], dtype=np.int64),
                                    np.array([0, 2, -1], dtype=np.int8), np.array([0, 2, -1], dtype=np.int16),
                                    np.array([-1, 9, 2, 9, 0], dtype=np.int32)[::-2],
                                    np.array([0, 2, -1], dtype=">i8")])
def test_labels_accept_any_integer_sequence(labels):
    lab = SAMLabels(labels)
    assert lab.labels.dtype == np.int8 and lab.labels.tolist() == [0, 2, -1]


@pytest.mark.parametrize("labels", [[0, 1.0], ["0"], np.array([0.0, 1.0]), np.zeros((2, 2), dtype=np.int8)])
def test_labels_that_are_not_integers_are_a_type_error(labels):
    with pytest.raises(TypeError):
        SAMLabels(labels)


def test_default_object_is_empty_and_cannot_be_copied():
    lab = SAMLabels()
    assert len(lab) == 0 and lab.label_names == [] and not lab.is_labeled()
    assert lab.labels.shape == (0,) and lab.unique_labels == [] and lab.num_classes == 0
    with pytest.raises(ValueError, match="^Labels array cannot be empty.$"):
        lab.copy()
    with pytest.raises(ValueError, match="^max_label: no labels$"):
        lab.max_label()


def test_class_constants():
    assert (SAMLabels.LABEL_UNLABELED, SAMLabels.LABEL_NAME_UNLABELED) == (-1, "unlabeled")
    assert (SAMLabels.LABEL_HEALTHY, SAMLabels.LABEL_NAME_HEALTHY) == (0, "healthy")


# ---- names --------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, value",
    [
        ("LABEL5", 5), ("label 5", 5), ("label5x", 5), ("label+5", 5), ("label\t 005", 5),
        ("label261", 5),  # low 8 bits of 261
        ("label4", -1), ("label0", -1), ("label-5", -1), ("label", -1), ("labelx", -1),
        ("label4294967301", -1),  # 2**32 + 5 is outside 32 bits, not wrapped to 5
        ("lab", -1), ("", -1), ("xlabel5", -1),
        ("Healthy", 0), ("UNLABELED", -1),
    ],
)
def test_name_to_value_without_registered_names(name, value):
    assert SAMLabels([0, 5, 5]).name_to_value(name) == value


def test_registered_names_resolve_case_insensitively_first_match_wins():
    lab = SAMLabels([0, 1, 2, 3], ["healthy", "Crack", "crack", "label1"])
    assert [lab.name_to_value(n) for n in ("CRACK", "crack", "LABEL1", "label2", " crack")] == [1, 1, 3, 2, -1]


@pytest.mark.parametrize("value, name", [(0, "healthy"), (-1, "unlabeled"), (1, "a"), (2, "b"), (5, "label5"),
                                         (-3, "N/A"), (-128, "N/A"), (127, "label127")])
def test_label_name_val(value, name):
    assert SAMLabels([0], ["HEALTHY", "a", "b"]).label_name_val(value) == name


def test_label_name_val_of_zero_ignores_the_stored_first_name():
    assert SAMLabels([0, 1], ["Healthy", "a"]).label_name(0) == "healthy"


@pytest.mark.parametrize("value", [128, -129])
def test_label_name_val_refuses_values_outside_int8(value):
    with pytest.raises(TypeError):
        SAMLabels([0]).label_name_val(value)


@pytest.mark.parametrize("index", [-1, 3, 2**40])
def test_label_name_refuses_indices_outside_without_wrapping(index):
    with pytest.raises(IndexError, match="^label index out of range$"):
        SAMLabels([0, 1, 2]).label_name(index)


@pytest.mark.parametrize("name, expected", [("Unlabeled", True), ("HEALTHY", True), ("label5", False),
                                            ("CRACK", True), ("", False)])
def test_has_name(name, expected):
    assert SAMLabels([0, 5], ["healthy", "crack"]).has_name(name) is expected
    if name in ("Unlabeled", "HEALTHY"):
        assert SAMLabels([0, 5]).has_name(name)


# ---- queries, integrity -------------------------------------------------------------------------------------------


def test_all_unlabeled_object():
    lab = SAMLabels([-1, -1, -1], ["healthy"])
    lab.verify_integrity()
    assert not lab.is_labeled() and lab.max_label() == -1 and lab.num_classes == 0 and lab.unique_labels == []
    one_hot = lab.to_one_hot()
    assert one_hot.dtype == np.float32 and one_hot.shape == (3, 1) and not one_hot.any()
    assert lab.class_distribution() == {"unlabeled": 3}


def test_queries_and_one_hot_use_the_value_as_column():
    lab = SAMLabels([0, 5, 5, -2, -1])
    assert (lab.max_label(), lab.num_classes, lab.unique_labels) == (5, 2, [-2, 0, 5])
    np.testing.assert_array_equal(lab.to_one_hot(), [[1, 0], [0, 0], [0, 0], [0, 0], [0, 0]])


@pytest.mark.parametrize(
    "labels, names, message",
    [
        ([0, -2, 7], ["healthy"], "Labels array contains invalid values (less than -1)."),
        ([0, 1, 2], ["healthy", "a"], "Label names list does not cover all label indices."),
        ([0, 1], ["Healthy", "a"], "First label name must be 'healthy' if label names are provided."),
        ([0, 1, 2], ["healthy", "a", "a"], "Duplicate label name found: a"),
        ([0], ["healthy", "a", "b", "healthy", "b"], "Duplicate label name found: healthy"),
    ],
)
def test_verify_integrity_reports_the_first_failure(labels, names, message):
    lab = SAMLabels(labels, names)
    with pytest.raises(ValueError) as err:
        lab.verify_integrity()
    assert str(err.value) == message


@pytest.mark.parametrize("labels, names", [([0, 1, 2], ["healthy", "a", "A"]), ([-1, -1], ["healthy"]),
                                           ([0, 9], []), ([3], ["healthy", "a", "b", "c"])])
def test_verify_integrity_passes(labels, names):
    SAMLabels(labels, names).verify_integrity()


# ---- masks and encodings ------------------------------------------------------------------------------------------


LABELS = [0, 1, 2, -1, 1]
NAMES = ["healthy", "crack", "void"]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda lab: lab._healthy_mask(), [1, 0, 0, 0, 0]),
        (lambda lab: lab._labeled_mask(), [1, 1, 1, 0, 1]),
        (lambda lab: lab._unlabeled_mask(), [0, 0, 0, 1, 0]),
        (lambda lab: lab._mask(1), [0, 1, 0, 0, 1]),
        (lambda lab: lab._mask("VOID"), [0, 0, 1, 0, 0]),
    ],
)
def test_masks(call, expected):
    m = call(SAMLabels(LABELS, NAMES))
    assert m.dtype == np.uint8 and m.tolist() == expected


@pytest.mark.parametrize(
    "positive, expected",
    [
        (1, [0, 1, 0, -1, 1]),
        ("Crack", [0, 1, 0, -1, 1]),
        (0, [1, 0, 0, -1, 0]),
        (-1, [0, 0, 0, 1, 0]),
        ("unlabeled", [0, 0, 0, 1, 0]),
        (7, [0, 0, 0, -1, 0]),
    ],
)
def test_to_binary(positive, expected):
    b = SAMLabels(LABELS, NAMES).to_binary(positive)
    assert b.dtype == np.int8 and b.tolist() == expected


@pytest.mark.parametrize("positive", [200, 1.0, None])
def test_to_binary_refuses_other_types(positive):
    with pytest.raises(TypeError):
        SAMLabels(LABELS, NAMES).to_binary(positive)


@pytest.mark.parametrize(
    "labels, names, expected",
    [
        ([-1, 0, 3], [], [("healthy", 1), ("label3", 1), ("unlabeled", 1)]),
        ([2, 2, 1, -1], ["healthy", "zeta", "alpha"], [("alpha", 2), ("unlabeled", 1), ("zeta", 1)]),
        ([-3, -3, -2], [], [("N/A", 1)]),  # same name: the larger value's count wins
    ],
)
def test_class_distribution_is_ordered_by_name(labels, names, expected):
    assert list(SAMLabels(labels, names).class_distribution().items()) == expected


# ---- clean_labels and relabel -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "labels, names, expected",
    [
        ([0, 2, 5, -1], ["healthy", "a", "b", "c", "d", "e"], ([0, 1, 2, -1], ["healthy", "b", "e"])),
        ([3, 3], [], ([1, 1], ["healthy", "label3"])),
        ([0, 7], [], ([0, 1], ["healthy", "label7"])),
        ([-1, -1], ["healthy", "x"], ([-1, -1], ["healthy"])),
        ([-3, 0, 2], ["healthy", "a", "b"], ([1, 0, 2], ["healthy", "label-3", "b"])),
    ],
)
def test_clean_labels_compacts(labels, names, expected):
    lab = SAMLabels(labels, names)
    lab.clean_labels()
    assert state(lab) == expected


def test_clean_labels_writes_through_to_an_earlier_view():
    lab = SAMLabels([4, 0, 4, -1])
    view = lab.labels
    lab.clean_labels()
    assert view.tolist() == [1, 0, 1, -1]
    view[0] = 0
    assert lab[0] == 0


def test_labels_view_is_writable_keeps_the_object_alive_and_cannot_be_replaced():
    lab = SAMLabels([0, 1, 2], ["healthy", "a", "b"])
    view = lab.labels
    view[0] = 3
    assert lab[0] == 3
    with pytest.raises(AttributeError):
        lab.labels = np.zeros(3, dtype=np.int8)
    del lab
    gc.collect()
    assert view.tolist() == [3, 1, 2]


def test_label_names_returns_a_copy():
    lab = SAMLabels([0, 1], ["healthy", "a"])
    lab.label_names.append("b")
    assert lab.label_names == ["healthy", "a"]


CRACK_VOID = ([0, 1, 2], ["healthy", "crack", "void"])


@pytest.mark.parametrize(
    "labels, names, mapping, expected",
    [
        ([0, 1, 2, 2], ["healthy", "a", "b"], {1: 2, 2: 1}, ([0, 2, 1, 1], ["healthy", "a", "b"])),
        (*CRACK_VOID, {"crack": "void"}, ([0, 1, 1], ["healthy", "void"])),
        (*CRACK_VOID, {1: "pit"}, ([0, 1, 2], ["healthy", "pit", "void"])),
        (*CRACK_VOID, {"CRACK": "Void"}, ([0, 1, 1], ["healthy", "Void"])),  # the mapping's spelling wins
        ([0, 1, 1], [], {1: "pit"}, ([0, 1, 1], ["healthy", "label1"])),  # no names: no rename survives
        ([0, 3, 3], ["healthy", "a", "b", "c"], {3: "unlabeled"}, ([0, 1, 1], ["healthy", "unlabeled"])),
        ([0, -1, 1], ["healthy", "a"], {"unlabeled": 0}, ([0, 0, 1], ["healthy", "a"])),
        ([0, 1, 2], ["healthy", "a", "b"], {2: -1}, ([0, 1, -1], ["healthy", "a"])),
        ([0, 1, 2], ["healthy", "a", "b"], {258: 255}, ([0, 1, -1], ["healthy", "a"])),  # low 8 bits
        ([0, 1, 2], ["healthy", "a", "b"], {True: 2}, ([0, 1, 1], ["healthy", "b"])),
        # integer keys are applied before string keys whatever the dict order
        ([0, 1, 2], ["healthy", "a", "b"], {"b": "z", 1: 2}, ([0, 1, 1], ["healthy", "z"])),
    ],
)
def test_relabel(labels, names, mapping, expected):
    lab = SAMLabels(labels, names)
    view = lab.labels
    lab.relabel(mapping)
    assert state(lab) == expected
    assert view.tolist() == expected[0]


def test_relabel_unknown_name_raises_key_error_and_changes_nothing():
    lab = SAMLabels([0, 1, 2], ["healthy", "a", "b"])
    with pytest.raises(KeyError) as err:
        lab.relabel({1: 2, "nonexistent": 1})
    assert err.value.args == ("Label name not found: nonexistent",)
    assert state(lab) == ([0, 1, 2], ["healthy", "a", "b"])


@pytest.mark.parametrize("mapping, error, message",
                         [({1.5: 2}, RuntimeError, "bad cast"), ({1: None}, RuntimeError, "bad cast"),
                          ({2**64: 1}, RuntimeError, "bad cast"), ({np.int64(1): 2}, RuntimeError, "bad cast"),
                          ([(1, 2)], TypeError, "incompatible function arguments")])
def test_relabel_argument_conversion(mapping, error, message):
    lab = SAMLabels([0, 1, 2], ["healthy", "a", "b"])
    with pytest.raises(error, match=message):
        lab.relabel(mapping)
    assert lab.labels.tolist() == [0, 1, 2]


# ---- merge, take, copy, factories, dict form ----------------------------------------------------------------------


def test_merge_by_name_ignores_case_and_keeps_the_first_spelling():
    a = SAMLabels([0, 1], ["healthy", "Crack"])
    b = SAMLabels([2, -1], ["healthy", "void", "crack"])
    assert state(merge_labels([a, b])) == ([0, 1, 1, -1], ["healthy", "Crack"])
    assert state(a.merge(b)) == state(merge_labels([a, b]))
    assert state(a) == ([0, 1], ["healthy", "Crack"]) and state(b) == ([2, -1], ["healthy", "void", "crack"])


def test_merge_ignores_white_space_around_names_and_drops_it():
    a = SAMLabels([1, 2], ["healthy", "void ", " healthy"])
    b = SAMLabels([1, 2], ["healthy", "Void", "\tcrack\n"])
    assert state(merge_labels([a, b])) == ([1, 0, 1, 2], ["healthy", "void", "crack"])


def test_merge_matches_auto_names_and_healthy_spellings():
    a = SAMLabels([3, 0])  # unnamed 3 is "label3"
    b = SAMLabels([1, 2, 2], ["healthy", "Healthy", "LABEL3"])
    c = SAMLabels([1], ["healthy", "pit"])
    assert state(merge_labels([a, b, c])) == ([1, 0, 0, 1, 1, 2], ["healthy", "label3", "pit"])


# The instances are made inside the test: objects built at collection time live
# until the interpreter exits, where the module's leak check reports them.
@pytest.mark.parametrize("make_instances, message", [
    (lambda: [SAMLabels([0])], "At least two SAMLabels instances are required to merge."),
    (lambda: [], "At least two SAMLabels instances are required to merge."),
    (lambda: [SAMLabels(), SAMLabels()], "Labels array cannot be empty."),
    (lambda: [SAMLabels([1], ["healthy", f"c{i}"]) for i in range(128)], "merge_labels: more than 127 classes"),
])
def test_merge_labels_refusals(make_instances, message):
    with pytest.raises(ValueError) as err:
        merge_labels(make_instances())
    assert str(err.value) == message


def test_merge_of_127_classes_is_accepted():
    merged = merge_labels([SAMLabels([1], ["healthy", f"c{i}"]) for i in range(127)])
    assert merged.max_label() == 127 and len(merged.label_names) == 128


@pytest.mark.parametrize("call", [lambda a: a.merge(None), lambda a: merge_labels([a, None])])
def test_merge_refuses_none(call):
    with pytest.raises(TypeError):
        call(SAMLabels([0]))


def test_take_copy_and_independence():
    lab = SAMLabels([5, 6, 7], ["healthy", "a"])
    taken = lab.take([2, 0, 2])
    assert state(taken) == ([7, 5, 7], ["healthy", "a"])
    c = lab.copy()
    c.labels[0] = 0
    c.relabel({6: 1})
    assert state(lab) == ([5, 6, 7], ["healthy", "a"])


@pytest.mark.parametrize("indices, error, message", [
    ([], ValueError, "^Cannot take an empty index set.$"),
    ([0, 3], IndexError, "^label index out of range$"),
    ([-1], TypeError, "incompatible function arguments"),
])
def test_take_refusals(indices, error, message):
    with pytest.raises(error, match=message):
        SAMLabels([5, 6, 7]).take(indices)


def test_create_unlabeled():
    assert state(SAMLabels.create_unlabeled(num_signals=3)) == ([-1, -1, -1], ["healthy"])
    assert state(SAMLabels.create_unlabeled(0)) == ([], ["healthy"])  # the labels of a scan without signals
    with pytest.raises(TypeError):
        SAMLabels.create_unlabeled(-1)


@pytest.mark.parametrize("index, value", [(0, 4), (2, 6), (-1, 6), (-3, 4)])
def test_getitem_wraps_negative_indices_once(index, value):
    assert SAMLabels([4, 5, 6])[index] == value


@pytest.mark.parametrize("index", [3, -4, 2**62])
def test_getitem_out_of_range(index):
    with pytest.raises(IndexError, match="^label index out of range$"):
        SAMLabels([4, 5, 6])[index]


@pytest.mark.parametrize("key", [
    slice(1, 4), slice(None, None, -2), slice(10, 20), [4, -1, 0, 4], np.array([], np.int64),
    np.array([True, False, True, False, False, True]), np.array([-6, 5], np.int64),
])
def test_getitem_selects_as_numpy_does(key):
    values = np.array([0, 1, -1, 2, 1, 0], np.int8)
    got = SAMLabels(values, ["healthy", "a", "b"])[key]
    assert isinstance(got, np.ndarray) and got.dtype == np.int8
    np.testing.assert_array_equal(got, values[key])


@pytest.mark.parametrize("key, error, message", [
    (np.array([True, False]), IndexError, "one element per row: 3 rows, 2 elements"),
    ([0, 3], IndexError, "^label index out of range$"),
    ([0.5, 1.0], TypeError, "^label indices must hold integers\\.$"),
    ([[0, 1]], ValueError, "^label indices must be a 1-D array of row numbers, not 2-D\\.$"),
])
def test_getitem_refuses_what_numpy_would(key, error, message):
    with pytest.raises(error, match=message):
        SAMLabels([4, 5, 6])[key]


def test_dict_round_trip():
    lab = SAMLabels([0, -1, 2], ["healthy", "a", "b"])
    d = lab.to_dict()
    assert list(d.items()) == [("labels", [0, -1, 2]), ("label_names", ["healthy", "a", "b"])]
    assert state(SAMLabels.from_dict(d)) == state(lab)


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"labels": [0, 1]}, ([0, 1], ["healthy"])),
        ({"labels": [0, 1], "label_names": ("x", "y")}, ([0, 1], ["healthy"])),  # a tuple is ignored
        ({"labels": [0, 1], "label_names": ["x", "y"]}, ([0, 1], ["healthy", "y"])),
    ],
)
def test_from_dict(data, expected):
    assert state(SAMLabels.from_dict(data)) == expected


@pytest.mark.parametrize(
    "data, error, message",
    [
        ({"labels": (0, 1)}, ValueError, "^Labels array cannot be empty.$"),
        ({}, ValueError, "^Labels array cannot be empty.$"),
        ({"labels": np.array([0, 1])}, ValueError, "^Labels array cannot be empty.$"),
        ([("labels", [0])], RuntimeError, "^bad cast$"),
        ({"labels": [0, 200]}, RuntimeError, "^bad cast$"),
        ({"labels": [0, "1"]}, RuntimeError, "^bad cast$"),
        ({"labels": [0], "label_names": ["healthy", 3]}, RuntimeError, "^bad cast$"),
    ],
)
def test_from_dict_refusals(data, error, message):
    with pytest.raises(error, match=message):
        SAMLabels.from_dict(data)


def test_from_dict_survives_items_that_change_the_list_while_converting():
    labels = []

    class ClearsTheList:
        def __index__(self):
            labels.clear()
            return 1

    labels.extend([ClearsTheList(), 2, 3])
    assert state(SAMLabels.from_dict({"labels": labels})) == ([1, 2, 3], ["healthy"])


def test_class_distribution_signature_shows_key_and_value_types():
    assert SAMLabels.class_distribution.__nb_signature__[0][0] == "def class_distribution(self) -> dict[str, int]"
