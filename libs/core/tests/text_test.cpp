#include <gtest/gtest.h>

#include <string>

#include "ov/core/text.hpp"

using namespace ov_core::text;

namespace {

struct TrimCase {
    std::string name;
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
    ::testing::Values(TrimCase{"empty", "", ""}, TrimCase{"ascii_blanks_only", " \t\r\n\v\f", ""},
                      TrimCase{"inner_blank_kept", "  a b  ", "a b"},
                      // NBSP, NEL, ideographic space, line separator, en quad, narrow NBSP
                      TrimCase{"nbsp_nel_ideographic_space", "\u00A0\u0085x\u3000", "x"},
                      TrimCase{"line_separator_en_quad_narrow_nbsp", "\u2028\u2000y\u202F", "y"},
                      // zero-width space and BOM are not White_Space
                      TrimCase{"zero_width_space_and_bom_kept", "\u200Bz\uFEFF", "\u200Bz\uFEFF"},
                      // an invalid byte stops the trim instead of being eaten
                      TrimCase{"invalid_byte_kept", " \xFF ", "\xFF"},
                      TrimCase{"truncated_sequence_kept", "\xC2 ", "\xC2"}),
    [](const auto& info) { return info.param.name; });

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("h\u00e9llo \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong '/'
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));       // truncated
}

TEST(Text, Utf8ValidityPastLongAsciiRuns) {
    // ASCII is checked eight bytes at a time: what follows a long run, at every offset within
    // the last eight bytes, is still checked byte by byte.
    for (size_t run = 7; run <= 17; ++run) {
        const std::string ascii(run, 'a');
        EXPECT_TRUE(is_valid_utf8(ascii)) << run;
        EXPECT_TRUE(is_valid_utf8(ascii + "\xC3\xA9" + ascii + "\xF0\x9F\x98\x80")) << run;
        EXPECT_FALSE(is_valid_utf8(ascii + "\xC0\xAF" + ascii)) << run;
        EXPECT_FALSE(is_valid_utf8(ascii + "\xC3\xA9" + ascii + "\xE2\x82")) << run;
        EXPECT_FALSE(is_valid_utf8(ascii + "\xFF")) << run;
    }
}

TEST(Text, LossyDecodingReplacesEachMaximalIllFormedSubpart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", ""},
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC0\xAF", r + r},                  // overlong lead: each byte alone
        {"\xE2\x82", r},                      // truncated: one subpart
        {"\xE2\x82" "A", r + "A"},
        {"\xED\xA0\x80", r + r + r},          // surrogate: ED's second byte is out of range
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;

    const auto euro = decode_utf8("\xE2\x82\xAC!");
    EXPECT_TRUE(euro.valid);
    EXPECT_EQ(euro.code_point, U'\u20AC');
    EXPECT_EQ(euro.length, 3u);
    const auto cut = decode_utf8("\xE2\x82!");
    EXPECT_FALSE(cut.valid);
    EXPECT_EQ(cut.length, 2u);
    std::string out;
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
    EXPECT_EQ(ascii_lower("HTTPS://Example.COM/Ä\xC3\x89@[]"), "https://example.com/Ä\xC3\x89@[]");
    EXPECT_EQ(ascii_lower('Z'), 'z');
    EXPECT_EQ(ascii_lower('['), '[');
}
