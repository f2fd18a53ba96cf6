#include "model/sam_labels.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "model/messages.hpp"
#include "runtime/host_hooks.hpp"

namespace orvane {

namespace {

// Name comparisons ignore ASCII letter case and nothing else (explicitly
// ASCII: the host process may have switched the C library to another locale).
std::string lowered(const std::string& name) {
    std::string out(name);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Low 8 bits of an integer, as a label value (255 -> -1, 257 -> 1).
std::int8_t low_byte(std::int64_t value) {
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(value & 0xFF));
}

std::size_t slot(std::int8_t value) { return static_cast<std::uint8_t>(value); }

std::string auto_name(std::int8_t value) { return "label" + std::to_string(static_cast<int>(value)); }

// Presence of each of the 256 values; the table is indexed by the byte pattern.
using presence_table = std::array<bool, 256>;

presence_table values_present(const std::vector<std::int8_t>& labels) {
    presence_table seen{};
    for (std::int8_t v : labels) seen[slot(v)] = true;
    return seen;
}

// Present values other than -1, ascending as signed numbers.
std::vector<std::int8_t> sorted_classes(const presence_table& seen) {
    std::vector<std::int8_t> out;
    for (int v = -128; v <= 127; ++v)
        if (v != LABEL_UNLABELED && seen[slot(static_cast<std::int8_t>(v))])
            out.push_back(static_cast<std::int8_t>(v));
    return out;
}

// A value-to-value table over all 256 label values, identity by default, so
// every rewrite is one lookup per label and applies all entries at once.
struct remap_table {
    std::array<std::int8_t, 256> to{};
    remap_table() {
        for (int v = -128; v <= 127; ++v) to[slot(static_cast<std::int8_t>(v))] = static_cast<std::int8_t>(v);
    }
    void set(std::int8_t from, std::int8_t value) { to[slot(from)] = value; }
    std::int8_t operator()(std::int8_t v) const { return to[slot(v)]; }
    // Rewrites the existing buffer, so numpy views of it see the new values.
    void apply_in_place(shared_vector<std::int8_t>& labels) const {
        std::int8_t* data = labels.data();
        for (std::size_t i = 0, n = labels.size(); i < n; ++i) data[i] = to[slot(data[i])];
    }
};

// Name of class c as a remap source: its registered name, else its auto name.
std::string registered_or_auto_name(const std::vector<std::string>& names, std::int8_t c) {
    if (c >= 0 && static_cast<std::size_t>(c) < names.size()) return names[static_cast<std::size_t>(c)];
    return auto_name(c);
}

// The number after "label" in a lowered name, read like strtol: leading
// white space, optional sign, digits, anything after ignored. Returns false
// when there are no digits or the number does not fit 32 bits.
bool parse_label_number(const std::string& text, long long& number) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    number = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    return number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max();
}

template <class Predicate>
std::vector<std::uint8_t> mask_where(const std::vector<std::int8_t>& labels, Predicate keep) {
    std::vector<std::uint8_t> out(labels.size());
    // Raw pointers: byte-sized stores may alias anything, so indexing through
    // the vectors would reload their data pointers and block vectorisation.
    const std::int8_t* in = labels.data();
    std::uint8_t* dst = out.data();
    for (std::size_t i = 0, n = labels.size(); i < n; ++i) dst[i] = keep(in[i]) ? 1 : 0;
    return out;
}

std::vector<std::uint8_t> mask_equal(const std::vector<std::int8_t>& labels, std::int8_t value) {
    return mask_where(labels, [value](std::int8_t v) { return v == value; });
}

// A name without the white space around it ("void " is "void").
std::string trimmed(const std::string& name) {
    const char* space = " \t\n\r\f\v";
    const std::size_t first = name.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return name.substr(first, name.find_last_not_of(space) - first + 1);
}

// Shared by merge and merge_labels: classes are matched by name ignoring
// case and surrounding white space (which the merged names drop), new values
// handed out in instance order, then compacted.
sam_labels merge_all(const std::vector<const sam_labels*>& instances) {
    if (instances.size() < 2)
        throw std::invalid_argument("At least two SAMLabels instances are required to merge.");

    std::vector<std::string> names{LABEL_NAME_HEALTHY};
    std::vector<std::string> lowered_names{LABEL_NAME_HEALTHY};
    std::vector<remap_table> remaps(instances.size());
    std::size_t total = 0;
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const sam_labels& part = *instances[k];
        total += part.size();
        for (std::int8_t c : part.unique_labels()) {
            if (c == LABEL_HEALTHY) continue;
            const std::string name = trimmed(registered_or_auto_name(part.label_names, c));
            const std::string low = lowered(name);
            std::size_t index = 0;
            while (index < lowered_names.size() && lowered_names[index] != low) ++index;
            if (index == lowered_names.size()) {
                // Values above 127 would wrap into unlabeled or invalid labels.
                if (index > static_cast<std::size_t>(std::numeric_limits<std::int8_t>::max()))
                    throw std::invalid_argument("merge_labels: more than 127 classes");
                names.push_back(name);
                lowered_names.push_back(low);
            }
            remaps[k].set(c, static_cast<std::int8_t>(index));
        }
    }

