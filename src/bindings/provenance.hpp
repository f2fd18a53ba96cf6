// Per-cube provenance records as Python values: a list with, per cube, None
// or the tuple (source, digest, header, label_names, library_version,
// converted_at). Used by the conversion plans and by pickling.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "storage/provenance.hpp"

namespace orvane::bindings {

namespace nb = nanobind;

inline nb::list provenance_to_python(const cube_provenances& provenance) {
    nb::list out;
    for (const auto& p : provenance)
        out.append(p ? nb::object(nb::make_tuple(p->source, p->digest, p->header, p->label_names, p->library_version,
                                                 p->converted_at))
                     : nb::none());
    return out;
}

inline cube_provenances provenance_from_python(nb::handle list) {
    cube_provenances out;
    for (nb::handle item : list) {
        if (item.is_none()) {
            out.emplace_back();
            continue;
        }
        const auto t = nb::cast<nb::tuple>(item);
        if (t.size() != 6)
            throw std::invalid_argument(
                "a cube's provenance is (source, digest, header, label_names, library_version, converted_at)");
        out.push_back(cube_provenance{nb::cast<std::string>(t[0]), nb::cast<std::string>(t[1]),
                                      nb::cast<sam_header>(t[2]), nb::cast<std::vector<std::string>>(t[3]),
                                      nb::cast<std::string>(t[4]), nb::cast<std::string>(t[5])});
    }
    return out;
}

}  // namespace orvane::bindings
