#include <gtest/gtest.h>

#include <string>

#include "ov/core/text.hpp"

using namespace ov_core::text;

namespace {

struct TrimCase {
    std::string input;
    std::string expected;
};

}  // namespace

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, StripsUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Text, TrimTest,
    ::testing::Values(TrimCase{"", ""}, TrimCase{" \t\r\n\v\f", ""}, TrimCase{"  a b  ", "a b"},
                      // NBSP, NEL, ideographic space, line separator, en quad, narrow NBSP
                      TrimCase{"\u00A0\u0085x\u3000", "x"}, TrimCase{"\u2028\u2000y\u202F", "y"},
                      // zero-width space and BOM are not White_Space
                      TrimCase{"\u200Bz\uFEFF", "\u200Bz\uFEFF"},
                      // an invalid byte stops the trim instead of being eaten
                      TrimCase{" \xFF ", "\xFF"}, TrimCase{"\xC2 ", "\xC2"}));

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));       // truncated
}
