// The per-thread error context: first failure wins, the chain of names, the limits of both
// buffers, save and restore, the public accessors, the public-call helper and the texts made
// from a server's error reply.
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "qenerr.hpp"
#include "zarnid.hpp"
#include "zarn_test.hpp"

namespace {

using qen::_zarnLocalErrorString_Write;

// Gives the test thread its own error context for the test's duration.
class ThreadContextFixture : public ::testing::Test {
protected:
    // Creates a context for the test thread before each test and closes it afterwards; a failed
    // create stops the test.
    void SetUp() override { ASSERT_ZARN_OK(zarnErrorContext_Create(&ctx_)); }
    void TearDown() override { EXPECT_ZARN_OK(zarnErrorContext_Close(ctx_)); }

    // Handle 0 selects the calling thread's context; "<null>" tells a null result apart from empty
    // text.
    static std::string text() {
        const char* s = nullptr;
        EXPECT_ZARN_OK(zarnErrorContext_GetLastErrorString(0, &s));
        return s != nullptr ? s : "<null>";
    }
    // The chain holds one name per line, each followed by a newline.
    static std::string chain() {
        const char* s = nullptr;
        EXPECT_ZARN_OK(zarnErrorContext_GetLastErrorStackTrace(0, &s));
        return s != nullptr ? s : "<null>";
    }
    // The stored text without its "YYYY-MM-DD hh:mm:ss: " prefix.
    static std::string message() {
        const std::string t = text();
        // The prefix "YYYY-MM-DD hh:mm:ss: " is 21 characters; shorter texts, such as an empty
        // one, are returned as they are.
        return t.size() >= 21 ? t.substr(21) : t;
    }

