#include "pelter/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelter {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, EncodesWithPaddingOnOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
        {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
        EXPECT_EQ(base64_encoded_size(plain.size()), encoded.size());
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, bytes_of(plain));
    }
}

TEST(Base64, AppendsAfterExistingTextAcrossChunks) {
    Bytes big(200'003);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::string out = "head:";
    base64_encode_append(big, out);
    ASSERT_EQ(out.size(), 5 + base64_encoded_size(big.size()));
    EXPECT_EQ(out.substr(0, 5), "head:");
    EXPECT_EQ(out.find('\0'), std::string::npos);
    auto decoded = base64_decode(std::string_view(out).substr(5));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, big);
}

TEST(Base64, DecodeErrorsNameTheFault) {
    const std::pair<std::string, std::string> cases[] = {
        {"QU*D", "invalid character '*' at offset 2"},
        {"QUJD QUJD", "invalid character ' ' at offset 4"},
        {"QUJ\xC3\xA9", "invalid character '\\xC3' at offset 3"},
        {"QUJ", "invalid length"},
        {"Q", "invalid length"},
        {"QUJDQ", "invalid length"},
        {"QQ=A", "invalid padding"},
        {"Q===", "invalid padding"},
        {"====", "invalid padding"},
        {"QUI=QUJD", "invalid padding"},
        {"QR==", "invalid last symbol 'R' at offset 1"},
        {"QUJ=", "invalid last symbol 'J' at offset 2"},
    };
    for (const auto& [text, error] : cases) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), error) << text;
    }
}

TEST(Base64, IgnoringWhiteSpaceCountsOffsetsInTheStrippedText) {
    auto decoded = base64_decode_ignoring_white_space(" QU\r\nJD\xC2\xA0Zg\xE3\x80\x80==\t");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of("ABCf"));

    auto bad = base64_decode_ignoring_white_space("QU JD\n\xE2\x80\x8BQ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid character '\\xE2' at offset 4");
}

}  // namespace
}  // namespace pelter
