// Owned numeric buffers shared by every subsystem.
//
// Storage is held through std::shared_ptr so that a numpy view handed out by
// the bindings can keep the exact buffer it points into alive, even after the
// owning object installs new storage (a transform, a reload, a relabel).
// Copies are deep; moves transfer the storage.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {

// Tag for constructors that skip the zero fill because the caller overwrites
// every element anyway.
struct uninitialized_t {};
inline constexpr uninitialized_t uninitialized{};

namespace detail {

// Large buffers that the caller fills are backed by huge pages where the
// system offers them on request: first-touch page faults otherwise dominate
// the cost of producing a fresh result of many megabytes. Not beyond
// huge_page_advice_max: gigabytes of huge pages are often not at hand and
// assembling them costs more than the faults they save (a 2 GB scan loaded
// in 2.5 s without the advice took 3 to 6 s with it, on a virtual machine).
inline constexpr std::size_t huge_page_advice_max = std::size_t{256} << 20;
inline void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    if (bytes < 2 * huge_page || bytes > huge_page_advice_max) return;
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (first + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (first + bytes) & ~(huge_page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint only
#else
    (void)data;
    (void)bytes;
#endif
}

// Bytes the system can still provide: available memory plus free swap, as
// Linux reports them; unlimited where unknown.
inline std::uint64_t available_memory() {
    std::uint64_t bytes = 0;
    bool known = false;
#if defined(__linux__)
    if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, meminfo)) {
            unsigned long long kib = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1 ||
                std::sscanf(line, "SwapFree: %llu kB", &kib) == 1) {
                bytes += kib * 1024;
                known = true;
            }
        }
        std::fclose(meminfo);
    }
#endif
    return known ? bytes : std::numeric_limits<std::uint64_t>::max();
}

// Throws std::bad_alloc for a large request the system cannot back now.
// Sizes often come from file headers: an overcommitting kernel or a
// sanitizer's allocator would accept (or abort on) such a request instead of
// failing it, and the process would end in the OOM killer once the buffer is
// filled, rather than raising MemoryError.
inline void require_memory(std::size_t bytes) {
    constexpr std::size_t unchecked_below = std::size_t{1} << 28;  // no system query for ordinary sizes
    if (bytes >= unchecked_below && bytes > available_memory()) throw std::bad_alloc();
}

template <class T>
std::shared_ptr<T[]> allocate(std::size_t n, bool zero) {
    if (n == 0) return {};
    require_memory(n * sizeof(T));  // n * sizeof(T) fits: the callers check their sizes
    if (zero) return std::shared_ptr<T[]>(new T[n]());
    std::shared_ptr<T[]> storage;
    if constexpr (std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>)
        // Raw storage: also skips std::complex's zeroing default constructor, so
        // the first touch (and the huge-page advice) happens where the caller writes.
        storage = std::shared_ptr<T[]>(static_cast<T*>(::operator new[](n * sizeof(T))),
                                       [](T* p) { ::operator delete[](p); });
    else
        storage = std::shared_ptr<T[]>(new T[n]);
    advise_huge_pages(storage.get(), n * sizeof(T));
    return storage;
}

inline std::size_t checked_product(std::size_t a, std::size_t b, const char* message) {
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / b) throw std::overflow_error(message);
    return a * b;
}

}  // namespace detail

// Read-only, non-owning 2-D view (used for numpy inputs to the DSP routines).
template <class T>
struct array2d_view {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    std::size_t size() const { return rows * cols; }
    const T* row(std::size_t r) const { return data + r * cols; }
    const T& operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// Writable, non-owning 2-D view: an output buffer supplied by the caller.
template <class T>
struct array2d_span {
    T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    std::size_t size() const { return rows * cols; }
    T* row(std::size_t r) const { return data + r * cols; }
    T& operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
    array2d_view<T> view() const { return {data, rows, cols}; }
};

// Whether an operation may write its result over its own input.
enum class in_place { allowed, refused };

// Checks an output supplied by the caller for a rows x cols result computed
// from the `count` elements at `input`: the shape must match, and the output
// may only overlap the input by being exactly it, where the operation allows.
template <class Out, class In>
void check_output(array2d_span<Out> out, std::size_t rows, std::size_t cols, const In* input, std::size_t count,
                  in_place policy) {
    if (out.rows != rows || out.cols != cols)
        throw std::invalid_argument("out has shape (" + std::to_string(out.rows) + ", " + std::to_string(out.cols) +
                                    "), expected (" + std::to_string(rows) + ", " + std::to_string(cols) + ").");
    const auto out_begin = reinterpret_cast<std::uintptr_t>(out.data);
    const auto out_end = out_begin + out.size() * sizeof(Out);
    const auto in_begin = reinterpret_cast<std::uintptr_t>(input);
    const auto in_end = in_begin + count * sizeof(In);
    if (out_begin >= in_end || in_begin >= out_end) return;
    if (out_begin != in_begin || out_end != in_end)
        throw std::invalid_argument("out overlaps the input without being the same array.");
    if (policy == in_place::refused)
        throw std::invalid_argument("out cannot be the input of this operation; pass a separate array.");
}

// Row-major 2-D buffer: element (r, c) lies at r * cols + c.
template <class T>
class array2d {
public:
    using value_type = T;

