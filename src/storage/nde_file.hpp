// Files of the open NDE format: an HDF5 container whose JSON "Setup" (under
// /Public, or /Domain in 3.x files) describes datasets of A-scans on a U x V
// grid. The JSON itself is read by the caller; this layer reads the items it
// names (texts, small integer datasets, the amplitudes row by row) and writes
// whole files.
//
// Rows: the U axis runs along a grid line and V counts the lines, so the
// signal at (u, v) is row v * nU + u, whatever order the dataset's axes
// are stored in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/amplitude_scale.hpp"
#include "model/array.hpp"
#include "model/sam_header.hpp"
#include "model/sam_labels.hpp"
#include "storage/h5sam.hpp"
#include "storage/row_source.hpp"

namespace orvane {

// Where the Setup of an NDE file lies: "/Public/Setup" (4.x), "/Domain/Setup"
// (3.x), or "" for an HDF5 file that has neither. Storage errors (not HDF5,
// unreadable) raise as every reader's do.
std::string nde_setup_path(const std::filesystem::path& path);

// The text of a string dataset (scalar or one element). std::invalid_argument
// naming the item when it is missing or not a string.
std::string read_nde_text(const std::filesystem::path& path, const std::string& item);

// Shape, element type ("int16", "float32", ...; "unsupported <class>" for
// anything else), layout ("contiguous", "chunked", "compact") and chunk shape
// of a dataset; std::invalid_argument naming a missing item.
struct nde_dataset_info {
    std::vector<std::size_t> shape;
    std::string type;
    std::string layout;
    std::vector<std::size_t> chunks;
};
nde_dataset_info read_nde_dataset_info(const std::filesystem::path& path, const std::string& item);

// Every element of an integer dataset (status bit fields), with its shape.
struct nde_integers {
    std::vector<std::size_t> shape;
    std::vector<std::int64_t> values;
};
nde_integers read_nde_integers(const std::filesystem::path& path, const std::string& item);

// How the amplitude dataset `item` is laid out: the position of the U, V and
// Ultrasound axes among its three dimensions and their quantities.
struct nde_amplitude_layout {
    std::string item;
    int u_axis = 0, v_axis = 1, t_axis = 2;
    std::size_t nu = 0, nv = 0, nt = 0;
};

// The amplitudes as int8 rows (row v * nU + u), narrowed by `range` (for
// int8 samples make_int8_amplitude_scale applies). std::invalid_argument
// naming the item when it is missing, not 3-D, of another shape than the
// layout's quantities, or of an unsupported element type. Clipped samples
// are reported through the core's warnings, once per read.
std::unique_ptr<row_source> open_nde_amplitudes(const std::filesystem::path& path,
                                                const nde_amplitude_layout& layout, double range_min,
                                                double range_max);

// Everything written into one NDE file. The amplitudes are stored as int8
// with axes [V, U, Ultrasound] (the scan's own row order), a status dataset
// says every signal has data, and the acquisition's own record (header,
// labels, starts) goes under /Private/orvane.
struct nde_output {
    std::string setup_json;
    std::string properties_json;
    std::string amplitude_item;  // e.g. /Public/Groups/0/Datasets/0-AScanAmplitude
    std::string status_item;
    array2d_view<std::int8_t> data;
    sam_header header;
    sam_labels samlabels;
    start_indices starts;
};
void write_nde(const std::filesystem::path& path, const nde_output& output);

// The acquisition's own record, when a file written by write_nde holds one.
struct nde_private_record {
    sam_header header;
    sam_labels samlabels;
    start_indices starts;
};
std::optional<nde_private_record> read_nde_private(const std::filesystem::path& path, std::size_t rows);

}  // namespace orvane
