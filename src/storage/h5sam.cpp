#include "storage/h5sam.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "model/boundary_checks.hpp"
#include "model/messages.hpp"
#include "storage/atomic_file.hpp"
#include "storage/attribute_listing.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_runtime.hpp"
#include "storage/hdf5_strings.hpp"
#include "storage/hdf5_transfer.hpp"
#include "storage/paths.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

const char* const data_rank_message = "'data' dataset must be 2-D";

// ---- writing -------------------------------------------------------------------

// One attribute per value kind: int64, double, a uint8 flag, a string.
void write_value_attribute(H5::H5Object& group, const std::string& name, std::int64_t value) {
    write_scalar_attribute(group, name.c_str(), H5::PredType::NATIVE_INT64, &value);
}

void write_value_attribute(H5::H5Object& group, const std::string& name, double value) {
    write_scalar_attribute(group, name.c_str(), H5::PredType::NATIVE_DOUBLE, &value);
}

void write_value_attribute(H5::H5Object& group, const std::string& name, bool value) {
    const std::uint8_t byte = value ? 1 : 0;
    write_scalar_attribute(group, name.c_str(), H5::PredType::NATIVE_UINT8, &byte);
}

void write_value_attribute(H5::H5Object& group, const std::string& name, const std::string& value) {
    write_string_attribute(group, name, value);
}

}  // namespace

// The fields in their stored order, then the extra entries in key order.
void write_h5sam_header(H5::Group& location, const std::string& name, const sam_header& h) {
    H5::Group group = create_attribute_ordered_group(location, name);
    for_each_stored_header_member(
        [&](const header_field_info& info, auto member) { write_value_attribute(group, info.name, h.*member); });
    for (const auto& [name, value] : h.extra)
        std::visit([&](const auto& v) { write_value_attribute(group, name, v); }, value);
}

