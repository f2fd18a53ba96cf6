// Conversions shared by every binding unit.
//
// Arrays cross into Python in exactly three forms:
//   view_of   - aliases an object's buffer; keeps both that buffer and the
//               owning Python instance alive (writable).
//   owned     - a freshly computed buffer moved into a capsule (no copy).
//   copy_of   - the elements copied into a new buffer, returned as owned.
// Array arguments come in as read-only C-contiguous ndarrays; nanobind makes
// a converted copy only when the dtype or layout differs. Signal matrices are
// the exception: they come in through signal_matrix, which never lets a value
// wrap.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/array.hpp"
#include "model/boundary_checks.hpp"
#include "model/messages.hpp"

namespace orvane::bindings {

namespace nb = nanobind;

template <class T>
using np_array = nb::ndarray<nb::numpy, T>;

// Read-only C-ordered inputs: "numpy.ndarray[dtype=..., shape=(*, *), order='C', writable=False]".
template <class T>
using in_array_2d = nb::ndarray<nb::numpy, const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T>
using in_array_1d = nb::ndarray<nb::numpy, const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

template <class T>
array2d_view<T> as_view(const in_array_2d<T>& a) {
    return {a.data(), a.shape(0), a.shape(1)};
}

// A failed object conversion inside a binding ("bad cast" -> RuntimeError).
[[noreturn]] inline void throw_bad_cast() { throw std::runtime_error("bad cast"); }

namespace detail {

// numpy wants a non-null data pointer even for arrays without elements.
template <class T>
T* non_null(T* p) {
    alignas(64) static unsigned char empty[64];
    return p ? p : reinterpret_cast<T*>(empty);
}

template <class Holder>
nb::capsule capsule_for(Holder* holder) {
    return nb::capsule(holder, [](void* p) noexcept { delete static_cast<Holder*>(p); });
}

// Keeps a buffer's storage and the Python instance that owns it alive.
struct view_holder {
    std::shared_ptr<const void> storage;
    nb::object owner;
};

template <class T>
np_array<T> make_array(T* data, std::initializer_list<std::size_t> shape, nb::handle owner) {
    return np_array<T>(non_null(data), shape.size(), shape.begin(), owner);
}

template <class T>
np_array<T> view_impl(T* data, std::shared_ptr<const void> storage, std::initializer_list<std::size_t> shape,
                      nb::handle owner) {
    auto* holder = new view_holder{std::move(storage), nb::borrow(owner)};
    return make_array(data, shape, capsule_for(holder));
}

template <class Buffer, class T>
np_array<T> owned_impl(Buffer&& buffer, T* (*data)(Buffer&), std::initializer_list<std::size_t> shape) {
    auto* holder = new Buffer(std::move(buffer));
    nb::capsule cap = capsule_for(holder);
    return make_array(data(*holder), shape, cap);
}

}  // namespace detail

// ---- views -------------------------------------------------------------------

template <class T>
np_array<T> view_of(array2d<T>& a, nb::handle owner) {
    return detail::view_impl(a.data(), a.storage(), {a.rows(), a.cols()}, owner);
}

template <class T>
np_array<T> view_of(shared_vector<T>& v, nb::handle owner) {
    auto storage = v.storage();
    return detail::view_impl(v.data(), std::move(storage), {v.size()}, owner);
}

// A region inside an array's storage (a block of rows, one row), viewed with
// the given shape starting at `first`.
template <class T>
np_array<T> view_into(array2d<T>& a, T* first, std::initializer_list<std::size_t> shape, nb::handle owner) {
    return detail::view_impl(first, a.storage(), shape, owner);
}

// ---- owned results -----------------------------------------------------------

template <class T>
np_array<T> owned(array2d<T>&& a) {
    const std::size_t r = a.rows(), c = a.cols();
    return detail::owned_impl<array2d<T>, T>(std::move(a), [](array2d<T>& h) { return h.data(); }, {r, c});
}

template <class T>
np_array<T> owned(array3d<T>&& a) {
    const std::size_t d0 = a.d0(), d1 = a.d1(), d2 = a.d2();
    return detail::owned_impl<array3d<T>, T>(std::move(a), [](array3d<T>& h) { return h.data(); },
                                             {d0, d1, d2});
}

template <class T>
np_array<T> owned(std::vector<T>&& v) {
    const std::size_t n = v.size();
    return detail::owned_impl<std::vector<T>, T>(std::move(v), [](std::vector<T>& h) { return h.data(); }, {n});
}

template <class T>
np_array<T> owned(shared_vector<T>&& v) {
    auto storage = v.storage();
    v.clear();
    // Elements can be moved out only when no view shares them.
    if (storage.use_count() > 1) return owned(std::vector<T>(*storage));
    return owned(std::move(*storage));
}

// ---- copies ------------------------------------------------------------------

// An input array copied into a new array2d the library can keep.
template <class T>
array2d<T> to_array2d(const in_array_2d<T>& a) {
    array2d<T> out(a.shape(0), a.shape(1), uninitialized);
    std::copy_n(a.data(), out.size(), out.data());
    return out;
}

template <class T>
np_array<T> copy_of(const array2d<T>& a) {
    return owned(array2d<T>(a));
}

template <class T>
np_array<T> copy_of(const std::vector<T>& v) {
    return owned(std::vector<T>(v));
}

template <class T>
np_array<T> copy_of(const shared_vector<T>& v) {
    return owned(std::vector<T>(v.vec()));
}

// ---- outputs supplied by the caller (out=) -----------------------------------------

namespace detail {

template <class T>
constexpr const char* dtype_name() {
    if constexpr (std::is_same_v<T, float>) return "float32";
    else return "int8";
}

// str(value), for messages.
inline std::string text_of(nb::handle value) { return nb::str("{}").format(value).c_str(); }

}  // namespace detail

// The caller's array `out` as a span to write a result into: a writable,
// C-contiguous numpy array of T with two dimensions, else ValueError naming
// what is wrong. The core operation checks its shape and any overlap with the
// input (check_output) before writing.
template <class T>
array2d_span<T> out_span(nb::handle out) {
    const std::string expected = detail::dtype_name<T>();
    const nb::module_ numpy = nb::module_::import_("numpy");
    if (!nb::isinstance(out, numpy.attr("ndarray")))
        throw std::invalid_argument("out must be a numpy array of " + expected + ", got " +
                                    detail::text_of(out.type().attr("__name__")) + ".");
    if (!out.attr("dtype").equal(numpy.attr("dtype")(expected)))
        throw std::invalid_argument("out must have dtype " + expected + ", got " + detail::text_of(out.attr("dtype")) +
                                    ".");
    if (nb::cast<int>(out.attr("ndim")) != 2)
        throw std::invalid_argument("out must have 2 dimensions, got " + detail::text_of(out.attr("ndim")) + ".");
    const nb::object flags = out.attr("flags");
    if (!nb::cast<bool>(flags.attr("c_contiguous"))) throw std::invalid_argument("out must be C-contiguous.");
    if (!nb::cast<bool>(flags.attr("writeable"))) throw std::invalid_argument("out must be writable.");
    const auto array = nb::cast<nb::ndarray<nb::numpy, T, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(out);
    return {array.data(), array.shape(0), array.shape(1)};
}

// ---- index arrays ----------------------------------------------------------------

// The one conversion of index arrays: numpy.asarray(value), its rank, and its
// elements as int64 in row-major order when it holds integers (an empty array
// of any dtype holds none). A boolean array is a mask: `values` are the
// positions of its true elements and `mask_length` its length.
struct index_array {
    std::size_t ndim = 0;
    bool integers = false;
    bool mask = false;
    std::size_t mask_length = 0;
    std::vector<std::int64_t> values;
};

inline index_array index_array_from_python(nb::handle value) {
    nb::module_ numpy = nb::module_::import_("numpy");
    nb::object array = numpy.attr("asarray")(value);
    index_array out;
    out.ndim = nb::cast<std::size_t>(array.attr("ndim"));
    const auto kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
    if (kind == "b" && out.ndim == 1) {
        out.mask = true;
        out.mask_length = nb::cast<std::size_t>(array.attr("size"));
        array = numpy.attr("flatnonzero")(array);
    } else if (nb::cast<std::size_t>(array.attr("size")) == 0) {
        out.integers = true;
        return out;
    } else if (kind != "i" && kind != "u") {
        return out;
    }
    out.integers = !out.mask;
    nb::object flat = numpy.attr("ascontiguousarray")(array.attr("ravel")(), nb::arg("dtype") = "int64");
    const auto typed = nb::cast<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(flat);
    out.values.assign(typed.data(), typed.data() + typed.shape(0));
    return out;
}

// The row numbers `value` selects among `size` rows, as numpy selects them: a
// 1-D array-like of integers (returned as given; range checks are the
// caller's) or a 1-D boolean mask of exactly `size` elements (the positions of
// its true elements). ValueError for another rank, TypeError for floats and
// other kinds, IndexError for a mask of another length; `what` names the
// argument.
inline std::vector<std::int64_t> selected_rows(nb::handle value, std::size_t size, const char* what) {
    index_array rows = index_array_from_python(value);
    if (rows.ndim != 1)
        throw std::invalid_argument(std::string(what) + " must be a 1-D array of row numbers, not " +
                                    std::to_string(rows.ndim) + "-D.");
    if (rows.mask && rows.mask_length != size)
        throw nb::index_error((std::string(what) + ": a boolean mask must have one element per row: " +
                               std::to_string(size) + " rows, " + std::to_string(rows.mask_length) + " elements.")
                                  .c_str());
    if (!rows.integers && !rows.mask) throw nb::type_error((std::string(what) + " must hold integers.").c_str());
    return std::move(rows.values);
}

// A Python index into `size` elements (negative ones count from the end);
// std::out_of_range with `message` outside them.
inline std::size_t python_index(std::int64_t index, std::size_t size, const char* message) {
    const auto n = static_cast<std::int64_t>(size);
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw std::out_of_range(message);
    return static_cast<std::size_t>(index);
}

// ---- counts --------------------------------------------------------------------

// A count given from Python (batch_size, shuffle_chunks): a negative value
// becomes 0, which the core refuses with its own "must be at least 1" text, so
// the check is made once, in the core.
// The gate ("surface", t0, t1) (ns after each A-scan's surface crossing),
// or std::nullopt for any other value. Shared by the scans' and datasets'
// gate arguments.
struct surface_offsets {
    double t0 = 0.0, t1 = 0.0;
};
inline std::optional<surface_offsets> surface_offsets_from_python(nb::handle value) {
    if (!(nb::isinstance<nb::tuple>(value) || nb::isinstance<nb::list>(value)) || nb::len(value) != 3) return std::nullopt;
    const nb::handle kind = value[0];
    if (!nb::isinstance<nb::str>(kind) || nb::cast<std::string>(kind) != "surface") return std::nullopt;
    double t0 = 0.0, t1 = 0.0;
    if (!nb::try_cast(value[1], t0) || !nb::try_cast(value[2], t1) || PyBool_Check(value[1].ptr()) ||
        PyBool_Check(value[2].ptr()))
        throw nb::type_error("gate ('surface', t0, t1) needs t0 and t1 as numbers of ns.");
    return surface_offsets{t0, t1};
}

inline std::size_t count_arg(std::int64_t value) { return value < 0 ? 0 : static_cast<std::size_t>(value); }

// ---- narrowing to int8 ----------------------------------------------------------

namespace detail {

template <class T>
bool fits_int8(T v) {
    if constexpr (std::is_floating_point_v<T>) return is_integer_in(static_cast<double>(v), -128.0, 127.0);
    else if constexpr (std::is_signed_v<T>) return v >= -128 && v <= 127;
    else return v <= 127;
}

// The value as a refusal names it: integers in full, floats as number_text.
template <class T>
std::string value_text(T v) {
    if constexpr (std::is_floating_point_v<T>) return number_text(static_cast<double>(v));
    else return std::to_string(v);
}

template <class T, class Array, class Refuse>
void narrow_elements(const Array& a, std::int8_t* out, const Refuse& refuse) {
    const T* data = static_cast<const T*>(static_cast<const void*>(a.data()));
    const bool matrix = a.ndim() == 2;
    const std::size_t rows = a.shape(0), cols = matrix ? a.shape(1) : 1;
    const std::int64_t row_stride = a.stride(0), col_stride = matrix ? a.stride(1) : 0;
    if constexpr (std::is_same_v<T, std::int8_t>) {
        // Already int8 and dense: nothing to check.
        if ((rows <= 1 || row_stride == static_cast<std::int64_t>(cols)) && (cols <= 1 || col_stride == 1)) {
            if (rows * cols > 0) std::memcpy(out, data, rows * cols);
            return;
        }
    }
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            const T v = data[static_cast<std::int64_t>(r) * row_stride + static_cast<std::int64_t>(c) * col_stride];
            if (!fits_int8(v)) refuse(r, c, static_cast<double>(v), value_text(v));
            out[r * cols + c] = static_cast<std::int8_t>(v);
        }
}

}  // namespace detail

