// Environment, directory listing, file facts, dynamic loading, process facts and the socket seam.
#include "sd_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "platform_test.hpp"
#include "sd_dir.hpp"
#include "sd_dyn.hpp"
#include "sd_sock.hpp"
#include "sd_sys.hpp"

namespace qen {
namespace {

// Every test here uses this one name, and each TearDown clears it, so no value carries into the
// next test.
constexpr const char* kVar = "ZARN_PLATFORM_TEST_VARIABLE";

class EnvTest : public ::testing::Test {
  protected:
    void TearDown() override { _zarnEnv_Clear(kVar); }
};

// With replace false, a non-empty value is kept. An empty value counts as unset and is
// overwritten. A null value removes the variable.
TEST_F(EnvTest, SetKeepsANonEmptyValueUnlessReplacing) {
    ASSERT_ZARN_OK(_zarnEnv_Set(kVar, "first", ZARN_FALSE));
    ASSERT_ZARN_OK(_zarnEnv_Set(kVar, "second", ZARN_FALSE));
    char buf[16];
    ASSERT_ZARN_OK(_zarnEnv_Get(kVar, buf, sizeof buf));
    EXPECT_STREQ(buf, "first");
    ASSERT_ZARN_OK(_zarnEnv_Set(kVar, "third", ZARN_TRUE));
    ASSERT_ZARN_OK(_zarnEnv_Get(kVar, buf, sizeof buf));
    EXPECT_STREQ(buf, "third");
    // GetSize counts the terminator: "third" is 5 characters plus 1, giving 6.
    EXPECT_EQ(_zarnEnv_GetSize(kVar), 6u);
    ASSERT_ZARN_OK(_zarnEnv_Set(kVar, "", ZARN_TRUE));
    ASSERT_ZARN_OK(_zarnEnv_Set(kVar, "filled", ZARN_FALSE));  // an empty value is not kept
    ASSERT_ZARN_OK(_zarnEnv_Get(kVar, buf, sizeof buf));
    EXPECT_STREQ(buf, "filled");
    ASSERT_ZARN_OK(_zarnEnv_Set(kVar, nullptr, ZARN_FALSE));  // null removes
    EXPECT_EQ(_zarnEnv_Get(kVar, buf, sizeof buf), ZARN_NOT_FOUND);
    EXPECT_EQ(_zarnEnv_GetSize(kVar), 0u);
}

TEST_F(EnvTest, GetIntoASmallBufferIsInsufficient) {
    ASSERT_ZARN_OK(_zarnEnv_Set(kVar, "abcdef", ZARN_TRUE));
    char buf[6] = "xxxxx";
    // "abcdef" needs 7 bytes with its terminator and the buffer holds 6. The call fails and leaves
    // an empty string rather than a partial value.
    EXPECT_EQ(_zarnEnv_Get(kVar, buf, sizeof buf), ZARN_INSUFFICIENT_BUFFER);
    EXPECT_STREQ(buf, "");
    // A name containing '=' is refused.
    EXPECT_EQ(_zarnEnv_Set("BAD=NAME", "x", ZARN_TRUE), ZARN_INVALID_ARG);
}

struct IntRow {
    const char* name;
    const char* value;  // null: unset
    zarn_int expected;
};

class EnvIntTest : public ::testing::TestWithParam<IntRow> {
  protected:
    void TearDown() override { _zarnEnv_Clear(kVar); }
};

TEST_P(EnvIntTest, ReadsADecimalInteger) {
    const IntRow& row = GetParam();
    if (row.value != nullptr) {
        ASSERT_ZARN_OK(_zarnEnv_Set(kVar, row.value, ZARN_TRUE));
    } else {
        // A null row value clears the variable, so the "Unset" row reads a missing name.
        _zarnEnv_Clear(kVar);
    }
    // Unset and empty both read as 0, and digits stop at the first non-digit, so "12abc" gives 12.
    EXPECT_EQ(_zarnEnv_GetAsInt(kVar), row.expected);
}

// 61 zeros and "123": only the first 63 characters are read, so the value is 12.
const std::string kLongValue = std::string(61, '0') + "123";

INSTANTIATE_TEST_SUITE_P(Rows, EnvIntTest,
                         ::testing::Values(IntRow{"Unset", nullptr, 0}, IntRow{"Empty", "", 0},
                                           IntRow{"Plain", "42", 42}, IntRow{"Negative", "-7", -7},
                                           IntRow{"TrailingText", "12abc", 12},
                                           IntRow{"OnlySixtyThreeCharactersRead", kLongValue.c_str(), 12}),
                         [](const ::testing::TestParamInfo<IntRow>& info) {
                             return std::string(info.param.name);
                         });

class DirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place and creates a fresh directory for each test.
        char pattern[] = "/tmp/zarn_dir_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Only names the test may create are removed, and failures are ignored, so teardown also
        // works when some were never made.
        for (const char* n : {"a", "b", "link"}) ::unlink((dir_ + "/" + n).c_str());
        ::rmdir((dir_ + "/sub").c_str());
        ::rmdir(dir_.c_str());
    }
    // The first call returns a handle and the first name, or null for an empty or missing
    // directory. Each name is freed with _zarnDir_FreeName after being copied. The walk ends on a
    // non-OK status, which must leave the name null, and the handle is then closed.
    std::set<std::string> list() {
        std::set<std::string> names;
        char* name = nullptr;
        _zarnDir d = _zarnDir_FindFirstFile(dir_.c_str(), &name);
        if (d == nullptr) return names;
        do {
            names.insert(name);
            _zarnDir_FreeName(name);
        } while (_zarnDir_FindNextFile(dir_.c_str(), d, &name) == ZARN_OK);
        EXPECT_EQ(name, nullptr);
        EXPECT_ZARN_OK(_zarnDir_Close(d));
        return names;
    }
    std::string dir_;
};