namespace {

// ---- reading the header ----------------------------------------------------------

// Attributes are expected to be scalar; of an array attribute only the first
// element is kept (the whole array is read into a buffer of its own size, of
// values up to 8 bytes or fixed-size strings).
std::size_t attribute_elements(const H5::Attribute& attribute) {
    return allocatable_elements(attribute.getSpace(), sizeof(std::int64_t));
}

template <class T>
T first_element(const H5::Attribute& attribute, const H5::PredType& type, std::size_t n) {
    std::vector<T> values(n);
    attribute.read(type, values.data());
    return values.front();
}

std::string first_string(const H5::Attribute& attribute, std::size_t n) {
    const H5::StrType type = attribute.getStrType();
    if (type.isVariableStr()) return read_vlen_strings(attribute, n).front();
    const std::size_t size = type.getSize();
    array2d<char> buffer(n, size);  // checks n * size like any matrix
    attribute.read(type, buffer.data());
    std::size_t length = size;
    while (length > 0 && buffer(0, length - 1) == '\0') --length;
    return std::string(buffer.data(), length);
}

// Whether an attribute's type can be held by a header value (a number, a
// flag or a text). Compound, opaque, reference, array, variable-length
// sequence and time types (written by other tools) are skipped.
bool header_can_hold(H5T_class_t type_class) {
    switch (type_class) {
        case H5T_INTEGER:
        case H5T_FLOAT:
        case H5T_STRING:
        case H5T_ENUM:
        case H5T_BITFIELD: return true;
        default: return false;
    }
}

header_value read_attribute_value(const H5::Attribute& attribute, std::size_t n) {
    switch (attribute.getTypeClass()) {
        case H5T_FLOAT: return first_element<double>(attribute, H5::PredType::NATIVE_DOUBLE, n);
        case H5T_STRING: return first_string(attribute, n);
        default:
            try {
                return first_element<std::int64_t>(attribute, H5::PredType::NATIVE_INT64, n);
            } catch (const H5::Exception&) {
                return static_cast<std::int64_t>(
                    first_element<std::uint8_t>(attribute, H5::PredType::NATIVE_UINT8, n));
            }
    }
}

std::int64_t as_int64(const header_value& v) {
    switch (v.index()) {
        case 0: return std::get<std::int64_t>(v);
        case 1: {
            // Truncation toward zero; values beyond the int64 range saturate, NaN gives 0.
            const double d = std::trunc(std::get<double>(v));
            if (std::isnan(d)) return 0;
            if (d >= 9223372036854775807.0) return INT64_MAX;
            if (d <= -9223372036854775808.0) return INT64_MIN;
            return static_cast<std::int64_t>(d);
        }
        default: return 0;
    }
}

double as_double(const header_value& v) {
    switch (v.index()) {
        case 0: return static_cast<double>(std::get<std::int64_t>(v));
        case 1: return std::get<double>(v);
        default: return 0.0;
    }
}

bool as_bool(const header_value& v) {
    switch (v.index()) {
        case 0: return std::get<std::int64_t>(v) != 0;
        case 1: return std::trunc(std::get<double>(v)) != 0.0;
        default: return false;
    }
}

// A stored value converted to a field's type.
void assign_field(std::int64_t& field, const header_value& v) { field = as_int64(v); }
void assign_field(double& field, const header_value& v) { field = as_double(v); }
void assign_field(bool& field, const header_value& v) { field = as_bool(v); }
void assign_field(std::string& field, header_value&& v) {
    if (auto* text = std::get_if<std::string>(&v)) field = std::move(*text);
}

// The value of one attribute, or nothing when a header cannot hold it (a type
// other than a number, flag or text, no elements, an enumeration the storage
// library cannot convert to an integer).
std::optional<header_value> read_header_attribute(const H5::Attribute& attribute, const char* name) {
    const H5T_class_t type_class = attribute.getTypeClass();
    if (!header_can_hold(type_class)) return std::nullopt;
    check_attribute_size(attribute, name);
    const std::size_t n = attribute_elements(attribute);
    if (n == 0) return std::nullopt;
    if (type_class == H5T_ENUM || type_class == H5T_BITFIELD) {
        // Read as integers where the storage library converts them (flags
        // written as enumerations do); skipped where it cannot.
        try {
            return read_attribute_value(attribute, n);
        } catch (const H5::Exception&) {
            return std::nullopt;
        }
    }
    return read_attribute_value(attribute, n);
}

// The fields, each opened by its name; a missing one keeps its initial value.
void read_header_fields(const H5::Group& group, sam_header& h) {
    for_each_header_member([&](const header_field_info& info, auto member) {
        if (!group.attrExists(info.name)) return;
        if (std::optional<header_value> v = read_header_attribute(group.openAttribute(info.name), info.name))
            assign_field(h.*member, std::move(*v));
    });
}

// Whether an attribute of the header group is kept in `extra`: every name but
// the fields and the skipped ones.
bool is_extra_attribute(const std::string& name) {
    if (is_header_field(name)) return false;
    for (const char* skipped : header_skipped_names)
        if (name == skipped) return false;
    return true;
}

// The attributes that are not fields, into `extra`, by the names
// attribute_names listed from the group's checked attribute messages (never
// through HDF5's attribute table, which a damaged message makes it free
// wrongly).
void read_header_extra(const H5::Group& group, const std::vector<std::string>& names, header_extra& extra) {
    for (const std::string& name : names) {
        if (!is_extra_attribute(name)) continue;
        if (std::optional<header_value> v = read_header_attribute(group.openAttribute(name), name.c_str()))
            extra[name] = std::move(*v);
    }
}

// ---- reading the rest ------------------------------------------------------------

// check_one_per_signal for a list read from a file.
void one_per_signal(const char* what, std::size_t n, std::size_t rows) {
    try {
        check_one_per_signal(what, n, rows);
    } catch (const std::invalid_argument& error) {
        throw file_value_error(error.what());
    }
}

// Start indices of the `rows` signals: none, or one per signal.
start_indices read_starts(const H5::H5File& file, std::size_t rows) {
    if (!has_link(file, "starts")) return std::nullopt;
    std::vector<std::int32_t> starts =
        read_exact_elements<std::int32_t>(open_stored_dataset(file, "starts"), "starts", "int32", H5::PredType::NATIVE_INT32);
    one_per_signal("starts", starts.size(), rows);
    return shared_vector<std::int32_t>(std::move(starts));
}

// The whole 2-D "data" dataset at its current extent.
array2d<std::int8_t> read_data(const H5::DataSet& dataset) {
    return read_exact_2d<std::int8_t>(dataset, "data", "int8", H5::PredType::NATIVE_INT8, data_rank_message);
}

// A .h5sam file's item, named when it is missing.
void require_item(const H5::Group& file, const char* name, const char* kind) {
    if (!has_link(file, name))
        throw file_content_error(std::string("no '") + name + "' " + kind + ": not a .h5sam file");
}

// Unlabeled labels for the `rows` signals a file declares, refused up front
// when they cannot fit in memory.
sam_labels unlabeled_rows(std::size_t rows) {
    detail::require_memory(rows);
    return sam_labels::create_unlabeled(rows);
}

}  // namespace

H5::H5File open_h5sam_file(const char* operation, const fs::path& path) {
    check_readable_hdf5(operation, path);
    H5::H5File file(narrow_path(path), H5F_ACC_RDONLY);
    require_item(file, "header", "group");
    require_item(file, "data", "dataset");
    return file;
}

