/*
 * Checks base64 encoding and three ways to decode: strictly, ignoring white space, and in pieces
 * through a stream. Small tables fix the exact encoded text and the exact wording of each fault,
 * while generated byte patterns take the same functions through long inputs. The decoder that
 * ignores white space is first checked against known bytes and then serves as the reference for
 * the stream. A stream is fed piece by piece, its output is drained between pieces, and finish
 * gives the final verdict.
 */
#include "pelter/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelter {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(Base64, EncodesWithPaddingOnOneLine) {
    // One byte left over gives two symbols and "==", two give three symbols and "=". The last
    // input holds a zero byte, hence the explicit length; its 24 bits split into 63, 63, 56 and 0,
    // which are "//4A".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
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
    // 200,003 is 66,667 groups of three and 2 bytes more, so the text ends in one "=" and has
    // 66,668 * 4 = 266,672 symbols. Adding i / 251 keeps the pattern from repeating every 256
    // bytes.
    Bytes big(200'003);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::string out = "head:";
    base64_encode_append(big, out);
    ASSERT_EQ(out.size(), 5 + base64_encoded_size(big.size()));
    EXPECT_EQ(out.substr(0, 5), "head:");
    // A zero byte would be room made in the string that the encoder never wrote.
    EXPECT_EQ(out.find('\0'), std::string::npos);
    auto decoded = base64_decode(std::string_view(out).substr(5));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, big);
}

TEST(Base64, DecodeErrorsNameTheFault) {
    // The last two cases have correct length and padding but leave bits over. In "QR==" two
    // symbols carry 12 bits for one byte, and R is 17, binary 010001, whose low four bits are not
    // zero. In "QUJ=" J is 9, binary 001001, whose low two bits are not zero.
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

// Long clean runs are decoded in whole blocks; a stray byte anywhere in them,
// at a block's edge or inside one, must still be found and named.
TEST(Base64, FindsAFaultDeepInALongText) {
    // 300,000 divides by three, so the clean text is 400,000 symbols without padding, and any "="
    // in the damaged text is the inserted one.
    Bytes plain(300'000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 13 + i / 997);
    const std::string clean = base64_encode(plain);
    struct Case {
        std::size_t offset;
        std::string inserted;
        std::string strict_error;   // of base64_decode
        std::string lenient_error;  // of base64_decode_ignoring_white_space; empty: decodes
    };
    // "=AAA" keeps the length a multiple of four, so only the place of the padding can give it
    // away. The single "=" also spoils the length, yet the padding is the fault reported.
    const Case cases[] = {
        {100'001, "=", "invalid padding", "invalid padding"},
        {65'536, "=AAA", "invalid padding", "invalid padding"},
        {70'000, "*", "invalid character '*' at offset 70000", "invalid character '*' at offset 70000"},
        {131'071, "\xC3\xA9", "invalid character '\\xC3' at offset 131071",
         "invalid character '\\xC3' at offset 131071"},
        {65'536, " ", "invalid character ' ' at offset 65536", ""},
        {65'535, "\n", "invalid character '\\x0A' at offset 65535", ""},
        {200'000, "\r\n", "invalid character '\\x0D' at offset 200000", ""},
    };
    for (const Case& c : cases) {
        std::string text = clean;
        text.insert(c.offset, c.inserted);
        auto strict = base64_decode(text);
        ASSERT_FALSE(strict) << c.offset;
        EXPECT_EQ(strict.error(), c.strict_error);
        auto lenient = base64_decode_ignoring_white_space(text);
        if (c.lenient_error.empty()) {
            ASSERT_TRUE(lenient) << c.offset << ": " << lenient.error();
            EXPECT_EQ(*lenient, plain) << c.offset;
        } else {
            ASSERT_FALSE(lenient) << c.offset;
            EXPECT_EQ(lenient.error(), c.lenient_error);
        }
    }
}

TEST(Base64, IgnoringWhiteSpaceCountsOffsetsInTheStrippedText) {
    auto decoded = base64_decode_ignoring_white_space(" QU\r\nJD\xC2\xA0Zg\xE3\x80\x80==\t");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, bytes_of("ABCf"));

    // The offset is 4 because "QUJD" is what remains before the bad byte; in the text as given it
    // stands at 6. The three bytes are a zero-width space, which does not count as white space,
    // unlike the no-break and ideographic spaces above.
    auto bad = base64_decode_ignoring_white_space("QU JD\n\xE2\x80\x8BQ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid character '\\xE2' at offset 4");
}

// Decoding in pieces gives what decoding whole gives, bytes or fault,
// wherever the text is cut: inside a quantum, inside a white-space character
// of several bytes, before the padding, after a fault.
TEST(Base64, DecodingInPiecesMatchesDecodingWholeAtEveryCut) {
    Bytes plain(9000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    const std::string clean = base64_encode(plain);
    // "QUJD\xC2" ends on what could be the first byte of a no-break space, so the stream can judge
    // it only at the end. The cut at 8191 puts a three-byte line separator after the third symbol
    // of a quantum.
    const std::string texts[] = {
        " QU\r\nJD\xC2\xA0Zg\xE3\x80\x80==\t",
        "QU JD\n\xE2\x80\x8BQ",
        "QUJD\xC2",
        "QUJDQ",
        "QR==",
        "QUI=QUJD",
        "QU*D" + clean,
        clean,
        clean.substr(0, 4000) + "\n" + clean.substr(4000),
        clean.substr(0, 8191) + "\xE2\x80\xA8" + clean.substr(8191),
        clean + "A",
    };
    for (const std::string& text : texts) {
        const auto whole = base64_decode_ignoring_white_space(text);
        // Every cut for the short texts; a few hundred for the long ones.
        const std::size_t step = text.size() < 64 ? 1 : 37;
        // Both ends are included: a cut at 0 feeds an empty first piece, and a cut at the full
        // size leaves nothing for the loop below. A step of 37 is one more than a multiple of
        // four, so successive cuts move through every position in a quantum.
        for (std::size_t cut = 0; cut <= text.size(); cut += step) {
            for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, text.size()}) {
                Base64Stream stream;
                Bytes got;
                // Emptying the output after each feed also shows that the stream does not need the
                // bytes it has already handed over.
                const auto take = [&] {
                    got.insert(got.end(), stream.output().begin(), stream.output().end());
                    stream.output().clear();
                };
                stream.feed(std::string_view(text).substr(0, cut));
                take();
                for (std::size_t at = cut; at < text.size(); at += piece) {
                    stream.feed(std::string_view(text).substr(at, piece));
                    take();
                }
                const auto finished = stream.finish();
                // Bytes that come out only at finish would be missed without this last call.
                take();
                SCOPED_TRACE(testing::Message() << text.substr(0, 20) << " cut " << cut << " pieces of " << piece);
                ASSERT_EQ(finished.has_value(), whole.has_value()) << (whole ? finished.error() : whole.error());
                if (whole) {
                    EXPECT_EQ(got, *whole);
                } else {
                    // For a faulty text only the error is compared, not the bytes that came out
                    // before the fault.
                    EXPECT_EQ(finished.error(), whole.error());
                }
                if (piece == text.size() && text.size() > 64) break;  // one piece after the cut is enough
            }
        }
    }
}

}  // namespace
}  // namespace pelter
