// Validated opening: the files, groups and datasets the readers open are
// checked first (a readable HDF5 file; hard links only; elements stored in
// the file itself, of a plausible type and size).
#pragma once

#include <H5Cpp.h>

#include <filesystem>
#include <string>

namespace orvane {

// True when `name` is a link in `location`.
bool has_link(const H5::Group& location, const std::string& name);

// The dataset or group `name` of `location`, reached by a hard link: soft
// and external links (which may name another file) are refused. A dataset
// must keep its elements in the file itself (contiguous, chunked or compact
// layout without external storage): a virtual dataset (which reads other
// files, fill values for missing ones, or itself forever) and one stored in
// external files are refused. Refusals are H5::Exceptions naming the item.
// The element type must be plausible (a number of at most 16 bytes whose
// precision fits its size; a corrupted size makes HDF5 allocate and zero
// gigabytes), and a chunk must be below 4 GiB and, past 64 MiB, no larger
// than the file inflated by deflate's maximum ratio. (Reads check the
// elements at their stored size against memory.)
H5::DataSet open_stored_dataset(const H5::Group& location, const std::string& name);

// HDF5 1.10 divides by the chunk dimensions a dataset's layout message
// records when it opens the dataset: a zero there stops the process. Refuses
// such a dataset (H5::Exception "'<name>' has a damaged chunk layout") from
// the header's bytes, before anything opens it; open_stored_dataset does this
// first.
void check_chunk_layout_before_opening(const H5::Group& location, const std::string& name);

// Refuses an attribute (H5::Exception naming it) whose type is not plausible
// as above or whose stored bytes exceed the file that holds them.
void check_attribute_size(const H5::Attribute& attribute, const std::string& name);
// The group `name` of `location`, reached by a hard link; H5::Exception
// "'<name>' is not a group" for another kind of object.
H5::Group open_hard_linked_group(const H5::Group& location, const std::string& name);


// Says in words why a file cannot be read before HDF5 tries to open it: a
// missing folder or file, a folder, a file the process may not read, a file
// without the HDF5 signature (std::runtime_error "<operation>(<path>): ...").
void check_readable_hdf5(const char* operation, const std::filesystem::path& path);

}  // namespace orvane
