import json
import struct

import numpy as np
import pytest

from _orvane import SAMHeader

DEFAULT_HASH = 8931516861595751779


def full_header(**extra):
    return SAMHeader(4, 3, 100, 200.0, 1500, 12.5, True, False, "echo", "in", "through", "cell-7", 2, extra or None)


def test_default_header_fields_and_hash():
    h = SAMHeader()
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (0, 0, 0, 0.0, 0, 0.0)
    assert h.quality is True and h.interpolated is False
    assert (h.mode, h.transducer_in, h.transducer_through, h.cellid) == ("", "", "", "")
    assert h.downsample_factor == 1 and h.extra == {}
    assert h.__hash__() == DEFAULT_HASH
    assert h == SAMHeader() and hash(h) == hash(SAMHeader())


def test_constructor_keywords_and_properties_round_trip():
    h = full_header()
    assert (h.scanspline, h.nlines, h.scanlen, h.samplerate, h.tzero, h.resolution) == (4, 3, 100, 200.0, 1500, 12.5)
    assert (h.interpolated, h.quality, h.mode, h.cellid, h.downsample_factor) == (True, False, "echo", "cell-7", 2)
    h.samplerate = 7  # an int is accepted where a float is declared
    assert h.samplerate == 7.0 and isinstance(h.samplerate, float)
    h.mode = "through"
    assert h.mode == "through"


@pytest.mark.parametrize("field, value", [
    ("interpolated", 1), ("quality", 0), ("scanlen", 1.5), ("nlines", "3"), ("mode", b"echo"),
    ("tzero", 2 ** 63), ("samplerate", "fast"),
])
def test_setters_refuse_other_types(field, value):
    with pytest.raises(TypeError):
        setattr(SAMHeader(), field, value)


def test_extra_round_trips_every_kind_of_value():
    nested = {"b": [1, 2, {"z": None}], "a": 1.5}
    h = SAMHeader()
    h.extra = {"flag": True, "n": -(2 ** 63), "x": 0.25, "s": "text", "nested": nested, "lst": [3, "x"]}
    back = h.extra
    assert back == {"flag": True, "n": -(2 ** 63), "x": 0.25, "s": "text", "nested": nested, "lst": [3, "x"]}
    assert type(back["flag"]) is bool and type(back["n"]) is int and type(back["x"]) is float
    assert list(back) == sorted(back)  # keys come back in byte order
    # the dict / JSON forms keep nested values as compact key-sorted JSON text
    d = h.to_json()
    assert d["nested"] == '{"a":1.5,"b":[1,2,{"z":null}]}'
    assert json.loads(h.json_str())["nested"] == d["nested"]


def test_extra_getter_returns_a_new_dict_and_setter_replaces():
    h = SAMHeader()
    h.extra["k"] = 1
    assert h.extra == {}
    h.extra = {"k": 1}
    h.extra = None
    assert h.extra == {}


@pytest.mark.parametrize("extra, exc, msg", [
    ({"t": (1, 2)}, ValueError, "cannot convert value to JSON"),
    ({"t": None}, ValueError, "cannot convert value to JSON"),
    ({"t": np.int64(3)}, ValueError, "cannot convert value to JSON"),
    ({1: "x"}, TypeError, "^extra keys must be str, not 1$"),
    ({"big": 2 ** 70}, ValueError,
     r"^extra\['big'\] = 1180591620717411303424 does not fit in a 64-bit signed integer$"),
    ([("a", 1)], TypeError, "^extra must be a dict or None, not 'list'$"),
])
def test_extra_conversion_errors_keep_the_previous_map(extra, exc, msg):
    h = SAMHeader()
    h.extra = {"keep": 1}
    with pytest.raises(exc, match=msg):
        h.extra = extra
    assert h.extra == {"keep": 1}
    with pytest.raises(exc, match=msg):
        SAMHeader(1, 1, 1, 1.0, 0, 1.0, extra=extra)


def test_unserialisable_nested_value_raises_json_error():
    with pytest.raises(TypeError):
        SAMHeader().extra = {"bad": [object()]}


def test_stored_text_that_looks_like_json_is_parsed_back():
    h = SAMHeader()
    h.extra = {"ok": "[1, 2]", "plain": "", "broken": "{oops"}
    with pytest.raises(ValueError):
        _ = h.extra
    h.extra = {"ok": "[1, 2]", "plain": ""}
    assert h.extra == {"ok": [1, 2], "plain": ""}


def test_dict_form_order():
    h = full_header(zz="last")
    d = h.to_json()
    assert list(d) == ["scanspline", "nlines", "interpolated", "scanlen", "samplerate", "tzero", "quality",
                       "resolution", "mode", "transducer_in", "transducer_through", "cellid",
                       "downsample_factor", "zz"]
    assert d["mode"] == "echo" and d["zz"] == "last"
    text = h.json_str()
    assert text == str(h)
    assert text == json.dumps(d, sort_keys=True, separators=(",", ":"))
    assert " " not in text


