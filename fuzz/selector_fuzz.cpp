// Feeds arbitrary text to the selector compiler (scanner, parser, checks, folding and the
// compiled form). Selector texts come from the command line; nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "selparse.hpp"
#include "zarn/errctx.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static zarnErrorContext ctx = [] {
        zarnErrorContext c = 0;
        zarnErrorContext_Create(&c);
        return c;
    }();
    (void)ctx;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> selbytes;
    std::string reason;
    int position = 0;
    qen::Selector_compile(text.c_str(), &selbytes, &reason, &position);
    return 0;
}
