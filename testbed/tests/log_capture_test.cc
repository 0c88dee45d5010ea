// How a syslog datagram becomes one line of the captured log.
#include "log_capture.h"

#include <gtest/gtest.h>

using kest::testbed::FormatLogLine;

namespace {

struct Case {
    const char *name;
    std::string datagram;
    std::string line;
};

class FormatLogLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(FormatLogLineTest, Formats) { EXPECT_EQ(FormatLogLine(GetParam().datagram), GetParam().line); }

INSTANTIATE_TEST_SUITE_P(
    Datagrams, FormatLogLineTest,
    ::testing::Values(
        Case{"UserErrWithStamp", "<11>Dec 12 14:00:01 updater: text\n", "3 user.err updater: text\n"},
        Case{"AuthWarning", "<36>x", "4 auth.warning x\n"},
        Case{"Local7Debug", "<191>x", "7 local7.debug x\n"},
        Case{"NoHeader", "plain", "5 user.notice plain\n"},
        // Priorities outside the facility table are text, not an index.
        Case{"NegativePriority", "<-9>x", "5 user.notice <-9>x\n"},
        Case{"PriorityPastTable", "<192>x", "5 user.notice <192>x\n"},
        Case{"PriorityNotNumber", "<1a>x", "5 user.notice <1a>x\n"},
        Case{"NewlinesFolded", "<14>a\nb\n", "6 user.info a b\n"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
