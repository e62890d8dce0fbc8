// Shared by the TLS tests: an open library with an error context per test, a TLS parameters
// object with access to its record, and capture of the client trace (where TLS lines go).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "jmsssl.hpp"
#include "trace.hpp"
#include "zarn/zarn.h"
#include "zarn_test.hpp"
#include "zarnid.hpp"

namespace zarntest {

// Captures the client trace's standard-error lines in a temporary file while alive.
class TraceCapture {
  public:
    TraceCapture() : file_(std::tmpfile()) { qen::_qenClientTrace_SetStreams(file_, file_); }
    ~TraceCapture() {
        qen::_qenClientTrace_SetStreams(nullptr, nullptr);
        if (file_ != nullptr) std::fclose(file_);
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string text() const {
        if (file_ == nullptr) return {};
        std::fflush(file_);
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }

  private:
    std::FILE* file_;
};

// Both TLS trace switches for the life of the guard, then off again.
class TlsTraceOn {
  public:
    TlsTraceOn() {
        zarnSSL_SetTrace(ZARN_TRUE);
        zarnSSL_SetDebugTrace(ZARN_TRUE);
    }
    ~TlsTraceOn() {
        zarnSSL_SetTrace(ZARN_FALSE);
        zarnSSL_SetDebugTrace(ZARN_FALSE);
    }
    TlsTraceOn(const TlsTraceOn&) = delete;
    TlsTraceOn& operator=(const TlsTraceOn&) = delete;
};

// An open library, the test thread's error context and a fresh parameters object.
class TlsParamsFixture : public testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_ZARN_OK(zarn_Open()); }
    static void TearDownTestSuite() { zarn_Close(); }

    void SetUp() override {
        ASSERT_ZARN_OK(zarnErrorContext_Create(&errors_));
        params_ = zarnSSLParams_Create();
        ASSERT_NE(params_, 0u);
        ASSERT_ZARN_OK(qen::ObjectRef<qen::SSLParams>::acquire(params_, qen::kSSLParamsKind, false, &ref_));
    }
    void TearDown() override {
        ref_ = qen::ObjectRef<qen::SSLParams>();
        zarnSSLParams_Destroy(params_);
        zarnErrorContext_Close(errors_);
    }

    qen::SSLParams* record() { return ref_.get(); }

    zarnErrorContext errors_ = 0;
    zarnSSLParams params_ = 0;
    qen::ObjectRef<qen::SSLParams> ref_;
};

}  // namespace zarntest