    array2d() = default;
    array2d(std::size_t rows, std::size_t cols)
        : rows_(rows), cols_(cols), data_(detail::allocate<T>(checked_size(rows, cols), true)) {}
    array2d(std::size_t rows, std::size_t cols, T fill)
        : rows_(rows), cols_(cols), data_(detail::allocate<T>(checked_size(rows, cols), false)) {
        std::fill_n(data_.get(), size(), fill);
    }
    array2d(std::size_t rows, std::size_t cols, uninitialized_t)
        : rows_(rows), cols_(cols), data_(detail::allocate<T>(checked_size(rows, cols), false)) {}

    array2d(const array2d& other) : rows_(other.rows_), cols_(other.cols_),
        data_(detail::allocate<T>(other.size(), false)) {
        std::copy_n(other.data(), size(), data_.get());
    }
    array2d(array2d&& other) noexcept
        : rows_(other.rows_), cols_(other.cols_), data_(std::move(other.data_)) {
        other.rows_ = other.cols_ = 0;
    }
    array2d& operator=(const array2d& other) {
        if (this != &other) *this = array2d(other);
        return *this;
    }
    array2d& operator=(array2d&& other) noexcept {
        if (this != &other) {
            rows_ = other.rows_;
            cols_ = other.cols_;
            data_ = std::move(other.data_);
            other.rows_ = other.cols_ = 0;
        }
        return *this;
    }

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::size_t size() const { return rows_ * cols_; }
    bool empty() const { return size() == 0; }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T* row(std::size_t r) { return data_.get() + r * cols_; }
    const T* row(std::size_t r) const { return data_.get() + r * cols_; }
    T& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
    const T& operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }

    array2d_view<T> view() const { return {data(), rows_, cols_}; }
    operator array2d_view<T>() const { return view(); }
    array2d_span<T> span() { return {data(), rows_, cols_}; }

    // The storage itself, for views that must outlive a later replacement.
    const std::shared_ptr<T[]>& storage() const { return data_; }

    // Element count whose byte size also fits size_t (the allocation multiplies by sizeof(T)).
    static std::size_t checked_size(std::size_t rows, std::size_t cols) {
        const char* msg = "array2d: rows*cols overflows size_t";
        const std::size_t n = detail::checked_product(rows, cols, msg);
        detail::checked_product(n, sizeof(T), msg);
        return n;
    }

private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::shared_ptr<T[]> data_;
};

// Row-major 3-D buffer with extents (d0, d1, d2), zero-filled on construction
// unless built with `uninitialized`.
template <class T>
class array3d {
public:
    using value_type = T;

    array3d() = default;
    array3d(std::size_t d0, std::size_t d1, std::size_t d2)
        : d0_(d0), d1_(d1), d2_(d2), data_(detail::allocate<T>(checked_size(d0, d1, d2), true)) {}

    array3d(std::size_t d0, std::size_t d1, std::size_t d2, uninitialized_t)
        : d0_(d0), d1_(d1), d2_(d2), data_(detail::allocate<T>(checked_size(d0, d1, d2), false)) {}

