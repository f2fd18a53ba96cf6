// Per-scan spectra: the signals widened to float32 (no scaling) and handed to
// the frame-based transforms with the sampling rate in Hz.
#include <cstddef>
#include <cstdint>

#include "dsp/spectral.hpp"
#include "model/parallel.hpp"
#include "scan/sam_scan.hpp"

namespace orvane {

namespace {

array2d<float> widened(const array2d<std::int8_t>& data) {
    array2d<float> out(data.rows(), data.cols(), uninitialized);
    const std::size_t n = data.cols();
    parallel_for(data.rows(), parallel_rows_default, [&](std::size_t i) {
        const std::int8_t* x = data.row(i);
        float* y = out.row(i);
        for (std::size_t j = 0; j < n; ++j) y[j] = static_cast<float>(x[j]);
    });
    return out;
}

double samplerate_hz(const sam_header& header) { return header.samplerate * 1000000.0; }

}  // namespace

stft_result sam_scan::stft(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    check_shape();
    stft_result result = orvane::stft(widened(data), samplerate_hz(header), nperseg, noverlap);
    // Frame times count from the first sample; put them on the scan's clock.
    // (A scan without samples never gets here: the transform needs nperseg >= 1 samples.)
    const auto t0 = static_cast<float>(header.time(0, 1).front() * 1e-9);
    for (float& t : result.times) t += t0;
    return result;
}

welch_result sam_scan::psd(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    check_shape();
    return welch_psd(widened(data), samplerate_hz(header), nperseg, noverlap);
}

spectrogram_result sam_scan::power_spectrogram(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    check_shape();
    return spectrogram_psd(widened(data), samplerate_hz(header), nperseg, noverlap);
}

}  // namespace orvane
