#include "storage/file_bytes.hpp"

#include <string>

#include <sys/stat.h>

#include "storage/hdf5_errors.hpp"

namespace orvane {

std::uint64_t little_endian(const unsigned char* p, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

file_bytes::file_bytes(hid_t object) {
    const h5_id file(H5Iget_file_id(object), H5Fclose, "H5Iget_file_id");
    const h5_id creation(H5Fget_create_plist(file.get()), H5Pclose, "H5Fget_create_plist");
    check_h5(H5Pget_sizes(creation.get(), &offset_bytes_, &length_bytes_), "H5Pget_sizes");
    hsize_t base = 0;
    check_h5(H5Pget_userblock(creation.get(), &base), "H5Pget_userblock");
    base_ = base;
    unsigned indexes = 0;
    check_h5(H5Pget_shared_mesg_nindexes(creation.get(), &indexes), "H5Pget_shared_mesg_nindexes");
    shared_messages_ = indexes > 0;
    if (offset_bytes_ == 0 || offset_bytes_ > 8 || length_bytes_ == 0 || length_bytes_ > 8)
        throw H5::Exception("H5Fopen", "damaged file: address sizes");
    const ssize_t name_length = H5Fget_name(file.get(), nullptr, 0);
    check_h5(name_length, "H5Fget_name");
    std::string path(static_cast<std::size_t>(name_length) + 1, '\0');
    check_h5(H5Fget_name(file.get(), path.data(), path.size()), "H5Fget_name");
    path.resize(static_cast<std::size_t>(name_length));
    file_ = std::fopen(path.c_str(), "rb");
    struct stat info;
    if (!file_ || ::fstat(::fileno(file_), &info) != 0) {
        if (file_) std::fclose(file_);
        throw H5::Exception("H5Fopen", "cannot read the file's bytes");
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
}

file_bytes::~file_bytes() { std::fclose(file_); }

bool file_bytes::undefined(std::uint64_t address) const {
    return offset_bytes_ == 8 ? address == ~std::uint64_t{0} : address == (std::uint64_t{1} << (8 * offset_bytes_)) - 1;
}

bool file_bytes::read(std::uint64_t address, std::uint64_t n, std::vector<unsigned char>& out) const {
    if (address > size_ || base_ > size_ - address || n > size_ - base_ - address) return false;
    out.resize(static_cast<std::size_t>(n));
    return ::fseeko(file_, static_cast<off_t>(base_ + address), SEEK_SET) == 0 &&
           std::fread(out.data(), 1, out.size(), file_) == out.size();
}

}  // namespace orvane