    array3d(const array3d& other) : d0_(other.d0_), d1_(other.d1_), d2_(other.d2_),
        data_(detail::allocate<T>(other.size(), false)) {
        std::copy_n(other.data(), size(), data_.get());
    }
    array3d(array3d&& other) noexcept
        : d0_(other.d0_), d1_(other.d1_), d2_(other.d2_), data_(std::move(other.data_)) {
        other.d0_ = other.d1_ = other.d2_ = 0;
    }
    array3d& operator=(const array3d& other) {
        if (this != &other) *this = array3d(other);
        return *this;
    }
    array3d& operator=(array3d&& other) noexcept {
        if (this != &other) {
            d0_ = other.d0_;
            d1_ = other.d1_;
            d2_ = other.d2_;
            data_ = std::move(other.data_);
            other.d0_ = other.d1_ = other.d2_ = 0;
        }
        return *this;
    }

    std::size_t d0() const { return d0_; }
    std::size_t d1() const { return d1_; }
    std::size_t d2() const { return d2_; }
    std::size_t size() const { return d0_ * d1_ * d2_; }

    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator()(std::size_t i, std::size_t j, std::size_t k) { return data_[(i * d1_ + j) * d2_ + k]; }
    const T& operator()(std::size_t i, std::size_t j, std::size_t k) const {
        return data_[(i * d1_ + j) * d2_ + k];
    }
    const std::shared_ptr<T[]>& storage() const { return data_; }

    static std::size_t checked_size(std::size_t d0, std::size_t d1, std::size_t d2) {
        const char* msg = "array3d overflow";
        const std::size_t n = detail::checked_product(detail::checked_product(d0, d1, msg), d2, msg);
        detail::checked_product(n, sizeof(T), msg);
        return n;
    }

private:
    std::size_t d0_ = 0, d1_ = 0, d2_ = 0;
    std::shared_ptr<T[]> data_;
};

// Growable 1-D buffer with shared storage (labels, start indices).
// Same rules as array2d: deep copies, moving transfers; assigning installs new
// storage so an earlier view of the old elements stays valid. Growing
// operations (push_back, resize) act on the current storage and are meant for
// building a value before anyone views it.
template <class T>
class shared_vector {
public:
    using value_type = T;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    shared_vector() = default;
    shared_vector(std::vector<T> v) : v_(std::make_shared<std::vector<T>>(std::move(v))) {}
    shared_vector(std::initializer_list<T> init) : shared_vector(std::vector<T>(init)) {}
    explicit shared_vector(std::size_t n, const T& fill = T{}) : shared_vector(std::vector<T>(n, fill)) {}

    shared_vector(const shared_vector& other) : shared_vector(other.vec()) {}
    shared_vector(shared_vector&& other) noexcept = default;
    shared_vector& operator=(const shared_vector& other) {
        if (this != &other) v_ = other.empty() ? nullptr : std::make_shared<std::vector<T>>(other.vec());
        return *this;
    }
    shared_vector& operator=(shared_vector&& other) noexcept {
        v_ = std::move(other.v_);
        return *this;
    }
    shared_vector& operator=(std::vector<T> v) {
        v_ = std::make_shared<std::vector<T>>(std::move(v));
        return *this;
    }

    std::size_t size() const { return v_ ? v_->size() : 0; }
    bool empty() const { return size() == 0; }
    T* data() { return v_ ? v_->data() : nullptr; }
    const T* data() const { return v_ ? v_->data() : nullptr; }
    T& operator[](std::size_t i) { return (*v_)[i]; }
    const T& operator[](std::size_t i) const { return (*v_)[i]; }
    iterator begin() { return mut().begin(); }
    iterator end() { return mut().end(); }
    const_iterator begin() const { return vec().begin(); }
    const_iterator end() const { return vec().end(); }

    void push_back(const T& value) { mut().push_back(value); }
    void resize(std::size_t n, const T& fill = T{}) { mut().resize(n, fill); }
    void clear() { v_.reset(); }

    // Read access as a std::vector (an empty one when nothing is stored).
    const std::vector<T>& vec() const {
        static const std::vector<T> none;
        return v_ ? *v_ : none;
    }
    // The storage itself, for views that must outlive a later replacement.
    std::shared_ptr<std::vector<T>> storage() { return v_ ? v_ : (v_ = std::make_shared<std::vector<T>>()); }

    friend bool operator==(const shared_vector& a, const shared_vector& b) { return a.vec() == b.vec(); }
    friend bool operator!=(const shared_vector& a, const shared_vector& b) { return !(a == b); }

private:
    std::vector<T>& mut() {
        if (!v_) v_ = std::make_shared<std::vector<T>>();
        return *v_;
    }
    std::shared_ptr<std::vector<T>> v_;
};

using complex64 = std::complex<float>;

}  // namespace orvane