    std::vector<std::int8_t> merged;
    merged.reserve(total);
    for (std::size_t k = 0; k < instances.size(); ++k)
        for (std::int8_t v : instances[k]->labels.vec()) merged.push_back(remaps[k](v));

    sam_labels result(std::move(merged), std::move(names));
    result.clean_labels();
    return result;
}

}  // namespace

sam_labels::sam_labels(std::vector<std::int8_t> labels_in, std::vector<std::string> names_in)
    : labels(std::move(labels_in)), label_names(std::move(names_in)) {
    if (labels.empty()) throw std::invalid_argument("Labels array cannot be empty.");
    if (!label_names.empty() && lowered(label_names[0]) != LABEL_NAME_HEALTHY) {
        warn(std::string("label_names provided but label 0 name is not '") + LABEL_NAME_HEALTHY +
             "'. Changing first label name to '" + LABEL_NAME_HEALTHY + "'.");
        label_names[0] = LABEL_NAME_HEALTHY;
    }
}

// ---- names ----

std::string sam_labels::label_name(std::size_t index) const {
    if (index >= size()) throw std::out_of_range(messages::label_index);
    return label_name_val(labels[index]);
}

std::string sam_labels::label_name_val(std::int8_t value) const {
    if (value == LABEL_HEALTHY) return LABEL_NAME_HEALTHY;
    if (value == LABEL_UNLABELED) return LABEL_NAME_UNLABELED;
    if (value >= 0 && static_cast<std::size_t>(value) < label_names.size())
        return label_names[static_cast<std::size_t>(value)];
    if (value < LABEL_UNLABELED) return "N/A";
    return auto_name(value);
}

std::int8_t sam_labels::name_to_value(const std::string& name) const {
    if (name.empty()) return LABEL_UNLABELED;
    const std::string low = lowered(name);
    if (low == LABEL_NAME_HEALTHY) return LABEL_HEALTHY;
    if (low == LABEL_NAME_UNLABELED) return LABEL_UNLABELED;
    // A name past position 127 is no label value (never wrapped into one).
    const std::size_t valued = std::min<std::size_t>(label_names.size(), std::size_t{INT8_MAX} + 1);
    for (std::size_t i = 0; i < valued; ++i)
        if (lowered(label_names[i]) == low) return static_cast<std::int8_t>(i);
    if (low.size() < 5 || low.compare(0, 5, "label") != 0) return LABEL_UNLABELED;

    long long number = 0;
    if (!parse_label_number(low.substr(5), number) || number < 1) return LABEL_UNLABELED;
    const std::int8_t value = low_byte(number);
    for (std::int8_t v : labels.vec())
        if (v == value) return value;
    return LABEL_UNLABELED;
}

bool sam_labels::has_name(const std::string& name) const {
    const std::string low = lowered(name);
    if (low == LABEL_NAME_HEALTHY || low == LABEL_NAME_UNLABELED) return true;
    for (const std::string& entry : label_names)
        if (lowered(entry) == low) return true;
    return false;
}

// ---- queries ----

bool sam_labels::is_labeled() const {
    for (std::int8_t v : labels.vec())
        if (v != LABEL_UNLABELED) return true;
    return false;
}