enum class int8_sources { integers, numbers };

// The one narrowing to int8 at the boundary: every element of a 1-D or 2-D
// array of any strides, row by row, into `out` (rows * cols elements). A value
// must be an integer in [-128, 127] (NaN and infinities never are); the first
// that is not is passed to refuse(row, col, value, exact text), which raises.
// False, with nothing written, for a dtype outside `sources` (integer dtypes,
// or integer and float dtypes).
template <class Array, class Refuse>
bool narrow_to_int8(const Array& a, std::int8_t* out, int8_sources sources, const Refuse& refuse) {
    using detail::narrow_elements;
    const nb::dlpack::dtype t = a.dtype();
    if (t == nb::dtype<std::int8_t>()) narrow_elements<std::int8_t>(a, out, refuse);
    else if (t == nb::dtype<std::int16_t>()) narrow_elements<std::int16_t>(a, out, refuse);
    else if (t == nb::dtype<std::int32_t>()) narrow_elements<std::int32_t>(a, out, refuse);
    else if (t == nb::dtype<std::int64_t>()) narrow_elements<std::int64_t>(a, out, refuse);
    else if (t == nb::dtype<std::uint8_t>()) narrow_elements<std::uint8_t>(a, out, refuse);
    else if (t == nb::dtype<std::uint16_t>()) narrow_elements<std::uint16_t>(a, out, refuse);
    else if (t == nb::dtype<std::uint32_t>()) narrow_elements<std::uint32_t>(a, out, refuse);
    else if (t == nb::dtype<std::uint64_t>()) narrow_elements<std::uint64_t>(a, out, refuse);
    else if (sources == int8_sources::numbers && t == nb::dtype<float>()) narrow_elements<float>(a, out, refuse);
    else if (sources == int8_sources::numbers && t == nb::dtype<double>()) narrow_elements<double>(a, out, refuse);
    else return false;
    return true;
}

