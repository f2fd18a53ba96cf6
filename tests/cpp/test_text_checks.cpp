/*
 * Runs a table of byte strings through is_utf8, each once as it stands and once with ASCII
 * appended, and expects the same verdict both times.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/boundary_checks.hpp"

namespace {

struct utf8_case {
    const char* what;
    std::string bytes;
    bool valid;
};

// Accepts what Python's strict UTF-8 decoder accepts, nothing more.
class Utf8Text : public testing::TestWithParam<utf8_case> {};

TEST_P(Utf8Text, IsAcceptedExactlyWhenPythonDecodesIt) {
    const utf8_case& c = GetParam();
    EXPECT_EQ(orvane::is_utf8(c.bytes), c.valid) << c.what;
    // A sequence cut short then meets an ordinary byte instead of the end of the string:
    // "\xe2\x82" becomes "\xe2\x82ok", where 'o' is no continuation byte.
    const std::string trailing = c.bytes + "ok";
    EXPECT_EQ(orvane::is_utf8(trailing), c.valid) << c.what << " followed by ASCII";
}

// Pairs sit on either side of a limit: f4 8f bf bf is U+10FFFF, f4 90 80 80 would be U+110000. The
// latin-1 literal is split because \xe9 would otherwise take the following 'c' as a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Text,
    testing::Values(utf8_case{"empty", "", true}, utf8_case{"ascii", "crack", true},
                    utf8_case{"two bytes", "\xc3\xa9", true}, utf8_case{"three bytes", "\xe2\x82\xac", true},
                    utf8_case{"four bytes", "\xf0\x9f\x98\x80", true},
                    utf8_case{"largest code point", "\xf4\x8f\xbf\xbf", true},
                    utf8_case{"latin-1", "cr\xe9" "ck", false},
                    utf8_case{"lone continuation byte", "\x80", false},
                    utf8_case{"overlong two bytes", "\xc0\xaf", false},
                    utf8_case{"overlong three bytes", "\xe0\x80\xaf", false},
                    utf8_case{"overlong four bytes", "\xf0\x80\x80\xaf", false},
                    utf8_case{"surrogate", "\xed\xa0\x80", false},
                    utf8_case{"past U+10FFFF", "\xf4\x90\x80\x80", false},
                    utf8_case{"lead byte 0xf5", "\xf5\x80\x80\x80", false},
                    utf8_case{"cut short", "\xe2\x82", false},
                    utf8_case{"continuation missing inside", "\xe2\x28\xa1", false}));

}  // namespace
