#include "storage/file_bytes.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "storage/hdf5_errors.hpp"

namespace orvane {

std::uint64_t little_endian(const unsigned char* p, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

file_bytes::file_bytes(hid_t object) : file_(H5Iget_file_id(object), H5Fclose, "H5Iget_file_id") {
    const h5_id creation(H5Fget_create_plist(file_.get()), H5Pclose, "H5Fget_create_plist");
    check_h5(H5Pget_sizes(creation.get(), &offset_bytes_, &length_bytes_), "H5Pget_sizes");
    hsize_t base = 0;
    check_h5(H5Pget_userblock(creation.get(), &base), "H5Pget_userblock");
    base_ = base;
    unsigned indexes = 0;
    check_h5(H5Pget_shared_mesg_nindexes(creation.get(), &indexes), "H5Pget_shared_mesg_nindexes");
    shared_messages_ = indexes > 0;
    if (offset_bytes_ == 0 || offset_bytes_ > 8 || length_bytes_ == 0 || length_bytes_ > 8)
        throw H5::Exception("H5Fopen", "damaged file: address sizes");
    // The bytes come from the descriptor HDF5 reads through: the file's name
    // may meanwhile name another file (replaced by a rename), and bytes of
    // that one beside HDF5's view of the first would mix two files.
    const h5_id access(H5Fget_access_plist(file_.get()), H5Pclose, "H5Fget_access_plist");
    const hid_t driver = H5Pget_driver(access.get());
    check_h5(driver, "H5Pget_driver");
    if (driver != H5FD_SEC2) throw H5::Exception("H5Fget_vfd_handle", "cannot read the file's bytes");
    void* handle = nullptr;
    check_h5(H5Fget_vfd_handle(file_.get(), access.get(), &handle), "H5Fget_vfd_handle");
    struct stat info;
    if (!handle || ::fstat(*static_cast<int*>(handle), &info) != 0)
        throw H5::Exception("H5Fget_vfd_handle", "cannot read the file's bytes");
    descriptor_ = *static_cast<int*>(handle);
    size_ = static_cast<std::uint64_t>(info.st_size);
}

bool file_bytes::undefined(std::uint64_t address) const {
    return offset_bytes_ == 8 ? address == ~std::uint64_t{0} : address == (std::uint64_t{1} << (8 * offset_bytes_)) - 1;
}

bool file_bytes::read(std::uint64_t address, std::uint64_t n, std::vector<unsigned char>& out) const {
    if (address > size_ || base_ > size_ - address || n > size_ - base_ - address) return false;
    out.resize(static_cast<std::size_t>(n));
    // pread leaves the descriptor's offset, which HDF5 may rely on, as it is.
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::pread(descriptor_, out.data() + done, out.size() - done,
                                    static_cast<off_t>(base_ + address + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace orvane