std::int8_t sam_labels::max_label() const {
    if (labels.empty()) throw std::invalid_argument("max_label: no labels");
    std::int8_t best = std::numeric_limits<std::int8_t>::min();
    for (std::int8_t v : labels.vec()) best = v > best ? v : best;
    return best;
}

std::size_t sam_labels::num_classes() const {
    const presence_table seen = values_present(labels.vec());
    std::size_t count = 0;
    for (int v = 0; v <= 127; ++v) count += seen[static_cast<std::size_t>(v)] ? 1 : 0;
    return count;
}

std::vector<std::int8_t> sam_labels::unique_labels() const { return sorted_classes(values_present(labels.vec())); }

void sam_labels::verify_integrity() const {
    if (labels.empty()) throw std::invalid_argument("Labels array empty.");
    for (std::int8_t v : labels.vec())
        if (v < LABEL_UNLABELED) throw std::invalid_argument("Labels array contains invalid values (less than -1).");
    if (label_names.empty()) return;
    const std::int8_t top = max_label();
    if (top >= 0 && static_cast<std::size_t>(top) >= label_names.size())
        throw std::invalid_argument("Label names list does not cover all label indices.");
    if (label_names[0] != LABEL_NAME_HEALTHY)
        throw std::invalid_argument("First label name must be 'healthy' if label names are provided.");
    std::set<std::string> seen;
    for (const std::string& name : label_names)
        if (!seen.insert(name).second) throw std::invalid_argument("Duplicate label name found: " + name);
}

// ---- masks and encodings ----

std::vector<std::uint8_t> sam_labels::healthy_mask() const { return mask_equal(labels.vec(), LABEL_HEALTHY); }

std::vector<std::uint8_t> sam_labels::labeled_mask() const {
    return mask_where(labels.vec(), [](std::int8_t v) { return v != LABEL_UNLABELED; });
}

std::vector<std::uint8_t> sam_labels::unlabeled_mask() const { return mask_equal(labels.vec(), LABEL_UNLABELED); }

std::vector<std::uint8_t> sam_labels::mask(std::int8_t value) const { return mask_equal(labels.vec(), value); }

std::vector<std::uint8_t> sam_labels::mask(const std::string& name) const { return mask(known_value(name)); }

std::int8_t sam_labels::known_value(const std::string& name) const {
    const std::int8_t value = name_to_value(name);
    if (value != LABEL_UNLABELED || lowered(name) == LABEL_NAME_UNLABELED) return value;
    std::string known = "'" + std::string(LABEL_NAME_UNLABELED) + "', '" + LABEL_NAME_HEALTHY + "'";
    for (std::size_t v = 1; v < label_names.size(); ++v) known += ", '" + label_names[v] + "'";
    throw std::invalid_argument("Unknown label name: " + name + " (known names: " + known + ")");
}

std::vector<std::int8_t> sam_labels::to_binary(const label_value_or_name& positive_label) const {
    if (positive_label.valueless_by_exception()) throw std::invalid_argument("positive_label must be int or str.");
    const auto* value = std::get_if<std::int8_t>(&positive_label);
    const std::int8_t positive = value ? *value : known_value(std::get<std::string>(positive_label));
    std::vector<std::int8_t> out(size());
    const std::int8_t* in = labels.data();
    std::int8_t* dst = out.data();
    for (std::size_t i = 0, n = size(); i < n; ++i) {
        const std::int8_t base = in[i] == LABEL_UNLABELED ? -1 : 0;
        dst[i] = in[i] == positive ? 1 : base;
    }
    return out;
}

std::map<std::string, std::uint64_t> sam_labels::class_distribution() const {
    std::array<std::uint64_t, 256> counts{};
    for (std::int8_t v : labels.vec()) ++counts[slot(v)];
    std::map<std::string, std::uint64_t> out;
    // Ascending value order, so when two values share a name the larger one's count is kept.
    for (int v = -128; v <= 127; ++v) {
        const auto value = static_cast<std::int8_t>(v);
        if (counts[slot(value)] != 0) out[label_name_val(value)] = counts[slot(value)];
    }
    return out;
}

