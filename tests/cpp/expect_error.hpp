// Checks both the kind and the exact text of a library error.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <class Error, class F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Error& e) {
        EXPECT_EQ(e.what(), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception kind: " << e.what();
    }
}
