// Per-row spectral and statistical features of X, one batch of rows at a time.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <numeric>
#include <stdexcept>
#include <string>

#include "dataset/batch_loader.hpp"
#include "dataset/sam_dataset.hpp"
#include "dsp/features.hpp"
#include "model/boundary_checks.hpp"
#include "model/name_table.hpp"
#include "dsp/spectral.hpp"
#include "model/messages.hpp"
#include "runtime/parallel.hpp"
#include "scan/echo_features.hpp"
#include "scan/row_reductions.hpp"

namespace orvane {

namespace {

enum class feature { centroid, entropy, flatness, energy_ratio, kurtosis, peak, polarity, tof, energy };

const name_table<feature, 9> known_features = {
    {"centroid", feature::centroid},         {"entropy", feature::entropy},   {"flatness", feature::flatness},
    {"energy_ratio", feature::energy_ratio}, {"kurtosis", feature::kurtosis}, {"peak", feature::peak},
    {"polarity", feature::polarity},         {"tof", feature::tof},           {"energy", feature::energy},
};
constexpr std::size_t spectral_count = 5;  // the first entries: the default without a gate

using gate_kind = feature_params::gate_kind;

std::vector<feature> parse_features(const std::vector<std::string>& names, gate_kind gate) {
    std::vector<feature> out = parse_names(names, known_features, "feature");
    if (out.empty()) {
        // The echo features lead with a gate; without one, the spectral ones alone.
        if (gate != gate_kind::none)
            for (std::size_t k = spectral_count; k < std::size(known_features); ++k)
                out.push_back(known_features[k].second);
        for (std::size_t k = 0; k < spectral_count; ++k) out.push_back(known_features[k].second);
    }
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
    gate_kind gate = gate_kind::none;
    std::size_t first = 0, width = 0;  // time gate: columns [first, first + width); surface: width = length
    double bar = 0.0;                  // surface gates: the |x| to reach
    std::int64_t pre = 0;              // surface: samples before the crossing; surface_offset: minus the first offset
    double period_ns = 0.0;            // 1000 / rate, when the rate is known
    double tzero = 0.0;                // time of each row's first sample (ns)
    std::size_t row_length = 0;        // the samples a time gate can reach (the cube's scan length)
};

const char* const no_rate = "a dataset without its cubes' headers stores no sampling rate.";

// The rate of the time axis: fs when given, else the cube's.
void resolve_time_axis(resolved_params& r, const feature_params& p, const time_axis& axis, bool needed,
                       const char* what) {
    r.tzero = axis.rate ? axis.tzero : 0.0;
    const std::optional<double> rate = p.fs ? p.fs : axis.rate;
    if (!needed) return;
    if (!rate) throw std::invalid_argument(std::string(what) + " needs fs (MHz): " + no_rate);
    if (!(std::isfinite(*rate) && *rate > 0.0))
        throw std::invalid_argument("The sampling rate must be a positive finite number, got " + std::to_string(*rate) +
                                    " MHz.");
    r.period_ns = 1000.0 / *rate;
}

// Columns [first, first + width) whose times tzero + k * period lie in [t0, t1].
void resolve_time_gate(resolved_params& r, const feature_params& p, std::size_t maxlen) {
    if (!(p.t0 <= p.t1)) throw std::invalid_argument("gate: t0 must not exceed t1 (ns).");
    const double per_ns = 1.0 / r.period_ns;
    const double a = std::max(0.0, std::ceil((p.t0 - r.tzero) * per_ns - 1e-9));
    const double b = std::min(static_cast<double>(maxlen) - 1.0, std::floor((p.t1 - r.tzero) * per_ns + 1e-9));
    if (!(a <= b))
        throw std::invalid_argument("gate [" + std::to_string(p.t0) + ", " + std::to_string(p.t1) +
                                    "] ns holds no sample: the rows cover [" + std::to_string(r.tzero) + ", " +
                                    std::to_string(r.tzero + (static_cast<double>(maxlen) - 1.0) * r.period_ns) +
                                    "] ns.");
    r.first = static_cast<std::size_t>(a);
    r.width = static_cast<std::size_t>(b - a) + 1;
}

double surface_bar(const feature_params& p) {
    const double threshold = p.threshold.value_or(0.2);
    if (!(threshold >= 0.0 && threshold <= 1.0)) throw std::invalid_argument("threshold must be between 0 and 1.");
    return std::ceil(threshold * 127.0);
}

void resolve_surface_gate(resolved_params& r, const feature_params& p) {
    if (*p.length < 1) throw std::invalid_argument("length must be at least 1.");
    r.bar = surface_bar(p);
    r.pre = p.pre.value_or(0);
    if (r.pre < 0) throw std::invalid_argument("pre must not be negative.");
    r.width = static_cast<std::size_t>(*p.length);
}

// The samples [crossing + o0, crossing + o1] whose offsets from the crossing
// lie in [t0, t1] ns: pre = -o0 and width = o1 - o0 + 1.
void resolve_surface_offset_gate(resolved_params& r, const feature_params& p) {
    r.bar = surface_bar(p);
    const sample_offsets offsets = offsets_in_gate(p.t0, p.t1, r.period_ns, r.row_length);
    r.pre = -offsets.first;
    r.width = static_cast<std::size_t>(offsets.last - offsets.first) + 1;
}

// `row_length`: the samples of each row on the time axis (0: all of them).
resolved_params resolve(const feature_params& p, std::size_t maxlen, const time_axis& axis,
                        std::size_t row_length = 0) {
    resolved_params r;
    r.row_length = row_length == 0 ? maxlen : std::min(row_length, maxlen);
    r.gate = p.gate;
    r.chosen = parse_features(p.features, p.gate);
    if (p.batch_size == 0) throw std::invalid_argument(messages::at_least_one("batch_size"));
    const bool surface = p.gate == gate_kind::surface;
    refuse_unused(p.threshold.has_value(), surface || p.gate == gate_kind::surface_offset, "threshold",
                  "gate='surface' and gate=('surface', t0, t1)");
    refuse_unused(p.length.has_value(), surface, "length", "gate='surface'");
    refuse_unused(p.pre.has_value(), surface, "pre", "gate='surface'");
    r.spectral = uses(r.chosen, feature::centroid) || uses(r.chosen, feature::entropy) ||
                 uses(r.chosen, feature::flatness) || uses(r.chosen, feature::energy_ratio);
    const char* spectral_users = "the spectral features ('centroid', 'entropy', 'flatness', 'energy_ratio')";
    const bool timed =
        uses(r.chosen, feature::tof) || p.gate == gate_kind::time || p.gate == gate_kind::surface_offset;
    refuse_unused(p.fs.has_value(), r.spectral || timed, "fs",
                  "the spectral features ('centroid', 'entropy', 'flatness', 'energy_ratio'), 'tof' and time "
                  "gates");
    // Checked before the features' own needs, so a call missing both hears of the gate's keyword first.
    if (surface && !p.length) throw std::invalid_argument("gate='surface' needs length (samples per window).");
    resolve_time_axis(r, p, axis, timed,
                      p.gate == gate_kind::time ? "A gate in ns"
                      : p.gate == gate_kind::surface_offset ? "A gate in ns after the surface"
                                                            : "'tof'");
    refuse_unused(p.nperseg.has_value(), r.spectral, "nperseg", spectral_users);
    refuse_unused(p.noverlap.has_value(), r.spectral, "noverlap", spectral_users);
    refuse_unused(p.critical_freq.has_value(), uses(r.chosen, feature::energy_ratio), "critical_freq",
                  "'energy_ratio'");
    refuse_unused(p.entropy_base.has_value(), uses(r.chosen, feature::entropy), "entropy_base", "'entropy'");
    // The spectral features count cycles per sample unless fs is given.
    r.fs = p.fs.value_or(1.0);
    if (!(std::isfinite(r.fs) && r.fs > 0.0)) throw std::invalid_argument("fs must be a positive finite number.");
    r.width = maxlen;
    if (p.gate == gate_kind::time) resolve_time_gate(r, p, r.row_length);
    if (p.gate == gate_kind::surface) resolve_surface_gate(r, p);
    if (p.gate == gate_kind::surface_offset) resolve_surface_offset_gate(r, p);
    const std::size_t width = r.width;
    r.nperseg = p.nperseg.value_or(std::min<std::uint64_t>(256, width));
    if (r.spectral && (r.nperseg == 0 || r.nperseg > width))
        throw std::invalid_argument(p.gate == gate_kind::none
                                        ? "nperseg must be between 1 and maxlen (" + std::to_string(maxlen) + ")."
                                        : "nperseg must be between 1 and the gate's width (" +
                                              std::to_string(width) + " samples).");
    r.noverlap = p.noverlap.value_or(r.nperseg / 2);
    if (r.noverlap >= r.nperseg && r.spectral) throw std::invalid_argument("noverlap must be less than nperseg.");
    r.critical_freq = p.critical_freq.value_or(r.fs / 4.0);
    if (!std::isfinite(r.critical_freq)) throw std::invalid_argument("critical_freq must be finite.");
    // A split at or past either end leaves one band empty: every ratio would be 0 or infinite.
    if (uses(r.chosen, feature::energy_ratio) && !(r.critical_freq > 0.0 && r.critical_freq < r.fs / 2.0))
        throw std::invalid_argument("critical_freq=" + number_text(r.critical_freq) + " is outside (0, " +
                                    number_text(r.fs / 2.0) + "), the band up to the Nyquist frequency of fs=" +
                                    number_text(r.fs) + (p.fs ? "" : " (fs not given: cycles per sample)") + ".");
    r.entropy_base = p.entropy_base.value_or(2.0);
    if (!(std::isfinite(r.entropy_base) && r.entropy_base > 0.0 && r.entropy_base != 1.0))
        throw std::invalid_argument("entropy_base must be a positive finite number other than 1.");
    return r;
}

// The gated samples of a batch: one window per row (zero outside the row)
// and where it begins in the row (negative before the row's first sample),
// or no_window (no surface crossing: zeros).
constexpr std::int64_t no_window = std::numeric_limits<std::int64_t>::min();
struct gated_rows {
    array2d<float> samples;
    std::vector<std::int64_t> start;
};

gated_rows cut_windows(const resolved_params& r, array2d_view<float> rows) {
    gated_rows out{array2d<float>(rows.rows, r.width), std::vector<std::int64_t>(rows.rows, no_window)};
    parallel_for(rows.rows, per_iteration(rows.cols, sample_cost::copy), [&](std::size_t i) {
        const float* x = rows.row(i);
        std::size_t begin = r.first;
        if (r.gate == gate_kind::surface_offset) {
            // The window may reach before the row's first sample: zeros there, as past its end.
            const std::size_t length = std::min(r.row_length, rows.cols);
            const std::size_t crossing = first_reaching(x, length, r.bar);
            if (crossing == length) return;
            const std::int64_t from = static_cast<std::int64_t>(crossing) - r.pre;
            const std::int64_t lead = std::max<std::int64_t>(-from, 0);
            const std::size_t skip = static_cast<std::size_t>(std::min<std::int64_t>(lead, static_cast<std::int64_t>(r.width)));
            const std::size_t at = static_cast<std::size_t>(from + static_cast<std::int64_t>(skip));
            if (at < length) std::copy_n(x + at, std::min(r.width - skip, length - at), out.samples.row(i) + skip);
            out.start[i] = from;
            return;
        }
        if (r.gate == gate_kind::surface) {
            const std::size_t crossing = first_reaching(x, rows.cols, r.bar);
            if (crossing == rows.cols) return;
            begin = static_cast<std::size_t>(std::max<std::int64_t>(static_cast<std::int64_t>(crossing) - r.pre, 0));
        }
        const std::size_t count = std::min(r.width, rows.cols - begin);
        std::copy_n(x + begin, count, out.samples.row(i));
        out.start[i] = static_cast<std::int64_t>(begin);
    });
    return out;
}

// peak, polarity, tof and energy of each window into their columns of Z.
void echo_features(const resolved_params& r, array2d_view<float> windows, const std::vector<std::int64_t>& start,
                   array2d<float>& Z, std::size_t first) {
    const auto column = [&](feature f) {
        const auto at = std::find(r.chosen.begin(), r.chosen.end(), f);
        return at == r.chosen.end() ? std::optional<std::size_t>() : std::optional<std::size_t>(at - r.chosen.begin());
    };
    const auto peak = column(feature::peak), polarity = column(feature::polarity), tof = column(feature::tof),
               energy = column(feature::energy);
    if (!peak && !polarity && !tof && !energy) return;
    parallel_for(windows.rows, per_iteration(windows.cols, sample_cost::reduce), [&](std::size_t i) {
        const float* x = windows.row(i);
        const std::size_t k = largest_magnitude_index(x, windows.cols);
        const double value = start[i] == no_window || k == windows.cols ? 0.0 : static_cast<double>(x[k]);
        const bool empty = value == 0.0;  // no sample, or only zeros: no echo to time
        if (peak) Z(first + i, *peak) = static_cast<float>(std::abs(value));
        if (polarity) Z(first + i, *polarity) = static_cast<float>((value > 0.0) - (value < 0.0));
        if (tof)
            Z(first + i, *tof) = empty ? std::numeric_limits<float>::quiet_NaN()
                                       : static_cast<float>(r.tzero + static_cast<double>(start[i] + static_cast<std::int64_t>(k)) *
                                                                          r.period_ns);
        if (energy) {
            double sum = 0.0;
            for (std::size_t j = 0; j < windows.cols; ++j) sum += static_cast<double>(x[j]) * x[j];
            Z(first + i, *energy) = static_cast<float>(sum);
        }
    });
}

// The features of `all_rows` (or of their gated windows) into rows [first, first + rows) of Z.
void reduce_rows(const resolved_params& r, array2d_view<float> all_rows, array2d<float>& Z, std::size_t first) {
    gated_rows gated;
    array2d_view<float> rows = all_rows;
    if (r.gate != gate_kind::none) {
        gated = cut_windows(r, all_rows);
        rows = gated.samples.view();
    } else {
        gated.start.assign(all_rows.rows, 0);
    }
    echo_features(r, rows, gated.start, Z, first);
    welch_result spectrum;
    if (r.spectral) spectrum = welch_psd(rows, r.fs, r.nperseg, r.noverlap);
    for (std::size_t c = 0; c < r.chosen.size(); ++c) {
        std::vector<double> values;
        switch (r.chosen[c]) {
            case feature::centroid: values = utils::spectral_centroid(spectrum.freqs, spectrum.psd); break;
            case feature::entropy: values = utils::spectral_entropy(spectrum.psd, r.entropy_base); break;
            case feature::flatness: values = utils::flatness_ratio(spectrum.psd); break;
            case feature::energy_ratio:
                values = utils::spectral_energy_ratio(spectrum.freqs, spectrum.psd, r.critical_freq);
                break;
            case feature::kurtosis: values = utils::kurt(rows); break;
            default: continue;  // the echo features, filled above
        }
        for (std::size_t i = 0; i < values.size(); ++i) Z(first + i, c) = static_cast<float>(values[i]);
    }
}

}  // namespace

const std::vector<std::string>& feature_names() {
    static const std::vector<std::string> names = names_of(known_features);
    return names;
}

array2d<float> row_features(array2d_view<float> rows, const feature_params& params, const time_axis& axis) {
    const resolved_params r = resolve(params, rows.cols, axis);
    array2d<float> features(rows.rows, r.chosen.size(), uninitialized);
    for (std::size_t first = 0; first < rows.rows; first += params.batch_size)
        reduce_rows(r, {rows.row(first), std::min(params.batch_size, rows.rows - first), rows.cols}, features, first);
    return features;
}

std::vector<time_axis> sam_dataset::cube_axes() const {
    std::vector<time_axis> axes(cube_shapes.size());
    for (std::size_t i = 0; i < axes.size() && i < provenance.size(); ++i)
        if (provenance[i] && provenance[i]->header.samplerate > 0.0)
            axes[i] = {provenance[i]->header.samplerate, static_cast<double>(provenance[i]->header.tzero)};
    return axes;
}

namespace {

// The rows of each cube with the parameters of its time axis. Rows the cube
// lists do not describe (a file without them) form one part without a known axis.
struct cube_parts {
    std::vector<std::size_t> ends;        // end row of each part
    std::vector<resolved_params> params;  // one per part
};

cube_parts resolve_per_cube(const sam_dataset& d, const feature_params& p) {
    cube_parts parts;
    const std::vector<time_axis> axes = d.cube_axes();
    std::size_t row = 0;
    for (std::size_t c = 0; c < d.cube_shapes.size(); ++c) {
        row += static_cast<std::size_t>(std::max(d.cube_shapes[c].first, 0)) *
               static_cast<std::size_t>(std::max(d.cube_shapes[c].second, 0));
        if (row > d.num_samples()) break;
        // Neighbouring cubes on the same axis share their parameters.
        if (!parts.params.empty() && c > 0 && axes[c].rate == axes[c - 1].rate && axes[c].tzero == axes[c - 1].tzero &&
            (!axes[c].rate || (c < d.scanlens.size() && d.scanlens[c] == d.scanlens[c - 1]))) {
            parts.ends.back() = row;
            continue;
        }
        try {
            // A cube on a known axis has samples only up to its scan length: the rest is padding.
            const std::size_t length =
                axes[c].rate && c < d.scanlens.size() ? static_cast<std::size_t>(std::max(d.scanlens[c], 1)) : 0;
            parts.params.push_back(resolve(p, d.maxlen(), axes[c], length));
        } catch (const std::invalid_argument& error) {
            // The first cube's refusal is the request's; a later one is of that cube's axis.
            if (parts.params.empty()) throw;
            throw std::invalid_argument("cube " + std::to_string(c) + ": " + error.what());
        }
        parts.ends.push_back(row);
    }
    if (parts.ends.empty() || parts.ends.back() != d.num_samples()) {
        parts.ends.assign(1, d.num_samples());
        parts.params.assign(1, resolve(p, d.maxlen(), time_axis{}));
    }
    return parts;
}

// Rows [first, first + rows.rows) of X into Z, each part with its own parameters.
void reduce_parts(const cube_parts& parts, array2d_view<float> rows, array2d<float>& Z, std::size_t first) {
    std::size_t part = static_cast<std::size_t>(
        std::upper_bound(parts.ends.begin(), parts.ends.end(), first) - parts.ends.begin());
    for (std::size_t done = 0; done < rows.rows; ++part) {
        const std::size_t n = std::min(rows.rows - done, parts.ends[part] - (first + done));
        if (n == 0) continue;
        reduce_rows(parts.params[part], {rows.row(done), n, rows.cols}, Z, first + done);
        done += n;
    }
}

}  // namespace

std::vector<std::string> feature_columns(const feature_params& params) {
    std::vector<std::string> names;
    for (const feature f : parse_features(params.features, params.gate)) names.push_back(name_of(known_features, f));
    return names;
}

void sam_dataset::transform(const feature_params& params) {
    const cube_parts parts = resolve_per_cube(*this, params);
    const std::size_t n = num_samples();
    array2d<float> features(n, parts.params.front().chosen.size(), uninitialized);
    if (!X_source) {
        for (std::size_t first = 0; first < n; first += params.batch_size)
            reduce_parts(parts, {X.row(first), std::min(params.batch_size, n - first), X.cols()}, features, first);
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
            reduce_parts(parts, batch->X.view(), features, first);
            first += batch->X.rows();
        }
    }
    Z = std::move(features);
    Z_names = feature_columns(params);
}

}  // namespace orvane
