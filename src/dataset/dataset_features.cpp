// Per-row spectral and statistical features of X, one batch of rows at a time.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "dataset/batch_loader.hpp"
#include "dataset/sam_dataset.hpp"
#include "dsp/features.hpp"
#include "dsp/spectral.hpp"
#include "model/messages.hpp"

namespace orvane {

namespace {

enum class feature { centroid, entropy, flatness, energy_ratio, kurtosis };

const std::pair<const char*, feature> known_features[] = {
    {"centroid", feature::centroid},         {"entropy", feature::entropy},   {"flatness", feature::flatness},
    {"energy_ratio", feature::energy_ratio}, {"kurtosis", feature::kurtosis},
};

std::string accepted_names() {
    std::string text;
    for (const auto& [name, f] : known_features) text += (text.empty() ? "'" : ", '") + std::string(name) + "'";
    return text;
}

std::vector<feature> parse_features(const std::vector<std::string>& names) {
    std::vector<feature> out;
    for (const std::string& name : names) {
        const auto* found = std::find_if(std::begin(known_features), std::end(known_features),
                                         [&](const auto& entry) { return name == entry.first; });
        if (found == std::end(known_features))
            throw std::invalid_argument("Unknown feature '" + name + "'; accepted: " + accepted_names() + ".");
        if (std::find(out.begin(), out.end(), found->second) != out.end())
            throw std::invalid_argument("Feature '" + name + "' is requested twice.");
        out.push_back(found->second);
    }
    if (out.empty())
        for (const auto& entry : known_features) out.push_back(entry.second);
    return out;
}

bool uses(const std::vector<feature>& chosen, feature f) {
    return std::find(chosen.begin(), chosen.end(), f) != chosen.end();
}

void refuse_unused(bool given, bool used, const char* name, const char* users) {
    if (given && !used)
        throw std::invalid_argument(std::string("'") + name + "' is used only by " + users +
                                    ", which are not requested.");
}

// The parameters with their defaults filled in, checked.
struct resolved_params {
    std::vector<feature> chosen;
    bool spectral = false;
    double fs = 1.0;
    std::uint64_t nperseg = 0, noverlap = 0;
    double critical_freq = 0.25;
    double entropy_base = 2.0;
};

resolved_params resolve(const feature_params& p, std::size_t maxlen) {
    resolved_params r;
    r.chosen = parse_features(p.features);
    if (p.batch_size == 0) throw std::invalid_argument(messages::at_least_one("batch_size"));
    r.spectral = uses(r.chosen, feature::centroid) || uses(r.chosen, feature::entropy) ||
                 uses(r.chosen, feature::flatness) || uses(r.chosen, feature::energy_ratio);
    const char* spectral_users = "the spectral features ('centroid', 'entropy', 'flatness', 'energy_ratio')";
    refuse_unused(p.fs.has_value(), r.spectral, "fs", spectral_users);
    refuse_unused(p.nperseg.has_value(), r.spectral, "nperseg", spectral_users);
    refuse_unused(p.noverlap.has_value(), r.spectral, "noverlap", spectral_users);
    refuse_unused(p.critical_freq.has_value(), uses(r.chosen, feature::energy_ratio), "critical_freq",
                  "'energy_ratio'");
    refuse_unused(p.entropy_base.has_value(), uses(r.chosen, feature::entropy), "entropy_base", "'entropy'");
    r.fs = p.fs.value_or(1.0);
    if (!(std::isfinite(r.fs) && r.fs > 0.0)) throw std::invalid_argument("fs must be a positive finite number.");
    r.nperseg = p.nperseg.value_or(std::min<std::uint64_t>(256, maxlen));
    if (r.spectral && (r.nperseg == 0 || r.nperseg > maxlen))
        throw std::invalid_argument("nperseg must be between 1 and maxlen (" + std::to_string(maxlen) + ").");
    r.noverlap = p.noverlap.value_or(r.nperseg / 2);
    if (r.noverlap >= r.nperseg && r.spectral) throw std::invalid_argument("noverlap must be less than nperseg.");
    r.critical_freq = p.critical_freq.value_or(r.fs / 4.0);
    if (!std::isfinite(r.critical_freq)) throw std::invalid_argument("critical_freq must be finite.");
    r.entropy_base = p.entropy_base.value_or(2.0);
    if (!(std::isfinite(r.entropy_base) && r.entropy_base > 0.0 && r.entropy_base != 1.0))
        throw std::invalid_argument("entropy_base must be a positive finite number other than 1.");
    return r;
}

// The features of `rows` into rows [first, first + rows.rows) of Z.
void reduce_rows(const resolved_params& r, array2d_view<float> rows, array2d<float>& Z, std::size_t first) {
    welch_result spectrum;
    if (r.spectral) spectrum = welch_psd(rows, r.fs, r.nperseg, r.noverlap);
    for (std::size_t c = 0; c < r.chosen.size(); ++c) {
        std::vector<double> values;
        switch (r.chosen[c]) {
            case feature::centroid: values = utils::spectral_centroid(spectrum.freqs, spectrum.psd); break;
            case feature::entropy: values = utils::spectral_entropy(spectrum.psd, r.entropy_base); break;
            case feature::flatness: values = utils::spectral_flatness(spectrum.psd); break;
            case feature::energy_ratio:
                values = utils::spectral_energy_ratio(spectrum.freqs, spectrum.psd, r.critical_freq);
                break;
            case feature::kurtosis: values = utils::kurt(rows); break;
        }
        for (std::size_t i = 0; i < values.size(); ++i) Z(first + i, c) = static_cast<float>(values[i]);
    }
}

}  // namespace

const std::vector<std::string>& feature_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& entry : known_features) out.emplace_back(entry.first);
        return out;
    }();
    return names;
}

void sam_dataset::transform(const feature_params& params) {
    const resolved_params r = resolve(params, maxlen());
    const std::size_t n = num_samples();
    array2d<float> features(n, r.chosen.size(), uninitialized);
    if (!X_source) {
        for (std::size_t first = 0; first < n; first += params.batch_size)
            reduce_rows(r, {X.row(first), std::min(params.batch_size, n - first), X.cols()}, features, first);
    } else {
        // The rows in order from the loader, which reads the next chunks while a batch is reduced.
        std::vector<std::int64_t> all(n);
        std::iota(all.begin(), all.end(), std::int64_t{0});
        batch_options in_order;
        in_order.batch_size = params.batch_size;
        in_order.shuffle = false;
        batch_loader rows(*this, std::move(all), in_order);
        std::size_t first = 0;
        while (std::optional<row_batch> batch = rows.next()) {
            reduce_rows(r, batch->X.view(), features, first);
            first += batch->X.rows();
        }
    }
    Z = std::move(features);
}

}  // namespace orvane
