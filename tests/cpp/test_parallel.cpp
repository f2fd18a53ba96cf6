#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <vector>

#include "runtime/parallel.hpp"

using orvane::parallel_for;
using orvane::parallel_for_scratch;

TEST(ParallelFor, VisitsEveryRowOnceAboveAndBelowThreshold) {
    for (std::size_t n : {3u, 1000u}) {
        std::vector<int> hits(n, 0);
        parallel_for(n, 9, [&](std::size_t i) { hits[i] += 1; });
        for (int h : hits) EXPECT_EQ(h, 1);
    }
}

TEST(ParallelFor, ExceptionInOneIterationReachesTheCaller) {
    try {
        parallel_for(10000, 9, [](std::size_t i) {
            if (i == 7777) throw std::invalid_argument("decimate: input too short");
        });
        FAIL() << "exception lost";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "decimate: input too short");
    }
}

TEST(ParallelFor, AllocationFailureKeepsItsKind) {
    EXPECT_THROW(parallel_for(64, 9, [](std::size_t i) { if (i == 63) throw std::bad_alloc(); }),
                 std::bad_alloc);
}

TEST(ParallelForScratch, ScratchIsPerThreadAndErrorsPropagate) {
    std::vector<std::size_t> out(500);
    parallel_for_scratch(out.size(), 9, [] { return std::vector<std::size_t>(4); },
                         [&](std::size_t i, std::vector<std::size_t>& s) {
                             s[0] = i;
                             out[i] = s[0] * 2;
                         });
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 2 * i);

    EXPECT_THROW(parallel_for_scratch(500, 9, []() -> int { throw std::out_of_range("no scratch"); },
                                      [](std::size_t, int&) {}),
                 std::out_of_range);
}
