// Where each cube of a pooled dataset came from: the source file, a digest of
// its content, its complete header and label names, and which library
// version converted it when.
//
// Stored in a .h5samd file as the group "provenance" (readers that do not
// know it ignore it): string datasets "source", "digest", "library_version"
// and "converted_at" with one entry per cube (empty for a cube without
// provenance), and per cube i with provenance a group "headers/<i>" holding
// the header fields as attributes (the layout of a .h5sam "header" group) and
// a string dataset "label_names/<i>" of the source's own label names.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/array.hpp"
#include "model/sam_header.hpp"

namespace orvane {

struct cube_provenance {
    std::string source;                    // the source file's path as given (empty for a scan built in memory)
    std::string digest;                    // scan_digest of the signals and the header
    sam_header header;                     // the source's complete header
    std::vector<std::string> label_names;  // the source's own label names
    std::string library_version;
    std::string converted_at;              // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

// One entry per cube; std::nullopt for a cube of unknown origin.
using cube_provenances = std::vector<std::optional<cube_provenance>>;

// The version of this library ("0.1.0").
std::string library_version();
// Now, as converted_at.
std::string utc_timestamp();

// SHA-256 (64 lower-case hex digits) of a scan's signal bytes, row after row,
// followed by its header fields in their field order (each as its name, a
// type tag and its value; then every extra key and value in key order), so
// equal signals and headers give equal digests however the file stores them.
class scan_digest {
public:
    scan_digest();
    ~scan_digest();
    scan_digest(const scan_digest&) = delete;
    scan_digest& operator=(const scan_digest&) = delete;

    void add_signals(const std::int8_t* data, std::size_t bytes);
    std::string finish(const sam_header& header);

private:
    void add(const void* data, std::size_t bytes);
    void* context_;
};

std::string digest_of_scan(array2d_view<std::int8_t> signals, const sam_header& header);

// The digest of a .h5sam file's signals (its "data", read in blocks of rows)
// and the given header, read from that file.
std::string digest_of_h5sam_data(const H5::H5File& file, const std::string& path, const sam_header& header);

// Writes the group (nothing when no cube has provenance).
void write_provenance(H5::Group& file, const cube_provenances& provenance);

// The provenance as read: one entry per cube (`cubes` of them); entries the
// file does not hold, or holds incompletely, are std::nullopt, and a file
// without the group gives only those. A group that cannot be read (damaged
// items, texts that are not UTF-8) gives only those too, and `unreadable`
// says which item and why ("provenance/digest: expected a string dataset"):
// the provenance never decides whether the rest of a dataset can be read.
struct provenance_reading {
    cube_provenances entries;
    std::string unreadable;  // empty when the group was read
};
provenance_reading read_provenance(const H5::Group& file, std::size_t cubes);

// Rewrites the group of `from` into `to` (nothing when `from` has none, or
// one that cannot be read).
// Groups of header attributes are not copied with H5Ocopy: HDF5 1.10 crashes
// copying variable-length string attributes kept in dense storage.
void copy_provenance(const H5::Group& from, H5::Group& to);

}  // namespace orvane
