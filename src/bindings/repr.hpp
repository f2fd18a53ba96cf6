// Pieces of the short __repr__ texts of the classes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace orvane::bindings {

// A number as Python's %g would show it ("500", "62.5", "1e+06").
inline std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// "healthy 728, void 40" with at most `limit` entries, then "… (+k more)".
inline std::string counts_text(const std::map<std::string, std::uint64_t>& counts, std::size_t limit = 4) {
    std::string text;
    std::size_t shown = 0;
    for (const auto& [name, count] : counts) {
        if (shown == limit) return text + ", ... (+" + std::to_string(counts.size() - limit) + " more)";
        text += (shown++ ? ", " : "") + name + " " + std::to_string(count);
    }
    return text;
}

// Python's repr of a text (quoted and escaped as Python shows it).
inline std::string quoted(const std::string& text) {
    return nanobind::cast<std::string>(nanobind::repr(nanobind::str(text.data(), text.size())));
}

}  // namespace orvane::bindings
