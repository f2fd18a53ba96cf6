// Listing an object's attributes without trusting its object header.
//
// HDF5 1.10 lists compact attributes (kept as messages in the object header,
// as h5py and most tools write them) by first building a table of every
// attribute message; a damaged message leaves that table half built and the
// library frees it wrongly (a crash that depends on the heap). Here the
// header's bytes are read from the file and every attribute message is
// checked (its name, datatype, dataspace and value all inside the message)
// before the library is asked for any attribute, and the names come from the
// checked messages. Attributes in dense storage (a name index with
// checksummed metadata, as this library writes them) are listed through the
// library's name index, which builds no table.
#pragma once

#include <H5Cpp.h>

#include <string>
#include <vector>

namespace orvane {

// The names of the object's attributes. H5::Exception "damaged attribute
// message" (or "damaged object header") when the object header or one of
// its attribute messages cannot be what the format describes.
std::vector<std::string> attribute_names(const H5::H5Object& object);

}  // namespace orvane
