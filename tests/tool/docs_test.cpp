// The options for scripts and operators are documented where a user looks: every option of the
// -helpscript screen has an entry of its own in the man page and a row in the README, and so do
// the environment variable for the password and the time-out's exit status.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "run_tool.hpp"

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The options the -helpscript screen lists ("   -count       <number> ...": "-count").
std::vector<std::string> scriptOptions() {
    const tooltest::RunResult r = tooltest::runTool({"-helpscript"});
    EXPECT_EQ(r.exitStatus, 0);
    std::vector<std::string> options;
    static const std::regex kOption(R"(\n {3}(-[a-z_]+))");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), kOption); it != std::sregex_iterator(); ++it)
        options.push_back((*it)[1].str());
    return options;
}

// Bugs caught: an option added to the tool but left out of the man page's entries or the
// README's table, or documented under another spelling.
TEST(ToolDocsTest, EveryScriptOptionHasItsEntries) {
    const std::vector<std::string> options = scriptOptions();
    ASSERT_EQ(options.size(), 7u);
    const std::string page = fileText(ZARN_SOURCE_DIR "/docs/zarnmonitor.1");
    const std::string readme = fileText(ZARN_SOURCE_DIR "/README.md");
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(readme.empty());
    for (const std::string& option : options) {
        SCOPED_TRACE(option);
        // A tagged paragraph of its own: ".TP" then ".B \-json" or ".BI \-count " n"".
        const std::regex entry("\\.TP\\n\\.BI? \\\\" + option + "( |\\n)");
        EXPECT_TRUE(std::regex_search(page, entry)) << "no man page entry";
        EXPECT_NE(readme.find("| `" + option), std::string::npos) << "no README row";
    }
    EXPECT_TRUE(std::regex_search(page, std::regex(R"(\.TP\n\.B \\-helpscript\n)")));
}

TEST(ToolDocsTest, PasswordVariableAndTimeoutStatusAreDocumented) {
    const std::string page = fileText(ZARN_SOURCE_DIR "/docs/zarnmonitor.1");
    const std::string readme = fileText(ZARN_SOURCE_DIR "/README.md");
    EXPECT_NE(page.find(".TP\n.B ZARNMONITOR_PASSWORD\n"), std::string::npos);
    EXPECT_NE(page.find(".TP\n.B 3\n"), std::string::npos);
    EXPECT_NE(readme.find("`ZARNMONITOR_PASSWORD`"), std::string::npos);
    EXPECT_NE(readme.find("3 after `-timeout`"), std::string::npos);
}

}  // namespace
