// Instrument amplitudes narrowed to int8 by their stored range [min, max].
//
// A signed range (min < 0) keeps zero at zero: y = 127 * v / max(|min|, |max|).
// A rectified range (min >= 0) spans 0 .. 127: y = 127 * (v - min) / (max - min).
// Results are rounded half to even. Values outside [min, max] (NaN included,
// which becomes the range's zero) are clipped to it and counted. int8 samples
// stored with the full int8 range [-128, 127] are kept as they are, so int8
// files pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvane {

struct amplitude_scale {
    double min = -1.0;
    double max = 1.0;
    bool as_stored = false;  // int8 samples over the full int8 range

    bool is_signed() const { return min < 0; }
};

// std::invalid_argument naming `what` unless min and max are finite and min < max.
amplitude_scale make_amplitude_scale(double min, double max, const std::string& what);
// The same, for samples whose stored type is int8: [-128, 127] keeps them as stored.
amplitude_scale make_int8_amplitude_scale(double min, double max, const std::string& what);

// Element types of stored samples.
enum class sample_type { int8, uint8, int16, uint16, int32, uint32, float32, float64 };
std::size_t sample_size(sample_type type);
const char* sample_type_name(sample_type type);

// The narrowing of one sample type by one scale, prepared once (for types of
// at most 16 bits a table of every value and a vectorised kernel checked
// against it) and then applied to any number of rows, on any thread.
class int8_narrowing {
public:
    int8_narrowing(sample_type type, const amplitude_scale& scale);
    sample_type type() const;
    // n samples of the type, `stride` elements apart from `in`, into out;
    // returns how many were clipped.
    std::size_t row(const void* in, std::size_t n, std::ptrdiff_t stride, std::int8_t* out) const;

    struct state;

private:
    std::shared_ptr<const state> state_;
};

// Rows of samples narrowed into out (rows x cols): row r starts row_offset(r)
// elements after base, its samples `sample_stride` elements apart. Rows run
// in parallel; returns how many samples were clipped.
std::size_t scale_rows_to_int8(const int8_narrowing& narrowing, const void* base, std::size_t rows,
                               std::size_t cols, const std::function<std::ptrdiff_t(std::size_t row)>& row_offset,
                               std::ptrdiff_t sample_stride, std::int8_t* out);

// The warning text for `count` clipped samples of `what`.
std::string clipped_samples_message(std::size_t count, const std::string& what, const amplitude_scale& scale);

}  // namespace orvane
