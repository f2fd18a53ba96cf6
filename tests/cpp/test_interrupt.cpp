// A check installed for a call stops long loops between blocks of rows, on the
// calling thread only, and the stop unwinds like any other error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/conversion.hpp"
#include "runtime/parallel.hpp"
#include "storage/h5sam.hpp"
#include "storage/h5samd.hpp"

namespace {

// A type of its own lets the tests tell the injected stop from any other runtime_error a loop
// might raise.
struct stop_requested : std::runtime_error {
    stop_requested() : std::runtime_error("stop") {}
};

// Atomic so that a check made by mistake on a worker thread would still be counted correctly.
std::atomic<int> checks{0};
int stop_at = -1;  // the check that throws; -1: none

void counting_check() {
    // fetch_add returns the count before this call, so adding 1 numbers the checks from 1. The
    // default of -1 therefore never matches.
    if (checks.fetch_add(1) + 1 == stop_at) throw stop_requested();
}

// Resets the two globals before each test, since a count or stop left by one test would shift the
// next.
struct Interruption : ::testing::Test {
    void SetUp() override {
        checks = 0;
        stop_at = -1;
    }
};

TEST_F(Interruption, LoopsCheckOncePerBlockOnTheCallingThreadOnly) {
    // Three full blocks and one extra row make four blocks, hence the four checks expected below.
    const std::size_t n = 3 * orvane::interruptible_block_rows + 1;
    std::vector<int> done(n, 0);
    {
        const orvane::scoped_interrupt_check installed(&counting_check);
        orvane::parallel_for(n, orvane::iteration_cost{orvane::parallel_min_work}, [&](std::size_t i) {
            orvane::interruption_point();  // inside the parallel region: never checks
            done[i] = 1;
        });
    }
    EXPECT_EQ(checks.load(), 4);
    EXPECT_EQ(std::count(done.begin(), done.end(), 1), static_cast<long>(n));
    orvane::interruption_point();  // uninstalled again
    EXPECT_EQ(checks.load(), 4);
}

TEST_F(Interruption, AThrowingCheckStopsTheLoopBeforeTheNextBlock) {
    const std::size_t n = 4 * orvane::interruptible_block_rows;
    std::vector<int> done(n, 0);
    // Check 1 passes and block 1 runs, then check 2 throws before block 2, which leaves exactly
    // one block of rows done.
    stop_at = 2;
    const orvane::scoped_interrupt_check installed(&counting_check);
    EXPECT_THROW(orvane::parallel_for(n, orvane::iteration_cost{orvane::parallel_min_work}, [&](std::size_t i) { done[i] = 1; }),
                 stop_requested);
    EXPECT_EQ(std::count(done.begin(), done.end(), 1), static_cast<long>(orvane::interruptible_block_rows));
}

TEST_F(Interruption, AStoppedConversionLeavesNoFileBehind) {
    namespace fs = std::filesystem;
    // The process id keeps two runs of this program at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("orvane_interrupt_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // 64 lines of 64 signals match the 4096 rows.
    orvane::array2d<std::int8_t> data(4096, 300);
    orvane::sam_header header;
    header.nlines = 64;
    header.scanspline = 64;
    header.scanlen = 300;
    orvane::write_h5sam(folder / "in.h5sam", data.view(), header, orvane::sam_labels::create_unlabeled(4096),
                        std::nullopt);
    // Armed only after the input file is written, so the stop can fall only inside the conversion.
    stop_at = 3;
    {
        const orvane::scoped_interrupt_check installed(&counting_check);
        EXPECT_THROW(orvane::convert_h5sam_to_h5samd({folder / "in.h5sam", folder / "in.h5sam"}, folder / "out.h5samd",
                                                     0.0f, std::nullopt),
                     stop_requested);
    }
    std::vector<std::string> left;
    // Listing the whole folder catches a partial output or a temporary file under any name.
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"in.h5sam"});
    fs::remove_all(folder);
}

}  // namespace
