#include "pelter/error.hpp"

#include "support/error_values.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace pelter {
namespace {

TEST(ErrorText, StepsThenTheReason) {
    const Error refused = system_error(ErrorKind::Transport, ECONNREFUSED, "connect 127.0.0.1:1");
    const struct {
        Error error;
        std::string text;
    } cases[] = {
        {make_error(ErrorKind::Transport, "connection closed"), "connection closed"},
        {make_error(ErrorKind::Refused, "no", "server error"), "server error: no"},
        {refused, "connect 127.0.0.1:1: " + std::string(std::strerror(ECONNREFUSED)) + " (os error 111)"},
        // A step seen from the outside goes in front; the reason and the kind stay.
        {in_step(make_error(ErrorKind::LocalFile, "cut short"), "deploy record /x"), "deploy record /x: cut short"},
        {in_step(system_error(ErrorKind::LocalFile, EACCES, "read"), "read back"),
         "read back: read: " + os_error_text(EACCES)},
        {in_step(make_error(ErrorKind::BadReply, "x"), ""), "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.error), c.text);
    EXPECT_EQ(in_step(refused, "deploy").kind, ErrorKind::Transport);
    EXPECT_EQ(in_step(refused, "deploy").os_error, ECONNREFUSED);
}

}  // namespace
}  // namespace pelter
