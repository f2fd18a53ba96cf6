// The header's dictionary and JSON forms (Python's json module, imported on use).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "model/sam_header.hpp"

namespace orvane::bindings {

// dict (or None) -> extra map; "bad cast" / "cannot convert value to JSON" on bad input.
header_extra extra_from_python(nanobind::handle value);
// extra map -> new dict; strings starting with '{' or '[' are parsed as JSON.
nanobind::dict extra_to_python(const header_extra& extra);
// Flat dict of the thirteen fields followed by the extra entries (unparsed).
nanobind::dict header_to_dict(const sam_header& h);
// Compact, key-sorted JSON text of header_to_dict.
std::string header_json(const sam_header& h);

}  // namespace orvane::bindings
