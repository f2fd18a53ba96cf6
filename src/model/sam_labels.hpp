// Per-signal class labels with the names of the label values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "model/array.hpp"

namespace orvane {

inline constexpr std::int8_t LABEL_UNLABELED = -1;
inline constexpr const char* LABEL_NAME_UNLABELED = "unlabeled";
inline constexpr std::int8_t LABEL_HEALTHY = 0;
inline constexpr const char* LABEL_NAME_HEALTHY = "healthy";

// A label given by value or by name (to_binary).
using label_value_or_name = std::variant<std::int8_t, std::string>;

// Key or value of a relabel mapping: an integer (narrowed to int8 by its low
// 8 bits) or a name.
using relabel_key = std::variant<std::int64_t, std::string>;
// Ordered as required: integer keys ascending, then string keys byte-wise
// (std::variant orders by alternative index first, then by value).
using relabel_mapping = std::map<relabel_key, relabel_key>;

class sam_labels {
public:
    // One label per signal. Stored with shared storage so that numpy views of
    // the buffer stay valid when the labels are replaced; in-place operations
    // (clean_labels, relabel) write into the existing buffer.
    shared_vector<std::int8_t> labels;
    // Entry v names label value v; may be empty.
    std::vector<std::string> label_names;

    sam_labels() = default;
    // Throws std::invalid_argument on empty labels; normalises entry 0 of the
    // names to "healthy" (with one warning, see runtime/host_hooks.hpp) when needed.
    sam_labels(std::vector<std::int8_t> labels, std::vector<std::string> label_names);

    std::size_t size() const { return labels.size(); }

    // ---- names ----
    std::string label_name(std::size_t index) const;  // std::out_of_range when index >= size()
    std::string label_name_val(std::int8_t value) const;
    std::int8_t name_to_value(const std::string& name) const;
    bool has_name(const std::string& name) const;

    // ---- queries ----
    bool is_labeled() const;
    std::int8_t max_label() const;  // std::invalid_argument on an object without labels
    std::size_t num_classes() const;
    std::vector<std::int8_t> unique_labels() const;
    void verify_integrity() const;

    // ---- masks and encodings ----
    std::vector<std::uint8_t> healthy_mask() const;
    std::vector<std::uint8_t> labeled_mask() const;
    std::vector<std::uint8_t> unlabeled_mask() const;
    std::vector<std::uint8_t> mask(std::int8_t value) const;
    std::vector<std::uint8_t> mask(const std::string& name) const;  // std::invalid_argument for an unknown name
    // std::invalid_argument "Unknown label name: ..." for a name that is not registered.
    std::vector<std::int8_t> to_binary(const label_value_or_name& positive_label) const;
    std::map<std::string, std::uint64_t> class_distribution() const;
    array2d<float> to_one_hot() const;

    // ---- label-space operations ----
    void clean_labels();
    void relabel(const relabel_mapping& mapping);  // std::out_of_range for an unknown name key
    sam_labels merge(const sam_labels& other) const;
    static sam_labels merge_labels(const std::vector<sam_labels>& instances);
    sam_labels copy() const;
    sam_labels take(const std::vector<std::size_t>& indices) const;  // std::out_of_range for index >= size()
    // All -1, names {"healthy"}; for 0 signals an object without labels.
    static sam_labels create_unlabeled(std::size_t num_signals);

private:
    // name_to_value, refusing an unknown name (std::invalid_argument listing the known ones).
    std::int8_t known_value(const std::string& name) const;
};

}  // namespace orvane
