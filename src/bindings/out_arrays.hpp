// Outputs supplied by the caller (the `out=` keyword).
//
// `out` must be a writable, C-contiguous numpy array of the result's type
// with two dimensions; anything else raises ValueError naming what is wrong.
// Its shape, and whether it may overlap the input, are checked by the library
// operation itself (check_output), before anything is written. The call then
// returns `out` itself.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <stdexcept>
#include <string>

#include "bindings/conversions.hpp"
#include "bindings/threading.hpp"
#include "model/array.hpp"

namespace orvane::bindings {

namespace detail {

template <class T>
constexpr const char* dtype_name() {
    if constexpr (std::is_same_v<T, float>) return "float32";
    else return "int8";
}

// str(value), for messages.
inline std::string text_of(nb::handle value) { return nb::str("{}").format(value).c_str(); }

}  // namespace detail

// The caller's array `out` as a writable span, or ValueError.
template <class T>
array2d_span<T> out_span(nb::handle out) {
    const std::string expected = detail::dtype_name<T>();
    const nb::module_ numpy = nb::module_::import_("numpy");
    if (!nb::isinstance(out, numpy.attr("ndarray")))
        throw std::invalid_argument("out must be a numpy array of " + expected + ", got " +
                                    detail::text_of(out.type().attr("__name__")) + ".");
    if (!out.attr("dtype").equal(numpy.attr("dtype")(expected)))
        throw std::invalid_argument("out must have dtype " + expected + ", got " +
                                    detail::text_of(out.attr("dtype")) + ".");
    if (nb::cast<int>(out.attr("ndim")) != 2)
        throw std::invalid_argument("out must have 2 dimensions, got " +
                                    detail::text_of(out.attr("ndim")) + ".");
    const nb::object flags = out.attr("flags");
    if (!nb::cast<bool>(flags.attr("c_contiguous"))) throw std::invalid_argument("out must be C-contiguous.");
    if (!nb::cast<bool>(flags.attr("writeable"))) throw std::invalid_argument("out must be writable.");
    const auto array = nb::cast<nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(out);
    return {array.data(), array.shape(0), array.shape(1)};
}

// The result of a library operation: fresh() returned as an owned array when
// `out` is None, else into(span of out) run without the interpreter lock and
// `out` returned.
template <class T, class Fresh, class Into>
nb::object fresh_or_into(nb::handle out, Fresh&& fresh, Into&& into) {
    if (out.is_none()) return nb::cast(owned(released(fresh)));
    const array2d_span<T> target = out_span<T>(out);
    released([&] { into(target); });
    return nb::borrow(out);
}

}  // namespace orvane::bindings
