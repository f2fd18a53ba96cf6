// Tables of named choices ({"peak", echo_feature::peak}, ...): their names,
// the quoted list an error shows, and a list of names parsed into values.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

template <class T, std::size_t N>
using name_table = std::pair<const char*, T>[N];

// "'a', 'b', 'c'"
template <class T, std::size_t N>
std::string quoted_names(const name_table<T, N>& table) {
    std::string text;
    for (const auto& entry : table) text += (text.empty() ? "'" : ", '") + std::string(entry.first) + "'";
    return text;
}

template <class T, std::size_t N>
std::vector<std::string> names_of(const name_table<T, N>& table) {
    std::vector<std::string> out;
    for (const auto& entry : table) out.emplace_back(entry.first);
    return out;
}

// The name of a value of the table (empty when it has none).
template <class T, std::size_t N>
std::string name_of(const name_table<T, N>& table, T value) {
    const auto* found =
        std::find_if(std::begin(table), std::end(table), [&](const auto& entry) { return entry.second == value; });
    return found == std::end(table) ? std::string() : std::string(found->first);
}

// The values of the names, in their order. `noun` names a choice in the errors
// ("feature": "Unknown feature 'x'; accepted: ..." and "Feature 'x' is
// requested twice."). An empty list gives an empty result.
template <class T, std::size_t N>
std::vector<T> parse_names(const std::vector<std::string>& names, const name_table<T, N>& table,
                           const std::string& noun) {
    std::vector<T> out;
    for (const std::string& name : names) {
        const auto* found =
            std::find_if(std::begin(table), std::end(table), [&](const auto& entry) { return name == entry.first; });
        if (found == std::end(table))
            throw std::invalid_argument("Unknown " + noun + " '" + name + "'; accepted: " + quoted_names(table) + ".");
        if (std::find(out.begin(), out.end(), found->second) != out.end()) {
            std::string capitalised = noun;
            capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
            throw std::invalid_argument(capitalised + " '" + name + "' is requested twice.");
        }
        out.push_back(found->second);
    }
    return out;
}

}  // namespace orvane
