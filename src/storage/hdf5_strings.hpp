// Strings of HDF5 files: variable-length ones read without the storage
// library's global-heap code (checked against the file first), fixed-length
// ones without their padding.
#pragma once

#include <H5Cpp.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvane {

// Owns variable-length strings read by HDF5 and frees each with H5free_memory.
class h5_vlen_strings {
public:
    explicit h5_vlen_strings(std::size_t n) : ptrs_(n, nullptr) {}
    h5_vlen_strings(const h5_vlen_strings&) = delete;
    h5_vlen_strings& operator=(const h5_vlen_strings&) = delete;
    ~h5_vlen_strings();

    char** data() { return ptrs_.data(); }
    // The i-th string; a null pointer reads as the empty string.
    std::string text(std::size_t i) const { return ptrs_[i] ? std::string(ptrs_[i]) : std::string(); }

private:
    std::vector<char*> ptrs_;
};

// Variable-length strings of an attribute or a dataset (`object`, whose
// element type is a variable-length string; a dataset is read whole), read
// without the storage library's global-heap code: the stored references are
// read as they are in the file and every string is taken from its heap
// collection after checking the collection and the object against the file.
// (HDF5 1.10 trusts the sizes a heap records and overruns its buffers on a
// damaged file.) H5::Exception "damaged variable-length string" otherwise.
std::vector<std::string> read_vlen_strings(const H5::H5Location& object, std::size_t n);

// Every element of a string dataset, whatever its rank. Variable-length
// strings are read with the file's type; fixed-length ones lose their
// trailing NUL bytes. std::runtime_error "expected a string dataset" otherwise.
std::vector<std::string> read_string_dataset(const H5::DataSet& dataset);

// The strings of the string dataset `name` of `location` (opened with its
// checks), each of which must be UTF-8 text: they become Python str.
// file_content_error "'<name>'[<i>] is not UTF-8 text" otherwise.
std::vector<std::string> read_text_dataset(const H5::Group& location, const std::string& name);

}  // namespace orvane
