// Predictions between Python and the library: the dict the orvane package's
// Predictions hands over (float32 arrays, lists of names, the model as JSON
// text) and the one it gets back.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bindings/conversions.hpp"
#include "bindings/labels.hpp"
#include "storage/prediction_store.hpp"

namespace orvane::bindings {

namespace detail {

template <int Rank>
using float_input = nb::ndarray<const float, nb::ndim<Rank>, nb::c_contig, nb::device::cpu>;

template <int Rank>
float_input<Rank> float_field(const nb::dict& fields, const char* key) {
    float_input<Rank> out;
    if (!fields.contains(key) || !nb::try_cast(fields[key], out))
        throw nb::type_error((std::string("predictions field '") + key + "' must be a C-contiguous float32 array of " +
                              std::to_string(Rank) + " dimension(s)").c_str());
    return out;
}

inline std::vector<float> float_vector(const nb::dict& fields, const char* key) {
    const float_input<1> a = float_field<1>(fields, key);
    return std::vector<float>(a.data(), a.data() + a.shape(0));
}

}  // namespace detail

// The fields "probabilities", "classes", "predicted", "label_names", "score",
// "uncertainty" and "model_json" of `fields`; TypeError naming a field of the
// wrong kind.
inline stored_predictions predictions_from_python(const nb::dict& fields) {
    stored_predictions p;
    const detail::float_input<2> probabilities = detail::float_field<2>(fields, "probabilities");
    p.probabilities = array2d<float>(probabilities.shape(0), probabilities.shape(1));
    if (probabilities.size() != 0)
        std::memcpy(p.probabilities.data(), probabilities.data(), probabilities.size() * sizeof(float));
    p.classes = nb::cast<std::vector<std::string>>(fields["classes"]);
    p.predicted = label_values_from_python(fields["predicted"]);
    p.label_names = nb::cast<std::vector<std::string>>(fields["label_names"]);
    p.score = detail::float_vector(fields, "score");
    p.uncertainty = detail::float_vector(fields, "uncertainty");
    p.model_json = nb::cast<std::string>(fields["model_json"]);
    return p;
}

// The same fields as a new dict of owned arrays and lists.
inline nb::dict predictions_to_python(stored_predictions&& p) {
    nb::dict fields;
    fields["probabilities"] = owned(std::move(p.probabilities));
    fields["classes"] = nb::cast(p.classes);
    fields["predicted"] = owned(std::move(p.predicted));
    fields["label_names"] = nb::cast(p.label_names);
    fields["score"] = owned(std::move(p.score));
    fields["uncertainty"] = owned(std::move(p.uncertainty));
    fields["model_json"] = nb::cast(p.model_json);
    return fields;
}

}  // namespace orvane::bindings