TEST_F(DirTest, ListsEntriesThatAreNotDirectoriesWithoutFollowingLinks) {
    EXPECT_TRUE(list().empty());
    std::ofstream(dir_ + "/a") << "x";
    std::ofstream(dir_ + "/b") << "y";
    ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((dir_ + "/sub").c_str(), (dir_ + "/link").c_str()), 0);
    // "sub" is a directory and is left out. "link" points to it but is still listed, so its type
    // is judged without following the link.
    EXPECT_EQ(list(), (std::set<std::string>{"a", "b", "link"}));
    EXPECT_GT(_zarnFile_LastModified((dir_ + "/a").c_str()), 0);
    // A missing file reports -1, while an existing one reports a positive time.
    EXPECT_EQ(_zarnFile_LastModified((dir_ + "/missing").c_str()), -1);
    char* name = nullptr;
    EXPECT_EQ(_zarnDir_FindFirstFile((dir_ + "/missing").c_str(), &name), nullptr);
}

TEST(FileTest, AbsolutePathBeginsWithSlash) {
    EXPECT_EQ(_zarnFile_IsAbsolutePath("/tmp/x"), ZARN_TRUE);
    EXPECT_EQ(_zarnFile_IsAbsolutePath("tmp/x"), ZARN_FALSE);
    EXPECT_EQ(_zarnFile_IsAbsolutePath(nullptr), ZARN_FALSE);
}

TEST(DynTest, BindsProgramSymbolsAndNamesTheMissingOne) {
    void* self = nullptr;
    // A null library name opens the running program itself, whose symbols include malloc.
    ASSERT_ZARN_OK(_zarnDyn_Open(&self, nullptr));
    void* found = nullptr;
    EXPECT_ZARN_OK(_zarnDyn_Symbol(self, "malloc", &found));
    EXPECT_NE(found, nullptr);
    void* first = nullptr;
    void* second = nullptr;
    // The list ends at the all-null entry. Binding stops at the first missing symbol and reports
    // it in failed. Earlier slots stay filled and later ones stay null.
    const DynBinding bindings[] = {{&first, "free"}, {&second, "zarn_no_such_symbol"}, {nullptr, nullptr}};
    const DynBinding* failed = nullptr;
    EXPECT_EQ(_zarnDyn_BindAll(self, bindings, &failed), ZARN_NOT_FOUND);
    EXPECT_EQ(failed, &bindings[1]);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_ZARN_OK(_zarnDyn_Close(self));

    void* missing = nullptr;
    EXPECT_EQ(_zarnDyn_Open(&missing, "libzarn_does_not_exist.so"), ZARN_NOT_FOUND);
    char text[256];
    // After the failed open, a description of the error can still be written into the buffer.
    EXPECT_ZARN_OK(_zarnDyn_DescribeError(text, sizeof text));
}

TEST(SysTest, ProcessFactsAndSignalHandler) {
    EXPECT_EQ(_zarn_GetProcessId(), static_cast<zarn_int>(::getpid()));
    EXPECT_GE(_zarn_GetProcessorsCount(), 1);
    struct sigaction saved {};
    // SIGUSR2 is set to ignore, and the old action is saved. Restoring it reports SIG_IGN as the
    // action just replaced, which leaves the process as it was.
    ASSERT_ZARN_OK(_zarn_SetSigHandler(SIGUSR2, SIG_IGN, &saved));
    struct sigaction now {};
    ASSERT_ZARN_OK(_zarn_SetSigHandler(SIGUSR2, saved.sa_handler, &now));
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

// A send that always fails with ENOBUFS shows that _zarnSock_Send goes through the installed
// table.
ssize_t refuseSend(int, const void*, std::size_t, int) {
    errno = ENOBUFS;
    return -1;
}

TEST(SockSeamTest, InstalledTableIsUsedUntilRestored) {
    const SockOps* system = _zarnSock_Ops();
    // Only send is changed in a copy of the system table.
    SockOps faulty = *system;
    faulty.send = refuseSend;
    EXPECT_EQ(_zarnSock_SetOps(&faulty), system);
    errno = 0;
    EXPECT_EQ(_zarnSock_Send(-1, "x", 1, 0), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // SetOps returns the table it replaces, and a null argument brings back the system table.
    EXPECT_EQ(_zarnSock_SetOps(nullptr), &faulty);
    EXPECT_EQ(_zarnSock_Ops(), system);
}

}  // namespace
}  // namespace qen
