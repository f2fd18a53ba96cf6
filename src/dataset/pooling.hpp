// The pooling rules of datasets: how the scans of a dataset become the rows,
// labels and supervision of one matrix. Shared by building a dataset in memory
// and by the conversion of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/array.hpp"
#include "model/sam_labels.hpp"
#include "storage/provenance.hpp"

namespace orvane {

// Widens int8 signals to float32 rows of out_cols values (out_cols >= the
// signals' width): each row holds its samples unscaled, then pad_value up to
// out_cols. The row layout of a dataset's X, shared by the build and the
// conversion.
void widen_padded_rows(array2d_view<std::int8_t> signals, float pad_value, float* out, std::size_t out_cols);

// The supervision rule of datasets, given whether each cube is labeled:
// `requested` when given, otherwise unsupervised as soon as one cube is
// unlabeled. A supervised result with an unlabeled cube throws
// std::invalid_argument "Cube <i> is unlabeled but dataset is supervised. ..."
// for the first such cube.
// `sources`, when given (one entry per cube, empty for none), names the
// unlabeled cube's file after the message.
bool decide_unsupervised(const std::vector<bool>& cube_labeled, std::optional<bool> requested,
                         const std::vector<std::string>& sources = {});

// The refusal of an unlabeled cube in a supervised dataset: "Cube <i> is
// unlabeled but dataset is supervised. ...", then " Unlabeled input: <source>"
// when a source is known.
std::string unlabeled_cube_message(std::size_t cube, const std::string& source = "");

// The time axis of one cube's samples: the rate (MHz) and the time of the
// first sample (ns) from its source's header, and where the cube came from
// (empty when unknown).
struct cube_time_axis {
    double samplerate = 0.0;
    std::int64_t tzero = 0;
    std::string source;
};

// Rows of pooled cubes share one column axis in X, so column k is one time
// for every row only when the cubes share a sampling rate. When they do not, a
// warning (runtime/host_hooks.hpp) names the rates found and the cubes holding
// them (and the time origins, when those differ too); with
// time_axes::refuse, std::invalid_argument with the same text instead. Cubes of unknown axis (none, or a rate that is not a
// positive number) are left out.
enum class time_axes { warn, refuse, unchecked };
void check_time_axes(const std::vector<std::optional<cube_time_axis>>& cubes, time_axes rule);

// The time axis of each cube from its provenance (none where unknown).
std::vector<std::optional<cube_time_axis>> time_axes_of(const cube_provenances& cubes);

// time_axes::refuse for strict=True, else time_axes::warn.
inline time_axes time_axes_rule(bool strict) { return strict ? time_axes::refuse : time_axes::warn; }

// Labels of the whole dataset from the per-cube labels in cube order (already
// copies): the only cube's own for one cube, merged by name for several.
sam_labels combine_cube_labels(std::vector<sam_labels>&& cube_labels);

}  // namespace orvane
