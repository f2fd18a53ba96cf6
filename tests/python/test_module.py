import subprocess
import sys
import types

import numpy as np
import pytest

import _orvane


def test_submodules_are_real_submodules_with_docstrings():
    assert _orvane.preprocessing.__name__ == "_orvane.preprocessing"
    assert _orvane.utils.__name__ == "_orvane.utils"
    assert _orvane.io.__name__ == "_orvane.io"
    assert _orvane.preprocessing.__doc__ == (
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as ``data`` (``gate``: of the "
        "kept columns), or writes it into the array passed as ``out`` and returns that.")
    assert _orvane.utils.__doc__ == "Utility functions for signal analysis."
    assert _orvane.io.__doc__ == "Reading and writing .h5sam / .h5samd files."


def test_module_docstring_names_module_and_library():
    assert "orvane" in _orvane.__doc__ and "liborvane" in _orvane.__doc__


def test_module_contents_are_registered_in_order():
    assert [n for n in vars(_orvane) if not n.startswith("__")] == [
        "SAMHeader", "SAMLabels", "merge_labels", "SAMScan", "SAMDataset", "BatchIterator", "set_num_threads",
        "get_num_threads", "preprocessing", "utils", "io"]
    # (the orvane package adds its readers of instruments' files, plain Python functions, once imported)
    registered = [n for n, v in vars(_orvane.io).items()
                  if not n.startswith("__") and not isinstance(v, types.FunctionType)]
    assert registered == [
        "read_h5sam", "write_h5sam", "read_h5samd", "convert_h5sam_to_h5samd", "file_kind",
        # the conversion in steps, for engines that spread it over processes
        "check_conversion_paths", "summarize_h5sam", "plan_conversion", "pack_conversion_chunks",
        "write_planned_h5samd", "_h5samd_X_layout", "_write_file_atomically", "storage_layout",
        # the labels of a stored file replaced in place of nothing else
        "rewrite_stored_labels",
        # a model's predictions kept beside the labels, for the package's orvane.predictions
        "_check_prediction_name", "_write_predictions", "_read_predictions", "_prediction_names",
        # a writer's refusals: another process keeps writing the file, or it changed since it was read
        "FileBusyError", "FileChangedError", "ConversionSummary", "ConversionPlan",
        # instruments' files, read and written for the package's orvane.instruments
        "_nde_setup_path", "_nde_text", "_nde_dataset_info", "_nde_integers", "_nde_private", "_nde_scan",
        "_raw_scan", "_write_nde"]


def test_incompatible_arguments_raise_type_error_listing_signatures():
    with pytest.raises(TypeError,
                       match=r"\(\): incompatible function arguments. The following argument types are supported:"):
        _orvane.SAMHeader().time("0")


@pytest.mark.parametrize("values", [np.arange(6, dtype=np.float64).reshape(2, 3),
                                    np.asfortranarray(np.arange(6, dtype=np.int8).reshape(2, 3)),
                                    np.arange(12, dtype=np.int8).reshape(2, 6)[:, ::2]])
def test_array_arguments_of_another_dtype_or_layout_are_converted(values):
    scan = _orvane.SAMScan.from_data(values, _orvane.SAMHeader(2, 1, 3, 1.0, 0, 1.0))
    assert scan.data.dtype == np.int8 and scan.data.tolist() == values.astype(np.int8).tolist()


def test_import_in_a_fresh_process_is_clean():
    out = subprocess.run([sys.executable, "-c",
                          "import _orvane as o; print(o.SAMHeader().__hash__(), o.preprocessing.__name__, "
                          "o.utils.__name__, o.io.__name__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "8931516861595751779 _orvane.preprocessing _orvane.utils _orvane.io"