    zarnErrorContext ctx_ = 0;
};

using ErrorContextTest = ThreadContextFixture;

TEST_F(ErrorContextTest, FirstFailureKeepsTextAndChainListsBothInnermostFirst) {
    // The first write sets the text; later writes only add their name to the chain, so the outer
    // message is dropped and the chain follows call order.
    _zarnLocalErrorString_Write("_zarnInner_op", "%s", "inner went wrong");
    _zarnLocalErrorString_Write("zarnOuter_Op", "%s", "outer went wrong");
    EXPECT_EQ(message(), "inner went wrong");
    EXPECT_EQ(chain(), "_zarnInner_op\nzarnOuter_Op\n");
}

TEST_F(ErrorContextTest, TextStartsWithLocalTime) {
    _zarnLocalErrorString_Write("op", "code %d: %s", 42, "bad");
    // The format and its arguments are applied printf-style after the local-time prefix.
    EXPECT_TRUE(std::regex_match(text(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}: code 42: bad)")))
        << text();
}

TEST_F(ErrorContextTest, NullFormatAddsOnlyTheName) {
    // A null format adds only the name and sets no text, so a later write still supplies the first
    // text; a null name is recorded as "(unknown)".
    _zarnLocalErrorString_Write("passOn", nullptr);
    _zarnLocalErrorString_Write(nullptr, "%s", "late text");
    EXPECT_EQ(chain(), "passOn\n(unknown)\n");
    EXPECT_EQ(message(), "late text");
}

TEST_F(ErrorContextTest, LongMessageIsCutToTheBufferWithTimePrefix) {
    const std::string longText(6000, 'x');
    // The text is cut to 5118 characters in all: the 21-character prefix plus 5097 x's.
    _zarnLocalErrorString_Write("op", "%s", longText.c_str());
    const std::string t = text();
    EXPECT_EQ(t.size(), 5118u);
    EXPECT_TRUE(std::regex_match(t.substr(0, 21), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}: )")));
    EXPECT_EQ(t.find_first_not_of('x', 21), std::string::npos);
}

TEST_F(ErrorContextTest, NearlyFullChainSkipsNameThatDoesNotFitWhole) {
    // A name takes its length plus a newline and is added only if the whole chain stays at most
    // 5119 characters; a name that does not fit is dropped whole, never cut.
    const std::string filler(5100, 'f');  // chain length 5101 with its newline
    _zarnLocalErrorString_Write(filler.c_str(), nullptr);
    const std::string tooLong(18, 'a');   // 18 + 1 + 5101 = 5120: over the limit
    const std::string exact(17, 'b');     // 17 + 1 + 5101 = 5119: fits exactly
    _zarnLocalErrorString_Write(tooLong.c_str(), nullptr);
    EXPECT_EQ(chain().size(), 5101u);
    _zarnLocalErrorString_Write(exact.c_str(), nullptr);
    EXPECT_EQ(chain(), filler + "\n" + exact + "\n");
    // "c" needs 2 more characters on a chain of 5119, so it is dropped and the length stays the
    // same.
    _zarnLocalErrorString_Write("c", nullptr);
    EXPECT_EQ(chain().size(), 5119u);
}

TEST_F(ErrorContextTest, ClearOperationsEmptyTheirBuffer) {
    _zarnLocalErrorString_Write("op", "%s", "text");
    // Clearing the text leaves the chain, clearing the stack leaves the already-empty text, and
    // clearing storage empties both.
    EXPECT_ZARN_OK(qen::_zarnLocalErrorString_Clear());
    EXPECT_EQ(text(), "");
    EXPECT_EQ(chain(), "op\n");
    EXPECT_ZARN_OK(qen::_zarnLocalErrorStack_Clear());
    EXPECT_EQ(chain(), "");
    _zarnLocalErrorString_Write("op2", "%s", "again");
    qen::_zarnLocalErrorStorage_Clear();
    EXPECT_EQ(text(), "");
    EXPECT_EQ(chain(), "");
}

TEST_F(ErrorContextTest, RestoreBringsBackSavedStateAndEmptiesTheSavedCopy) {
    _zarnLocalErrorString_Write("first", "%s", "one");
    // Save copies the live text and chain into the context; Restore(0) puts them back over
    // "second", and the second Restore gives empty buffers, showing that the first one also
    // emptied the saved copy.
    EXPECT_ZARN_OK(qen::_zarnErrorContext_Save(ctx_));
    qen::_zarnLocalErrorStorage_Clear();
    _zarnLocalErrorString_Write("second", "%s", "two");
    EXPECT_ZARN_OK(qen::_zarnErrorContext_Restore(0));
    EXPECT_EQ(message(), "one");
    EXPECT_EQ(chain(), "first\n");
    EXPECT_ZARN_OK(qen::_zarnErrorContext_Restore(0));
    EXPECT_EQ(text(), "");
    EXPECT_EQ(chain(), "");
    // A handle that is not a registered context is refused.
    EXPECT_EQ(qen::_zarnErrorContext_Save(ctx_ + 1), ZARN_INVALID_ARG);
}

TEST_F(ErrorContextTest, CreateTwiceSharesOneContextFreedAtSecondClose) {
    zarnErrorContext again = 0;
    // A second Create on the same thread returns the same handle, and one Close keeps it
    // registered with its text; the fixture's TearDown makes the final close.
    ASSERT_ZARN_OK(zarnErrorContext_Create(&again));
    EXPECT_EQ(again, ctx_);
    _zarnLocalErrorString_Write("op", "%s", "kept");
    ASSERT_ZARN_OK(zarnErrorContext_Close(again));
    EXPECT_EQ(message(), "kept");
    EXPECT_ZARN_OK(qen::_zarnObjectId_Verify(ctx_, qen::kErrorContextKind));
}

TEST_F(ErrorContextTest, ForeignContextIsRefused) {
    const char* s = nullptr;
    // An unknown handle gives ZARN_INVALID_ARG and sets the out text to a fixed message; a null
    // out pointer is refused too.
    EXPECT_EQ(zarnErrorContext_GetLastErrorString(ctx_ + 1000, &s), ZARN_INVALID_ARG);
    EXPECT_STREQ(s, "Invalid zarnErrorContext");
    EXPECT_EQ(zarnErrorContext_GetLastErrorStackTrace(0, nullptr), ZARN_INVALID_ARG);
}

TEST(ErrorContextLifeTest, ClosedContextIsGoneAndThreadRecordsNothing) {
    zarnErrorContext ctx = 0;
    // Closing the only reference unregisters the handle, and the thread then has no context:
    // writes and reads give ZARN_NOT_INITIALIZED, and the read sets its out pointer to nullptr.
    ASSERT_ZARN_OK(zarnErrorContext_Create(&ctx));
    ASSERT_ZARN_OK(zarnErrorContext_Close(ctx));
    EXPECT_EQ(qen::_zarnObjectId_Verify(ctx, qen::kErrorContextKind), ZARN_NOT_FOUND);
    EXPECT_EQ(_zarnLocalErrorString_Write("op", "%s", "nowhere"), ZARN_NOT_INITIALIZED);
    const char* s = "untouched";
    EXPECT_EQ(zarnErrorContext_GetLastErrorString(0, &s), ZARN_NOT_INITIALIZED);
    EXPECT_EQ(s, nullptr);
    // A second close, handle 0 and a null out pointer for Create are all refused.
    EXPECT_EQ(zarnErrorContext_Close(ctx), ZARN_INVALID_ARG);
    EXPECT_EQ(zarnErrorContext_Close(0), ZARN_INVALID_ARG);
    EXPECT_EQ(zarnErrorContext_Create(nullptr), ZARN_INVALID_ARG);
}

TEST_F(ErrorContextTest, OtherThreadWithoutContextSeesNothingAndCannotWriteOurs) {
    zarn_status readStatus = ZARN_OK;
    zarn_status writeStatus = ZARN_OK;
    const char* seen = "untouched";
    // A new thread starts without a context, so its read and write both fail and nothing reaches
    // the test thread's context.
    std::thread other([&] {
        readStatus = zarnErrorContext_GetLastErrorString(0, &seen);
        writeStatus = _zarnLocalErrorString_Write("other", "%s", "not ours");
    });
    other.join();
    EXPECT_EQ(readStatus, ZARN_NOT_INITIALIZED);
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(writeStatus, ZARN_NOT_INITIALIZED);
    EXPECT_EQ(text(), "");
    EXPECT_EQ(chain(), "");
}

TEST_F(ErrorContextTest, EachThreadHasItsOwnContext) {
    zarnErrorContext otherCtx = 0;
    std::string otherText;
    // Each thread's Create gives its own handle. If the other thread fails, otherText stays empty
    // and the find below fails; ": theirs" matches the text just after the time prefix.
    std::thread other([&] {
        if (zarnErrorContext_Create(&otherCtx) != ZARN_OK) return;
        _zarnLocalErrorString_Write("other", "%s", "theirs");
        const char* s = nullptr;
        if (zarnErrorContext_GetLastErrorString(0, &s) == ZARN_OK) otherText = s;
        zarnErrorContext_Close(otherCtx);
    });
    other.join();
    EXPECT_NE(otherCtx, ctx_);
    EXPECT_NE(otherText.find(": theirs"), std::string::npos);
    EXPECT_EQ(text(), "");
}

using PublicCallTest = ThreadContextFixture;

TEST_F(PublicCallTest, ClearsEarlierFailureAndLeavesSuccessClean) {
    _zarnLocalErrorString_Write("earlier", "%s", "old");
    // publicCall clears any earlier failure before running the body, so a successful call leaves
    // both buffers empty.
    EXPECT_ZARN_OK(qen::publicCall("zarnThing_Do", [] { return ZARN_OK; }));
    EXPECT_EQ(text(), "");
    EXPECT_EQ(chain(), "");
}

TEST_F(PublicCallTest, FailureAddsPublicNameOnceAfterInnerNames) {
    // The body already writes the public name with a null format; the chain holds it only once,
    // after the inner name.
    const zarn_status s = qen::publicCall("zarnThing_Do", [] {
        _zarnLocalErrorString_Write("_zarnThing_inner", "%s", "Invalid arg.");
        _zarnLocalErrorString_Write("zarnThing_Do", nullptr);
        return ZARN_INVALID_ARG;
    });
    EXPECT_EQ(s, ZARN_INVALID_ARG);
    EXPECT_EQ(message(), "Invalid arg.");
    EXPECT_EQ(chain(), "_zarnThing_inner\nzarnThing_Do\n");
}

TEST_F(PublicCallTest, BadAllocBecomesNoMemory) {
    // A thrown std::bad_alloc is caught and turned into ZARN_NO_MEMORY with the text "No memory"
    // and the public name in the chain.
    const zarn_status s = qen::publicCall("zarnThing_Do", []() -> zarn_status { throw std::bad_alloc(); });
    EXPECT_EQ(s, ZARN_NO_MEMORY);
    EXPECT_EQ(message(), "No memory");
    EXPECT_EQ(chain(), "zarnThing_Do\n");
}

// A minimal object type whose only member is the id record, so that publicCall can look up handles
// as this type.
struct Probe {
    qen::ObjectIdRec obj;
};

TEST_F(PublicCallTest, UnknownHandleGivesLookupStatusWithItsText) {
    bool ran = false;
    // The lookup of handle 999999 as that kind fails, so the body never runs; the status and text
    // given come from the lookup record.
    const zarn_status s = qen::publicCall<Probe>(
        "zarnThing_Do", qen::HandleLookup{999999, qen::kSSLParamsKind, true, ZARN_INVALID_ARG, "Invalid params."},
        [&](qen::ObjectRef<Probe>&) {
            ran = true;
            return ZARN_OK;
        });
    EXPECT_EQ(s, ZARN_INVALID_ARG);
    EXPECT_FALSE(ran);
    EXPECT_EQ(message(), "Invalid params.");
    EXPECT_EQ(chain(), "zarnThing_Do\n");
}

// A stand-in reply: whether it is an error reply, and its properties, read through the reader the
// codec would pass.
struct FakeReply {
    // isError defaults to true, so errReply builds error replies; an unset optional reads as a
    // missing property.
    bool isError = true;
    std::optional<zarn_int> err;
    std::optional<std::string> desc;
    std::optional<std::string> cause;
};

// Each callback takes the reply as a void pointer: the first tells if it is an error reply, the
// second reads only the integer "err", the third reads "desc" or "cause". A missing property gives
// ZARN_NOT_FOUND; a text is returned as a pointer into the reply.
const qen::ReplyReader kFakeReader{
    [](const void* m) { return static_cast<const FakeReply*>(m)->isError; },
    [](const void* m, const char* name, zarn_int* value) {
        const auto* r = static_cast<const FakeReply*>(m);
        if (std::strcmp(name, "err") != 0 || !r->err) return ZARN_NOT_FOUND;
        *value = *r->err;
        return ZARN_OK;
    },
    [](const void* m, const char* name, const char** value) {
        const auto* r = static_cast<const FakeReply*>(m);
        const std::optional<std::string>* field = std::strcmp(name, "desc") == 0    ? &r->desc
                                                  : std::strcmp(name, "cause") == 0 ? &r->cause
                                                                                    : nullptr;
        if (field == nullptr || !*field) return ZARN_NOT_FOUND;
        *value = (*field)->c_str();
        return ZARN_OK;
    },
};

// present false passes a null reply; status and text are what the build must produce.
struct ReplyRow {
    const char* name;
    bool present;
    FakeReply reply;
    zarn_status status;
    const char* text;
};

class BuildExceptionTest : public ::testing::TestWithParam<ReplyRow> {};

TEST_P(BuildExceptionTest, GivesStatusAndText) {
    const ReplyRow& row = GetParam();
    const char* text = nullptr;
    zarn_status status = ZARN_OK;
    // The build returns ZARN_OK itself even for an error reply; the outcome is carried in the
    // status and text out values.
    EXPECT_ZARN_OK(qen::_zarn_buildExceptionWith(&kFakeReader, row.present ? &row.reply : nullptr, &text, &status));
    EXPECT_EQ(status, row.status);
    EXPECT_STREQ(text, row.text);
}

// Builds an error reply with the given code and description and no cause.
FakeReply errReply(std::optional<zarn_int> err, std::optional<std::string> desc = std::nullopt) {
    FakeReply r;
    r.err = err;
    r.desc = std::move(desc);
    return r;
}

FakeReply okReply() {
    FakeReply r;
    r.isError = false;
    return r;
}

// A present description becomes the text, and known codes without one give fixed texts. Code 27
// with an empty description gives the generic status and text, and zero, negative, unknown and
// huge codes give ZARN_EXCEPTION.
INSTANTIATE_TEST_SUITE_P(
    Replies, BuildExceptionTest,
    ::testing::Values(
        ReplyRow{"NoReply", false, {}, ZARN_EXCEPTION, "Connection has been terminated by the server"},
        ReplyRow{"NotAnErrorReply", true, okReply(), ZARN_EXCEPTION, "Invalid server response."},
        ReplyRow{"NotPermittedNoDesc", true, errReply(27), ZARN_NOT_PERMITTED, "Not permitted."},
        ReplyRow{"NotPermittedEmptyDesc", true, errReply(27, ""), ZARN_EXCEPTION, "Operation failed"},
        ReplyRow{"DescGivesTextAndCode", true, errReply(3, "no such topic"), ZARN_INVALID_DESTINATION,
                 "no such topic"},
        ReplyRow{"MissingErrWithDesc", true, errReply(std::nullopt, "busy"), ZARN_EXCEPTION, "busy"},
        ReplyRow{"IllegalStateNoDesc", true, errReply(1), ZARN_ILLEGAL_STATE, "Illegal state."},
        ReplyRow{"ClientIdNoDesc", true, errReply(2), ZARN_INVALID_CLIENT_ID, "Invalid or duplicate client id."},
        ReplyRow{"OutOfMemoryNoDesc", true, errReply(19), ZARN_NO_MEMORY, "Server is out of memory"},
        ReplyRow{"LimitNoDesc", true, errReply(21), ZARN_SERVER_LIMIT, "Server connection/hosts limit exceeded"},
        ReplyRow{"DestLimitNoDesc", true, errReply(52), ZARN_DESTINATION_LIMIT_EXCEEDED,
                 "Destination memory limit exceeded"},
        ReplyRow{"MemLimitNoDesc", true, errReply(53), ZARN_MEM_LIMIT_EXCEEDED, "Server memory limit exceeded"},
        ReplyRow{"RollbackNoDesc", true, errReply(107), ZARN_TRANSACTION_ROLLBACK,
                 "Transaction rolled back due to commit failure or after the fault-tolerant switch"},
        ReplyRow{"OtherCodeNoDesc", true, errReply(4), ZARN_EXCEPTION, "Operation failed"},
        ReplyRow{"ZeroCodeNoDesc", true, errReply(0), ZARN_EXCEPTION, "Operation failed"},
        ReplyRow{"NegativeCodeNoDesc", true, errReply(-5), ZARN_EXCEPTION, "Operation failed"},
        ReplyRow{"MissingErrNoDesc", true, errReply(std::nullopt), ZARN_EXCEPTION, "Operation failed"},
        // An error reply must never read as success, nor carry a code outside the status range.
        ReplyRow{"ZeroCodeWithDesc", true, errReply(0, "odd"), ZARN_EXCEPTION, "odd"},
        ReplyRow{"HugeCodeWithDesc", true, errReply(100000, "odd"), ZARN_EXCEPTION, "odd"}),
    [](const ::testing::TestParamInfo<ReplyRow>& info) { return std::string(info.param.name); });

TEST(BuildExceptionArgsTest, NullOutPointersAreRefused) {
    const char* text = "untouched";
    zarn_status status = ZARN_OK;
    // A null text out pointer, a null status out pointer and a null reader are each refused, and
    // the out values stay untouched.
    EXPECT_EQ(qen::_zarn_buildExceptionWith(&kFakeReader, nullptr, nullptr, &status), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarn_buildExceptionWith(&kFakeReader, nullptr, &text, nullptr), ZARN_INVALID_ARG);
    EXPECT_EQ(qen::_zarn_buildExceptionWith(nullptr, nullptr, &text, &status), ZARN_INVALID_ARG);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(status, ZARN_OK);
}

TEST(CauseChainTest, CauseIsAppendedOnlyWhenPresent) {
    // A present cause is appended after " : "; without one, the text stays as given.
    FakeReply withCause = errReply(106, "commit failed");
    withCause.cause = "disk full";
    std::string text = "commit failed";
    EXPECT_ZARN_OK(qen::_zarnSession_addCauseToErrorWith(&kFakeReader, &text, &withCause));
    EXPECT_EQ(text, "commit failed : disk full");

    const FakeReply without = errReply(106, "commit failed");
    text = "commit failed";
    EXPECT_ZARN_OK(qen::_zarnSession_addCauseToErrorWith(&kFakeReader, &text, &without));
    EXPECT_EQ(text, "commit failed");
}

}  // namespace