void check_h5sam_extension(const fs::path& path) {
    if (kind_of_file(path) != file_kind::h5sam)
        throw std::invalid_argument(messages::unsupported_extension(narrow_path(path)));
}

void write_h5sam(const fs::path& path, array2d_view<std::int8_t> data, const sam_header& header,
                 const sam_labels& samlabels, const start_indices& starts) {
    check_h5sam_extension(path);
    // Nothing is written that the readers would refuse or read back otherwise
    // (a header read from another writer's file may hold NUL bytes).
    check_one_per_signal("labels", samlabels.size(), data.rows);
    if (starts) check_one_per_signal("starts", starts->size(), data.rows);
    check_header_writable(header);
    ensure_hdf5_runtime();
    write_h5_file_atomically("write_h5sam", path, [&](H5::H5File& file) {
        write_h5sam_header(file, "header", header);
        write_2d_dataset(file, "data", data, H5::PredType::NATIVE_INT8);
        write_1d_dataset(file, "labels", samlabels.labels.data(), samlabels.labels.size(),
                         H5::PredType::NATIVE_INT8);
        write_string_dataset(file, "label_names", samlabels.label_names);
        if (starts) write_1d_dataset(file, "starts", starts->data(), starts->size(), H5::PredType::NATIVE_INT32);
    });
}

h5sam_contents read_h5sam(const fs::path& path) {
    check_h5sam_extension(path);
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5sam", path, [&] {
        const H5::H5File file = open_h5sam_file("read_h5sam", path);
        h5sam_contents contents;
        contents.header = read_h5sam_header(open_hard_linked_group(file, "header"));
        contents.data = read_data(open_stored_dataset(file, "data"));
        contents.samlabels = read_h5sam_labels(file, contents.data.rows());
        contents.starts = read_starts(file, contents.data.rows());
        return contents;
    });
}

h5sam_lazy_contents read_h5sam_lazy(const fs::path& path) {
    check_h5sam_extension(path);
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5sam_lazy", path, [&] {
        // The HDF5 handles are copy-constructed into the source (their
        // assignment operators are not meant for use).
        const H5::H5File file = open_h5sam_file("read_h5sam_lazy", path);
        sam_header header = read_h5sam_header(open_hard_linked_group(file, "header"));
        const H5::DataSet dataset = open_stored_dataset(file, "data");
        const auto [rows, cols] = dataset_extent_2d(dataset, data_rank_message);
        sam_labels samlabels = read_h5sam_labels(file, rows);
        start_indices starts = read_starts(file, rows);
        return h5sam_lazy_contents{std::move(header), std::move(samlabels), std::move(starts),
                                   h5sam_data_source{file, dataset, rows, cols, path}};
    });
}

array2d<std::int8_t> read_h5sam_data(const h5sam_data_source& source) {
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5sam_data", source.path, [&] { return read_data(source.dataset); });
}

array2d<std::int8_t> read_h5sam_rows(const fs::path& path, std::uint64_t first, std::uint64_t count) {
    ensure_hdf5_runtime();
    return with_storage_errors("read_h5sam_rows", path, [&] {
        const H5::H5File file = open_h5sam_file("read_h5sam_rows", path);
        const H5::DataSet dataset = open_stored_dataset(file, "data");
        const auto [rows, cols] = dataset_extent_2d(dataset, data_rank_message);
        if (first > rows || count > rows - first)
            throw std::invalid_argument("read_h5sam_rows: range out of bounds");
        array2d<std::int8_t> block(count, cols);
        read_rows_into(dataset, first, count, cols, block.data(), H5::PredType::NATIVE_INT8);
        return block;
    });
}

sam_header read_h5sam_header(const H5::Group& header_group) {
    // Every attribute message is checked before any attribute is opened.
    const std::vector<std::string> names = attribute_names(header_group);
    sam_header header;
    read_header_fields(header_group, header);
    read_header_extra(header_group, names, header.extra);
    return header;
}

sam_labels read_h5sam_labels(const H5::Group& file, std::size_t rows) {
    if (!has_link(file, "labels")) return unlabeled_rows(rows);
    std::vector<std::int8_t> values =
        read_exact_elements<std::int8_t>(open_stored_dataset(file, "labels"), "labels", "int8", H5::PredType::NATIVE_INT8);
    one_per_signal("labels", values.size(), rows);
    std::vector<std::string> names;
    if (has_link(file, "label_names")) names = read_text_dataset(file, "label_names");
    if (values.empty()) return unlabeled_rows(rows);
    return sam_labels(std::move(values), std::move(names));
}

}  // namespace orvane
