/*
 * Exercises reading blocks of rows from a stored acquisition, and the rule that sizes its chunks.
 * A fixture writes a small file whose values encode their own row and column, so a block read from
 * the wrong place gives itself away. Parameterized suites share that fixture, one for ranges that
 * must be read and one for ranges that must be refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

#include "storage/h5sam.hpp"
#include "storage/atomic_file.hpp"
#include "storage/hdf5_errors.hpp"
#include "storage/hdf5_open.hpp"
#include "storage/hdf5_strings.hpp"
#include "storage/hdf5_transfer.hpp"
#include "storage/paths.hpp"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// A 10 x 4 acquisition whose sample (r, c) is 10 * r + c.
class H5samRows : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("orvane_rows_") + test->test_suite_name() + "_" + test->name();
        // Names of parameterized tests contain slashes, which would otherwise turn into nested
        // directories in the path.
        for (char& ch : name) ch = ch == '/' ? '_' : ch;
        dir_ = fs::temp_directory_path() / name;
        fs::create_directories(dir_);
        path_ = dir_ / "rows.h5sam";
        array2d<std::int8_t> data(10, 4);
        for (std::size_t r = 0; r < 10; ++r)
            for (std::size_t c = 0; c < 4; ++c) data(r, c) = static_cast<std::int8_t>(10 * r + c);
        // The largest sample is 10 * 9 + 3 = 93, so every value fits in an int8.
        write_h5sam(path_, data, sam_header(), sam_labels::create_unlabeled(10), std::nullopt);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    fs::path path_;
};

struct row_range {
    std::uint64_t first;
    std::uint64_t count;
};

class H5samRowsInRange : public H5samRows, public ::testing::WithParamInterface<row_range> {};
class H5samRowsOutOfRange : public H5samRows, public ::testing::WithParamInterface<row_range> {};

}  // namespace

TEST_P(H5samRowsInRange, ReadsExactlyTheSelectedRows) {
    const auto [first, count] = GetParam();
    const array2d<std::int8_t> block = read_h5sam_rows(path_, first, count);
    ASSERT_EQ(block.rows(), count);
    ASSERT_EQ(block.cols(), 4u);
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(block(r, c), static_cast<std::int8_t>(10 * (first + r) + c));
}

// An empty range is valid anywhere up to and including row 10, one past the last, and still
// reports four columns.
INSTANTIATE_TEST_SUITE_P(Ranges, H5samRowsInRange,
                         ::testing::Values(row_range{0, 10}, row_range{3, 7}, row_range{9, 1}, row_range{4, 0},
                                           row_range{10, 0}));

TEST_P(H5samRowsOutOfRange, IsRefused) {
    const auto [first, count] = GetParam();
    try {
        read_h5sam_rows(path_, first, count);
        FAIL() << "range accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "read_h5sam_rows: range out of bounds");
    }
}

// The last two ranges wrap around in 64 bits: 2 plus the maximum gives 1, so a bounds check on
// first + count would accept them.
INSTANTIATE_TEST_SUITE_P(Ranges, H5samRowsOutOfRange,
                         ::testing::Values(row_range{3, 8}, row_range{11, 0}, row_range{0, 11},
                                           row_range{2, std::numeric_limits<std::uint64_t>::max()},
                                           row_range{std::numeric_limits<std::uint64_t>::max(), 2}));

TEST_F(H5samRows, StorageErrorsNameOperationAndPath) {
    const fs::path missing = dir_ / "missing.h5sam";
    try {
        read_h5sam_rows(missing, 0, 1);
        FAIL() << "missing file accepted";
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The rest of the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("read_h5sam_rows(" + missing.string() + "): ", 0), 0u) << e.what();
    }
}

TEST(ChunkRows, WholeRowsOfAtMostOneMebibyte) {
    EXPECT_EQ(chunk_rows_for(0, 10, 1), 1u);
    EXPECT_EQ(chunk_rows_for(10, 0, 4), 1u);
    EXPECT_EQ(chunk_rows_for(10, 1000, 4), 10u);
    // 1048576 / (1000 * 4) = 262.1, rounded down to whole rows.
    EXPECT_EQ(chunk_rows_for(5000, 1000, 4), 262u);
    EXPECT_EQ(chunk_rows_for(5000, 1048576, 1), 1u);
    // A row one byte over the limit still gets a chunk of its own, since a chunk never holds less
    // than one row.
    EXPECT_EQ(chunk_rows_for(5000, 1048577, 1), 1u);
    // The byte size of such a row does not fit in size_t, and the result must not depend on the
    // wrapped product.
    EXPECT_EQ(chunk_rows_for(5000, std::numeric_limits<std::size_t>::max(), 4), 1u);
}
