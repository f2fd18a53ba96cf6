/*
 * Holds the array containers to their storage rules. Element counts that do not fit in size_t are
 * refused, 2-D elements lie row by row, copies own separate buffers, and a move hands the buffer
 * over. Replacing contents installs a new buffer, so a holder of the old storage() handle can
 * still read the old values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "model/array.hpp"

using namespace orvane;

TEST(Array2d, OverflowingShapeIsRefused) {
    const auto big = std::numeric_limits<std::size_t>::max() / 2;
    try {
        array2d<float> a(big, 3);
        FAIL() << "no overflow reported";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "array2d: rows*cols overflows size_t");
    }
}

TEST(Array3d, OverflowingShapeIsRefused) {
    // The true product is 2^81; in a 64-bit size_t it wraps to 0, which an unchecked constructor
    // would take for an empty array.
    const auto big = std::size_t{1} << 40;
    try {
        array3d<float> a(big, big, 2);
        FAIL() << "no overflow reported";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "array3d overflow");
    }
}

TEST(Array2d, ZeroFilledRowMajorDeepCopyAndMovingMove) {
    array2d<std::int8_t> a(2, 3);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a.data()[i], 0);
    a(1, 2) = 7;
    // Row 1, column 2 with three columns is offset 1*3+2 = 5.
    EXPECT_EQ(a.data()[5], 7);

    array2d<std::int8_t> copy = a;
    copy(1, 2) = 1;
    EXPECT_EQ(a(1, 2), 7);

    const auto* storage = a.data();
    array2d<std::int8_t> moved = std::move(a);
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(a.size(), 0u);

    array2d<float> filled(2, 2, 0.5f);
    EXPECT_EQ(filled(1, 1), 0.5f);
}

TEST(Array2d, ReplacedStorageStaysAliveForItsViews) {
    array2d<float> a(1, 4, 2.0f);
    // Without this handle the assignment below could free the buffer that p points into.
    std::shared_ptr<const void> kept = a.storage();
    const float* p = a.data();
    a = array2d<float>(1, 1);
    EXPECT_EQ(p[3], 2.0f);
}

TEST(SharedVector, AssignmentInstallsNewStorage) {
    shared_vector<std::int8_t> v{1, 2, 3};
    auto kept = v.storage();
    v = std::vector<std::int8_t>{4};
    EXPECT_EQ((*kept)[2], 3);
    EXPECT_EQ(v.size(), 1u);

    shared_vector<std::int8_t> copy = v;
    copy[0] = 9;
    EXPECT_EQ(v[0], 4);
}