// ---- signal matrices -----------------------------------------------------------

namespace detail {

using any_2d_array = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;

}  // namespace detail

// A signal matrix given from Python: a 2-D numpy array (or anything numpy
// turns into one) of an integer or float dtype. An int8 C-contiguous array is
// used where it is, without a copy; any other is converted once every value
// was found to be an integer in [-128, 127] (ValueError naming the first
// position that is not), so a value never wraps or saturates. Other dtypes
// and ranks are a TypeError.
class signal_matrix {
public:
    explicit signal_matrix(nb::handle data) {
        if (!nb::try_cast(data, array_, false)) {
            nb::object converted = nb::module_::import_("numpy").attr("asarray")(data);
            if (!nb::try_cast(converted, array_, false))
                throw nb::type_error("data must be a 2-D array of integers or floats");
        }
        const nb::dlpack::dtype t = array_.dtype();
        const bool c_contiguous = array_.shape(1) <= 1 || array_.stride(1) == 1;
        const bool dense = c_contiguous && (array_.shape(0) <= 1 || array_.stride(0) == std::int64_t(array_.shape(1)));
        if (t == nb::dtype<std::int8_t>() && dense) {
            view_ = {static_cast<const std::int8_t*>(array_.data()), array_.shape(0), array_.shape(1)};
            return;
        }
        converted_ = convert();
        view_ = converted_.view();
    }

    array2d_view<std::int8_t> view() const { return view_; }

    // The values in storage of the library's own.
    array2d<std::int8_t> copy() const {
        array2d<std::int8_t> out(view_.rows, view_.cols, uninitialized);
        if (out.size() > 0) std::copy_n(view_.data, out.size(), out.data());
        return out;
    }

private:
    array2d<std::int8_t> convert() const {
        array2d<std::int8_t> out(array_.shape(0), array_.shape(1), uninitialized);
        const auto refuse = [](std::size_t r, std::size_t c, double value, const std::string&) {
            throw nb::value_error(not_exact_message("data[" + std::to_string(r) + ", " + std::to_string(c) + "]",
                                                    value, "int8", -128, 127)
                                      .c_str());
        };
        if (!narrow_to_int8(array_, out.data(), int8_sources::numbers, refuse))
            throw nb::type_error("data must be a 2-D array of integers or floats");
        return out;
    }

    detail::any_2d_array array_;
    array2d<std::int8_t> converted_;
    array2d_view<std::int8_t> view_;
};

}  // namespace orvane::bindings
