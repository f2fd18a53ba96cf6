// File path arguments: every binding that takes a path declares it as
// `path_arg` (or a sequence of them), so str and os.PathLike objects
// (pathlib.Path) are accepted alike. The object goes through os.fspath; a
// path-like object that yields bytes, and bytes themselves, do not match.
// The text reaches the library as UTF-8, as a plain str argument does.
#pragma once

#include <nanobind/nanobind.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::bindings {

struct path_arg {
    std::string text;

    operator const std::string&() const { return text; }
    operator std::filesystem::path() const { return std::filesystem::path(text); }
};

// Path arguments, or path texts such as a plan's list of inputs.
template <class Text>
std::vector<std::filesystem::path> to_fs_paths(const std::vector<Text>& paths) {
    return std::vector<std::filesystem::path>(paths.begin(), paths.end());
}

}  // namespace orvane::bindings

namespace nanobind::detail {

template <>
struct type_caster<orvane::bindings::path_arg> {
    NB_TYPE_CASTER(orvane::bindings::path_arg, const_name("str | os.PathLike[str]"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        PyObject* fspath = PyOS_FSPath(src.ptr());
        if (!fspath) {
            PyErr_Clear();
            return false;
        }
        bool ok = false;
        if (PyUnicode_Check(fspath)) {
            Py_ssize_t size = 0;
            if (const char* text = PyUnicode_AsUTF8AndSize(fspath, &size)) {
                value.text.assign(text, static_cast<size_t>(size));
                ok = true;
            } else {
                PyErr_Clear();
            }
        }
        Py_DECREF(fspath);
        return ok;
    }

    static handle from_cpp(const orvane::bindings::path_arg& path, rv_policy, cleanup_list*) noexcept {
        return PyUnicode_FromStringAndSize(path.text.data(), static_cast<Py_ssize_t>(path.text.size()));
    }
};

}  // namespace nanobind::detail
