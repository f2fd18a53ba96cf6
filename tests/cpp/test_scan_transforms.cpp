/*
 * Reordering must move a signal's samples together, and a bad order must throw and leave the scan
 * as it was. The scans built here hold the row index as sample value, so the first column shows
 * where each row went.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "scan/sam_scan.hpp"

using namespace orvane;

namespace {

// Three signals of two samples; signal k holds the value k.
sam_scan three_signals() {
    array2d<std::int8_t> data(3, 2);
    for (std::size_t k = 0; k < 3; ++k) data(k, 0) = data(k, 1) = static_cast<std::int8_t>(k);
    sam_header header;
    header.scanspline = 3;
    header.nlines = 1;
    header.scanlen = 2;
    header.samplerate = 100.0;
    return sam_scan::from_data(std::move(data), header);
}

std::vector<int> first_samples(const sam_scan& scan) {
    std::vector<int> out;
    for (std::size_t k = 0; k < scan.data.rows(); ++k) out.push_back(scan.data(k, 0));
    return out;
}

}  // namespace

TEST(ScanPermuteSignals, MovesWholeRows) {
    sam_scan scan = three_signals();
    scan.permute_signals({2, 0, 1});
    // New row k is old row order[k]; the inverse reading would give {1, 2, 0}.
    EXPECT_EQ(first_samples(scan), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(scan.data(0, 1), 2);
}

TEST(ScanPermuteSignals, RefusesAnOrderThatDoesNotNameEverySignalValidly) {
    // Too short, too long with a repeat, and an index one past the last row.
    for (const std::vector<std::size_t>& order : {std::vector<std::size_t>{0, 1}, {0, 1, 2, 0}, {0, 1, 3}}) {
        sam_scan scan = three_signals();
        const std::int8_t* before = scan.data.data();
        EXPECT_THROW(scan.permute_signals(order), std::out_of_range);
        EXPECT_EQ(scan.data.data(), before);
        EXPECT_EQ(first_samples(scan), (std::vector<int>{0, 1, 2}));
    }
}
