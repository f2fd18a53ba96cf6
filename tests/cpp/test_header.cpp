/*
 * Pins how acquisition headers compare, hash and turn sample indices into times. The equality
 * tests change one thing at a time against a default header, while the time tests check the axis
 * formula, its end argument and the sample rates it refuses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "model/sam_header.hpp"

using orvane::sam_header;

TEST(SamHeader, DefaultHeaderHasTheDocumentedStableHash) {
    // The literal ties down both the defaults and the hash itself: changing either one changes the
    // number and fails here.
    EXPECT_EQ(sam_header().stable_hash(), 8931516861595751779ULL);
}

TEST(SamHeader, ExtraIntegerAndDoubleAreDifferent) {
    sam_header a, b;
    // The stored type takes part as well as the value, so 1 and 1.0 under the same key make two
    // different headers.
    a.extra["k"] = std::int64_t{1};
    b.extra["k"] = 1.0;
    EXPECT_FALSE(a == b);
    EXPECT_NE(a.stable_hash(), b.stable_hash());
}

TEST(SamHeader, ExtraInsertionOrderDoesNotMatter) {
    sam_header a, b;
    a.extra["b"] = std::string("x");
    a.extra["a"] = true;
    b.extra["a"] = true;
    b.extra["b"] = std::string("x");
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.stable_hash(), b.stable_hash());
}

// Equal headers can therefore have different hashes, so differing hashes alone do not prove that
// two headers differ.
TEST(SamHeader, SignedZeroSamplerateComparesEqualButHashesApart) {
    sam_header a, b;
    a.samplerate = 0.0;
    b.samplerate = -0.0;
    EXPECT_TRUE(a == b);
    EXPECT_NE(a.stable_hash(), b.stable_hash());
}

TEST(SamHeader, EveryFieldTakesPartInEquality) {
    const sam_header base;
    // Applies one change to a fresh default header and wants both equality and hash to notice it.
    // Each value set below must differ from the default, or the check fails.
    auto differs = [&](auto mutate) {
        sam_header h;
        mutate(h);
        return !(h == base) && h.stable_hash() != base.stable_hash();
    };
    EXPECT_TRUE(differs([](sam_header& h) { h.scanspline = 1; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.nlines = 1; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.scanlen = 1; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.samplerate = 1; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.tzero = 1; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.resolution = 1; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.interpolated = true; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.quality = false; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.mode = "echo"; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.transducer_in = "a"; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.transducer_through = "a"; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.cellid = "a"; }));
    EXPECT_TRUE(differs([](sam_header& h) { h.downsample_factor = 2; }));
    // Even an empty string counts, because the key itself is new.
    EXPECT_TRUE(differs([](sam_header& h) { h.extra["x"] = std::string(); }));
}

TEST(SamHeader, TimeAxisHoldsTheSampleTimes) {
    sam_header h;
    h.tzero = 10;
    h.samplerate = 300;  // a period of 10/3 ns: every point is formed from its own index
    h.scanlen = 4;
    const auto t = h.time(0, -1);
    ASSERT_EQ(t.size(), 4u);
    // Adding up a rounded period would gather error along the axis, while k * 1000 / 300 rounds
    // afresh for each point.
    for (std::size_t k = 0; k < t.size(); ++k) EXPECT_DOUBLE_EQ(t[k], 10.0 + static_cast<double>(k) * 1000.0 / 300.0);

    // The end is exclusive, so 3 to 4 gives the single sample at 10 + 10 = 20 ns.
    const auto one = h.time(3, 4);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_DOUBLE_EQ(one[0], 10.0 + 3000.0 / 300.0);

    EXPECT_TRUE(h.time(2, 2).empty());
    EXPECT_TRUE(h.time(5, 3).empty());  // end falls back to scanlen = 4 < 5
}

TEST(SamHeader, ATimeAxisNeedsAPositiveFiniteSamplerate) {
    sam_header h;
    h.scanlen = 3;
    // NaN is neither above nor below zero, so a plain rate <= 0 test would miss it.
    for (const double rate : {0.0, -1.0, std::nan("")}) {
        h.samplerate = rate;
        EXPECT_THROW(h.time(), std::invalid_argument);
    }
    h.samplerate = 1.0;
    EXPECT_EQ(h.time().size(), 3u);
}