array2d<float> sam_labels::to_one_hot() const {
    const std::size_t k = num_classes();
    array2d<float> out(size(), k == 0 ? 1 : k);
    // The column is the value itself, so values at or above k have no column.
    for (std::size_t i = 0; i < size(); ++i) {
        const std::int8_t v = labels[i];
        if (v >= 0 && static_cast<std::size_t>(v) < k) out(i, static_cast<std::size_t>(v)) = 1.0f;
    }
    return out;
}

// ---- label-space operations ----

void sam_labels::clean_labels() {
    const std::vector<std::int8_t> classes = unique_labels();
    std::vector<std::string> names{LABEL_NAME_HEALTHY};
    if (classes.empty()) {
        label_names = std::move(names);
        return;
    }
    remap_table remap;
    std::int8_t next = 1;
    for (std::int8_t c : classes) {
        if (c == LABEL_HEALTHY) continue;
        remap.set(c, next++);
        names.push_back(registered_or_auto_name(label_names, c));
    }
    remap.apply_in_place(labels);
    label_names = std::move(names);
}

void sam_labels::relabel(const relabel_mapping& mapping) {
    // Both tables are resolved before anything changes, so an unknown name
    // leaves the object untouched.
    std::map<std::int8_t, std::int8_t> value_table;
    std::map<std::int8_t, std::string> name_table;
    for (const auto& [key, target] : mapping) {
        if (key.valueless_by_exception()) throw std::invalid_argument("Mapping keys must be int or str.");
        if (target.valueless_by_exception()) throw std::invalid_argument("Mapping values must be int or str.");

        std::int8_t from = LABEL_UNLABELED;
        if (const auto* number = std::get_if<std::int64_t>(&key)) {
            from = low_byte(*number);
        } else {
            const std::string& name = std::get<std::string>(key);
            from = name_to_value(name);
            if (from == LABEL_UNLABELED && lowered(name) != LABEL_NAME_UNLABELED)
                throw std::out_of_range("Label name not found: " + name);
        }

        std::int8_t to = from;
        if (const auto* number = std::get_if<std::int64_t>(&target)) {
            to = low_byte(*number);
        } else {
            // A known name moves the class onto that value (with the given
            // spelling); an unknown one renames the class in place.
            const std::string& name = std::get<std::string>(target);
            const std::int8_t resolved = name_to_value(name);
            to = resolved != LABEL_UNLABELED ? resolved : from;
            name_table[to] = name;
        }
        if (to != from) value_table[from] = to;
    }

    remap_table remap;
    for (const auto& [from, to] : value_table) remap.set(from, to);
    remap.apply_in_place(labels);

    for (const auto& [value, name] : name_table)
        if (value >= 0 && static_cast<std::size_t>(value) < label_names.size())
            label_names[static_cast<std::size_t>(value)] = name;
    clean_labels();
}

sam_labels sam_labels::merge(const sam_labels& other) const { return merge_all({this, &other}); }

sam_labels sam_labels::merge_labels(const std::vector<sam_labels>& instances) {
    std::vector<const sam_labels*> parts;
    parts.reserve(instances.size());
    for (const sam_labels& part : instances) parts.push_back(&part);
    return merge_all(parts);
}

sam_labels sam_labels::copy() const { return sam_labels(labels.vec(), label_names); }

sam_labels sam_labels::take(const std::vector<std::size_t>& indices) const {
    if (indices.empty()) throw std::invalid_argument("Cannot take an empty index set.");
    for (std::size_t i : indices)
        if (i >= size()) throw std::out_of_range(messages::label_index);
    std::vector<std::int8_t> picked(indices.size());
    for (std::size_t j = 0; j < indices.size(); ++j) picked[j] = labels[indices[j]];
    return sam_labels(std::move(picked), label_names);
}

sam_labels sam_labels::create_unlabeled(std::size_t num_signals) {
    if (num_signals == 0) {  // the constructor refuses empty labels
        sam_labels none;
        none.label_names = {LABEL_NAME_HEALTHY};
        return none;
    }
    return sam_labels(std::vector<std::int8_t>(num_signals, LABEL_UNLABELED), {LABEL_NAME_HEALTHY});
}

}  // namespace orvane
