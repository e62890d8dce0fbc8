// Status texts: every code maps to its fixed text; codes without one, and values outside the
// code range, read "Unknown error code".
#include <string>

#include "zarn_test.hpp"

namespace {

struct TextRow {
    const char* name;
    int code;
    const char* text;
};

class StatusTextTest : public ::testing::TestWithParam<TextRow> {};

TEST_P(StatusTextTest, GivesFixedText) {
    const TextRow& row = GetParam();
    EXPECT_STREQ(zarnStatus_GetText(static_cast<zarn_status>(row.code)), row.text);
}

// Rows chosen at the table's edges and gaps: an off-by-one index, a missing range check, or a
// "none" code that got a text each fail one of them.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusTextTest,
    ::testing::Values(TextRow{"Ok", 0, "OK"}, TextRow{"IllegalState", 1, "Illegal state"},
                      TextRow{"UnnamedEight", 8, "Invalid message format"},
                      TextRow{"UnnamedFourteen", 14, "Invalid server"},
                      TextRow{"UnnamedSixteen", 16, "Protocol unsupported"},
                      TextRow{"GapTwentyFive", 25, "Unknown error code"},
                      TextRow{"NotPermitted", 27, "Not permitted"},
                      TextRow{"QueueGroupHasNoText", 63, "Unknown error code"},
                      TextRow{"RetryCommit", 108, "Transient transaction failure, retry commit"},
                      TextRow{"TlsError", 155, "TLS error"},
                      TextRow{"CrlDataHasNoText", 159, "Unknown error code"},
                      TextRow{"NoMemoryForObjectHasNoText", 237, "Unknown error code"},
                      TextRow{"NotImplemented", 255, "Not implemented"},
                      TextRow{"AboveRange", 256, "Unknown error code"},
                      TextRow{"Negative", -1, "Unknown error code"}),
    [](const ::testing::TestParamInfo<TextRow>& info) { return std::string(info.param.name); });

}  // namespace
