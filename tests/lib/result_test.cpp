/*
 * These tests cover the two steps that take a reply apart: cli_result cuts the text between the
 * cliResult tags out of a message, and data_block decodes the base64 between square brackets in
 * such a text. Each table holds good and bad inputs together, with one column for either the value
 * or the error text.
 */
#include "pelter/command.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelter {
namespace {

TEST(CliResult, TakesTheTextBetweenTheTags) {
    struct Case {
        std::string message;
        std::string expected;  // result text, or the error
        bool ok;
    };
    // The first element counts, up to its own closing tag, so the second row gives an empty result
    // and not y. Entities are left as they are; decoding them is up to the caller.
    const Case cases[] = {
        {"<cliResult id=\"3\">(a,b)</cliResult>", "(a,b)", true},
        {"x<cliResult id=\"3\"></cliResult><cliResult>y</cliResult>", "", true},
        {"<cliResult id=\"3\">&quot;a&quot;</cliResult>", "&quot;a&quot;", true},
        {"<cliResult id=\"3\"/>", "no closing cliResult", false},
        {"<response id=\"3\"/>", "no cliResult in response", false},
        {"<cliResult id=\"3\"", "malformed cliResult", false},
    };
    for (const auto& c : cases) {
        const auto result = cli_result(c.message);
        // This has to stop the test on a mismatch, because the lines below read either the value
        // or the error.
        ASSERT_EQ(result.has_value(), c.ok) << c.message;
        if (!c.ok) {
            EXPECT_EQ(result.error().kind, ErrorKind::BadReply) << c.message;
        }
        EXPECT_EQ(c.ok ? std::string(*result) : error_text(result.error()), c.expected);
    }
}

TEST(CliResult, ReturnsAViewIntoTheMessage) {
    const std::string message = "<cliResult id=\"4\">abc</cliResult>";
    const auto result = cli_result(message);
    ASSERT_TRUE(result);
    // Equal addresses prove that nothing was copied, so the message must outlive the result.
    EXPECT_EQ(result->data(), message.data() + message.find("abc"));
}

TEST(DataBlock, DecodesTheBase64BetweenTheBrackets) {
    struct Case {
        std::string result;
        std::string expected;  // decoded bytes, or the error
        bool ok;
    };
    // The block reaches from the first [ to the last ], so a stray ] later on becomes an invalid
    // character: in QUJD] it is at offset 4. In the last row two symbols carry 12 bits for one
    // byte; R is 17, or 010001, and its four spare bits are not zero, so it is refused.
    const Case cases[] = {
        {"[]", "", true},
        {"x]y[", "", true},
        {"[QUJD]", "ABC", true},
        {"[QU JD\n]", "ABC", true},
        {"  [\r\n QUJD \xC2\xA0]\n", "ABC", true},
        {"[QUJD] trailing ] ", "base64 decode: invalid character ']' at offset 4", false},
        {"[QUJD", "malformed data block", false},
        {"QUJD", "no data block in response", false},
        {"[QU*D]", "base64 decode: invalid character '*' at offset 2", false},
        {"[QUJ]", "base64 decode: invalid length", false},
        {"[QR==]", "base64 decode: invalid last symbol 'R' at offset 1", false},
    };
    for (const auto& c : cases) {
        const auto bytes = data_block(c.result);
        ASSERT_EQ(bytes.has_value(), c.ok) << c.result;
        if (c.ok) EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.expected) << c.result;
        else {
            EXPECT_EQ(bytes.error().kind, ErrorKind::BadReply) << c.result;
            EXPECT_EQ(error_text(bytes.error()), c.expected) << c.result;
        }
    }
}

}  // namespace
}  // namespace pelter
