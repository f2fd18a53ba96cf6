// Conversions shared by every binding unit.
//
// Arrays cross into Python in exactly three forms:
//   view_of   - aliases an object's buffer; keeps both that buffer and the
//               owning Python instance alive (writable).
//   owned     - a freshly computed buffer moved into a capsule (no copy).
//   copy_of   - the elements copied into a new buffer, returned as owned.
// Array arguments come in as read-only C-contiguous ndarrays; nanobind makes
// a converted copy only when the dtype or layout differs.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "model/array.hpp"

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

}  // namespace orvane::bindings
