import subprocess
import sys

import pytest

import _orvane


def test_submodules_are_real_submodules_with_docstrings():
    assert _orvane.preprocessing.__name__ == "_orvane.preprocessing"
    assert _orvane.utils.__name__ == "_orvane.utils"
    assert _orvane.io.__name__ == "_orvane.io"
    assert _orvane.preprocessing.__doc__ == (
        "Signal preprocessing primitives operating on (n_signals, scanlen) float32 arrays.\n\n"
        "Every function returns a freshly computed float32 array of the same shape as ``data``.")
    assert _orvane.utils.__doc__ == "Utility functions for signal analysis."
    assert _orvane.io.__doc__ == "Reading and writing .h5sam / .h5samd files."


def test_module_docstring_names_module_and_library():
    assert "orvane" in _orvane.__doc__ and "liborvane" in _orvane.__doc__


def test_classes_are_registered_in_order():
    names = [n for n in vars(_orvane) if n.startswith("SAM")]
    expected = [n for n in ["SAMHeader", "SAMLabels", "SAMScan", "SAMDataset"] if hasattr(_orvane, n)]
    assert names == expected


def test_incompatible_arguments_raise_type_error_listing_signatures():
    with pytest.raises(TypeError, match=r"\(\): incompatible function arguments. The following argument types are supported:"):
        _orvane.SAMHeader().time("0")


def test_import_in_a_fresh_process_is_clean():
    out = subprocess.run([sys.executable, "-c",
                          "import _orvane as o; print(o.SAMHeader().__hash__(), o.preprocessing.__name__, "
                          "o.utils.__name__, o.io.__name__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "8931516861595751779 _orvane.preprocessing _orvane.utils _orvane.io"
