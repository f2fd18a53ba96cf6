// The bytes of the HDF5 file that holds an object, read past the storage
// library with bounds checks: for structures that HDF5 1.10 trusts on a
// damaged file (global heaps, object headers), which are read and checked
// here first.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "storage/hdf5_errors.hpp"

namespace orvane {

// A little-endian unsigned value of `bytes` (at most 8) bytes.
std::uint64_t little_endian(const unsigned char* p, std::size_t bytes);

class file_bytes {
public:
    // The bytes of the file that holds `object`, read through the descriptor
    // HDF5 has open (never by reopening its name). H5::Exception when they
    // cannot be read or the file declares address or length sizes HDF5
    // never writes.
    explicit file_bytes(hid_t object);
    file_bytes(const file_bytes&) = delete;
    file_bytes& operator=(const file_bytes&) = delete;

    // Sizes of file addresses and lengths (1 to 8 bytes).
    std::size_t offset_bytes() const { return offset_bytes_; }
    std::size_t length_bytes() const { return length_bytes_; }
    // Whether the file keeps shared header messages in a table of their own.
    bool shared_messages() const { return shared_messages_; }
    // Whether `address` is the undefined address.
    bool undefined(std::uint64_t address) const;

    // `n` bytes at file address `address` (relative to the file's base);
    // false, reading nothing, for a range outside the file.
    bool read(std::uint64_t address, std::uint64_t n, std::vector<unsigned char>& out) const;

private:
    h5_id file_;           // keeps descriptor_ open while this lives
    int descriptor_ = -1;  // HDF5's own
    std::uint64_t size_ = 0, base_ = 0;
    std::size_t offset_bytes_ = 0, length_bytes_ = 0;
    bool shared_messages_ = false;
};

}  // namespace orvane
