/*
 * Computes a SHA-256 digest over a scan's signals and header, and stores, reads and copies origin
 * records, one per cube, in an HDF5 group. The digest takes signal bytes in pieces of any size and
 * is closed once by finish, which adds the header; scans in memory and in files feed it the same
 * byte sequence. In the group, short texts are lists indexed by cube, while headers and label
 * names sit under the cube's decimal index. Reading hands out entries only if the whole group was
 * readable, and copying is a read followed by a write.
 */
#include "storage/provenance.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "runtime/interrupt.hpp"
#include "storage/chunked_rows.hpp"
#include "storage/h5sam.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_strings.hpp"
#include "storage/hdf5_transfer.hpp"

#ifndef ORVANE_VERSION
#error "ORVANE_VERSION must be defined by the build"
#endif

namespace orvane {

namespace {

// The class holds its context as void*, which keeps OpenSSL's types out of the header.
EVP_MD_CTX* context_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Rows of "data" hashed at a time: bounds the memory of a digest.
constexpr std::size_t digest_block_bytes = 16 * 1048576;

const char* const provenance_group = "provenance";
// The order must match the cases of text_field: position 1 is "digest" in both. Changing one alone
// would store texts under the wrong names. The first item also tells copy_provenance how many
// cubes there are.
const char* const text_items[] = {"source", "digest", "library_version", "converted_at"};

// Text item `item` of a record (const or not).
template <class Record>
auto& text_field(Record& p, std::size_t item) {
    switch (item) {
        case 0: return p.source;
        case 1: return p.digest;
        case 2: return p.library_version;
        // The default serves index 3, so a fifth name in text_items would need a case of its own
        // or it would share converted_at.
        default: return p.converted_at;
    }
}

}  // namespace

std::string library_version() { return ORVANE_VERSION; }

std::string utc_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // With a four-digit year the text takes 20 characters and a NUL, well within the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// ---- digests ---------------------------------------------------------------------

scan_digest::scan_digest() : context_(EVP_MD_CTX_new()) {
    // A constructor that throws gets no destructor call, so the context is released by hand;
    // EVP_MD_CTX_free accepts null, which covers a failed allocation.
    if (!context_ || EVP_DigestInit_ex(context_of(context_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_of(context_));
        throw std::bad_alloc();
    }
}

scan_digest::~scan_digest() { EVP_MD_CTX_free(context_of(context_)); }

void scan_digest::add(const void* data, std::size_t bytes) {
    // Empty input is skipped, so a null pointer with zero bytes, as an empty vector may give, does
    // not reach OpenSSL.
    if (bytes > 0 && EVP_DigestUpdate(context_of(context_), data, bytes) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

void scan_digest::add_signals(const std::int8_t* data, std::size_t bytes) { add(data, bytes); }

std::string scan_digest::finish(const sam_header& header) {
    const auto field = [&](const std::string& name, const header_value& value) {
        // The terminating NUL is hashed too, marking where the name ends and the value begins.
        add(name.c_str(), name.size() + 1);
        // The tag is the position of the alternative held by the variant, so equal bytes of
        // different types hash differently. Reordering the alternatives of header_value would
        // change digests.
        const auto tag = static_cast<unsigned char>(value.index());
        add(&tag, 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    // The length goes first, so text cannot run into the next field. A field "id"
                    // holding "abc" adds 3 bytes of name, 1 of tag, 8 of length and 3 of text, 15
                    // in total.
                    const std::uint64_t length = v.size();
                    add(&length, sizeof length);
                    add(v.data(), v.size());
                } else if constexpr (std::is_same_v<T, bool>) {
                    const unsigned char flag = v ? 1 : 0;
                    add(&flag, 1);
                } else {
                    // Other values enter as their in-memory bytes, so changing the width of a type
                    // changes the digest.
                    add(&v, sizeof v);
                }
            },
            value);
    };
    // The order of the fields is part of the digest: fixed members first, then the extra keys.
    for_each_header_member(
        [&](const header_field_info& info, auto member) { field(info.name, header_value(header.*member)); });
    for (const auto& [key, value] : header.extra) field(key, value);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalizing ends the computation; the context takes no more data afterwards, so finish is
    // called once per object.
    if (EVP_DigestFinal_ex(context_of(context_), digest, &length) != 1)
        throw std::runtime_error("SHA-256 final failed");
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // High half first: the byte 0xa7 becomes "a7", and the 32 bytes of SHA-256 give 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string digest_of_scan(array2d_view<std::int8_t> signals, const sam_header& header) {
    scan_digest digest;
    const std::size_t total = signals.rows * signals.cols;
    // Signals are one byte each, so `first` counts elements and bytes alike. A scan of 40 MiB goes
    // in as 16, 16 and 8 MiB; the split does not affect the result.
    for (std::size_t first = 0; first < total; first += digest_block_bytes) {
        if (first > 0) interruption_point();  // between blocks
        digest.add_signals(signals.data + first, std::min(digest_block_bytes, total - first));
    }
    return digest.finish(header);
}

std::string digest_of_h5sam_data(const H5::H5File& file, const std::string& path, const sam_header& header) {
    const chunked_rows data(file, open_stored_dataset(file, "data"), H5::PredType::NATIVE_INT8, path, "read_h5sam",
                            "'data' dataset must be 2-D");
    scan_digest digest;
    // At least 1, so that a dataset without columns does not divide by zero below.
    const std::size_t row_bytes = std::max<std::size_t>(data.row_bytes(), 1);
    // Whole rows per block: rows of 3 MiB are read 5 at a time, and a row larger than the block is
    // read alone.
    const std::size_t block = std::max<std::size_t>(1, digest_block_bytes / row_bytes);
    // Sized for the smaller of a block and the whole dataset, so short files do not allocate the
    // full block.
    std::vector<unsigned char> rows(std::min(block, data.rows()) * data.row_bytes());
    for (std::size_t first = 0; first < data.rows(); first += block) {
        if (first > 0) interruption_point();  // between blocks
        const std::size_t count = std::min(block, data.rows() - first);
        data.read_range(first, count, rows.data());
        digest.add_signals(reinterpret_cast<const std::int8_t*>(rows.data()), count * data.row_bytes());
    }
    return digest.finish(header);
}

// ---- files -------------------------------------------------------------------------

void write_provenance(H5::Group& file, const cube_provenances& provenance) {
    // An empty list also ends here, so the group exists only when it has a record to hold.
    if (std::none_of(provenance.begin(), provenance.end(), [](const auto& p) { return p.has_value(); })) return;
    // createGroup fails if the group is already there, so `file` must not hold provenance yet.
    H5::Group group = file.createGroup(provenance_group);
    for (std::size_t item = 0; item < std::size(text_items); ++item) {
        std::vector<std::string> texts;
        // A cube without a record still gets an empty string, which keeps position i of each list
        // belonging to cube i.
        for (const auto& p : provenance) texts.push_back(p ? text_field(*p, item) : std::string());
        write_string_dataset(group, text_items[item], texts);
    }
    H5::Group headers = group.createGroup("headers");
    H5::Group names = group.createGroup("label_names");
    for (std::size_t i = 0; i < provenance.size(); ++i) {
        // Skipped cubes leave gaps in the keys: with records for cubes 0 and 2 there are groups
        // "0" and "2" but no "1".
        if (!provenance[i]) continue;
        write_h5sam_header(headers, std::to_string(i), provenance[i]->header);
        write_string_dataset(names, std::to_string(i), provenance[i]->label_names);
    }
}

namespace {

// Runs body(item), where body keeps `item` naming what it reads; an error
// reading the group becomes "<item>: <why>" (empty when none was raised).
template <class Body>
std::string unreadable_item(Body&& body) {
    // Starts as the group's name, so a failure before the body names an item still says where it
    // happened.
    std::string item = provenance_group;
    try {
        body(item);
        // H5::Exception does not derive from std::exception and needs its own handler. Exceptions
        // outside the three families caught here, such as std::bad_alloc, pass through to the
        // caller.
        return {};
    } catch (const H5::Exception& error) {
        return item + ": " + (error.getDetailMsg().empty() ? error.getFuncName() : error.getDetailMsg());
    } catch (const std::runtime_error& error) {  // damaged content, a wrong type
        return item + ": " + error.what();
    } catch (const std::logic_error& error) {  // values that do not fit
        return item + ": " + error.what();
    }
}

}  // namespace

provenance_reading read_provenance(const H5::Group& file, std::size_t cubes) {
    provenance_reading out{cube_provenances(cubes), {}};
    if (!has_link(file, provenance_group)) return out;
    // Filled apart from `out`, so an error at a later cube cannot leave the result with half of
    // the records.
    cube_provenances entries(cubes);
    out.unreadable = unreadable_item([&](std::string& item) {
        const H5::Group group = open_hard_linked_group(file, provenance_group);
        std::vector<std::vector<std::string>> texts;
        for (const char* name : text_items) {
            // A missing item is not an error: the early return leaves the entries empty and
            // `unreadable` blank.
            if (!has_link(group, name)) return;
            item = std::string(provenance_group) + "/" + name;
            texts.push_back(read_text_dataset(group, name));
        }
        if (!has_link(group, "headers") || !has_link(group, "label_names")) return;
        const H5::Group headers = open_hard_linked_group(group, "headers");
        const H5::Group names = open_hard_linked_group(group, "label_names");
        for (std::size_t i = 0; i < cubes; ++i) {
            const std::string key = std::to_string(i);
            if (!has_link(headers, key) || !has_link(names, key)) continue;
            // Lists may be shorter than the number of cubes. With lengths 5, 5, 3 and 5, cubes 3
            // and 4 get no record.
            if (std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return i >= t.size(); })) continue;
            cube_provenance p;
            for (std::size_t k = 0; k < texts.size(); ++k) text_field(p, k) = texts[k][i];
            // An empty digest marks the placeholder written for a cube without provenance.
            if (p.digest.empty()) continue;
            // Set before the read it describes, so that an error message names this cube's header.
            item = std::string(provenance_group) + "/headers/" + key;
            p.header = read_h5sam_header(open_hard_linked_group(headers, key));
            item = std::string(provenance_group) + "/label_names/" + key;
            p.label_names = read_text_dataset(names, key);
            entries[i] = std::move(p);
        }
    });
    if (out.unreadable.empty()) out.entries = std::move(entries);
    return out;
}

void copy_provenance(const H5::Group& from, H5::Group& to) {
    if (!has_link(from, provenance_group)) return;
    std::size_t cubes = 0;
    const std::string unreadable = unreadable_item([&](std::string& item) {
        const H5::Group group = open_hard_linked_group(from, provenance_group);
        if (!has_link(group, text_items[0])) return;
        item = std::string(provenance_group) + "/" + text_items[0];
        // The number of cubes is taken from the length of the "source" list, as the writer stores
        // one entry per cube.
        cubes = read_string_dataset(open_stored_dataset(group, text_items[0])).size();
    });
    // Should this second read fail, its entries are all std::nullopt and write_provenance creates
    // nothing.
    if (unreadable.empty() && cubes > 0) write_provenance(to, read_provenance(from, cubes).entries);
}

}  // namespace orvane