def test_non_ascii_is_escaped_in_json_text():
    h = SAMHeader()
    h.cellid = "zelle-µ"
    assert "\\u00b5" in h.json_str()


def test_equality_and_hash_follow_values():
    a, b = full_header(k=1), full_header(k=1)
    assert a == b and a.__hash__() == b.__hash__()
    assert a != full_header(k=1.0)
    assert (a == 0) is False and (a == "x") is False
    assert (a == None) is False and (a != None) is True  # noqa: E711
    c = a.copy()
    c.cellid = "other"
    assert a.cellid == "cell-7" and c != a


def fnv1a_reference_hash(h):
    """The stable hash recomputed field by field from the header's documented byte layout."""
    def fnv(data):
        v = 0xCBF29CE484222325
        for byte in data:
            v = ((v ^ byte) * 0x100000001B3) % 2 ** 64
        return v

    i64, f64 = (lambda v: struct.pack("<q", v)), (lambda v: struct.pack("<d", v))
    parts = [i64(h.scanspline), i64(h.nlines), i64(h.scanlen), f64(h.samplerate), i64(h.tzero), f64(h.resolution),
             bytes([h.interpolated]), bytes([h.quality]), *(getattr(h, f).encode() for f in
                                                            ("mode", "transducer_in", "transducer_through", "cellid")),
             i64(h.downsample_factor)]
    for key, value in sorted(h.extra.items(), key=lambda kv: kv[0].encode()):
        parts.append(key.encode())
        parts.append(bytes([value]) if isinstance(value, bool) else i64(value) if isinstance(value, int)
                     else f64(value) if isinstance(value, float) else value.encode())
    seed = 0
    for part in parts:
        seed ^= (fnv(part) + 0x9E3779B9 + (seed << 6) + (seed >> 2)) % 2 ** 64
    return seed


def test_stable_hash_of_a_full_header_matches_the_byte_layout():
    h = SAMHeader(3, -4, 1000, 250.5, -77, 12.25, True, False, "echo", "in \u00e9", "thr", "cell-9", 4,
                  {"z": 1, "a": -2.5, "\u00e9": True, "B": "txt", "neg": -5, "": ""})
    assert h.__hash__() == fnv1a_reference_hash(h)
    assert SAMHeader().__hash__() == fnv1a_reference_hash(SAMHeader()) == DEFAULT_HASH


def test_extra_survives_a_dict_changed_by_json_serialisation():
    outer = {}

    class ClearsOuter(dict):
        def items(self):
            outer.clear()
            return super().items()

    outer.update({"".join(["ke", "y"]): ClearsOuter(x=1), "b": 2})  # the dict holds the only reference to the key
    h = SAMHeader()
    h.extra = outer
    assert h.extra == {"key": {"x": 1}}


def test_hash_of_signed_zero_differs_but_headers_are_equal():
    a, b = SAMHeader(), SAMHeader()
    b.samplerate = -0.0
    assert a == b and a.__hash__() != b.__hash__()


@pytest.mark.parametrize("start, end, expected", [
    (0, -1, [10.0, 20.0, 30.0, 40.0]),  # tzero + k * 1000 / samplerate: the sample times
    (3, 4, [40.0]),
    (2, 2, []),
    (5, 3, []),
])
def test_time_axis(start, end, expected):
    h = SAMHeader(1, 1, 4, 100.0, 10, 1.0)
    t = h.time(start, end)
    assert t.dtype == np.float64 and t.flags.owndata is False
    np.testing.assert_allclose(t, expected, rtol=1e-14)
    np.testing.assert_allclose(h.time(start=start, end=end), expected, rtol=1e-14)


def test_time_with_zero_scanlen_is_empty():
    t = SAMHeader().time()
    assert t.shape == (0,) and t.dtype == np.float64


def test_docstrings_and_signatures():
    assert SAMHeader.__doc__.startswith(
        "Metadata describing a SAM acquisition: grid geometry, sampling, timing and acquisition settings.\n\n"
        "Attributes\n----------\nscanspline : int\n    Number of scans per line (grid columns).")
    assert SAMHeader.to_json.__doc__.startswith("to_json(self) -> dict[str, object]")
    assert SAMHeader.time.__doc__.startswith(
        "time(self, start: int = 0, end: int = -1) -> numpy.typing.NDArray[numpy.float64]")
    assert SAMHeader.scanspline.__doc__ == "Scans per line (grid columns)."
    # the extra setter takes None but shows a plain object argument
    assert SAMHeader.extra.fset.__nb_signature__[0][0] == "def (self, arg: object, /) -> None"
    assert SAMHeader.__eq__.__nb_signature__[0][0] == "def __eq__(self, arg: object, /) -> bool"
    assert "Create a SAM header." in SAMHeader.__init__.__doc__
