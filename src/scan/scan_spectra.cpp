// Per-scan spectra: the int8 signals handed to the frame-based transforms
// (which widen them to float32 frame by frame, unscaled) with the sampling
// rate in Hz.
#include <cstddef>
#include <cstdint>

#include "dsp/spectral.hpp"
#include "scan/sam_scan.hpp"

namespace orvane {

namespace {

double samplerate_hz(const sam_header& header) { return header.samplerate * 1000000.0; }

}  // namespace

stft_result sam_scan::stft(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    check_shape();
    stft_result result = orvane::stft(data.view(), samplerate_hz(header), nperseg, noverlap);
    // Frame times count from the first sample; put them on the scan's clock.
    // (A scan without samples never gets here: the transform needs nperseg >= 1 samples.)
    const auto t0 = static_cast<float>(header.time(0, 1).front() * 1e-9);
    for (float& t : result.times) t += t0;
    return result;
}

welch_result sam_scan::psd(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    check_shape();
    return welch_psd(data.view(), samplerate_hz(header), nperseg, noverlap);
}

spectrogram_result sam_scan::power_spectrogram(std::uint64_t nperseg, std::uint64_t noverlap) {
    load();
    check_shape();
    return spectrogram_psd(data.view(), samplerate_hz(header), nperseg, noverlap);
}

}  // namespace orvane
