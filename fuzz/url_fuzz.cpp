// Fuzz target for server URL texts: arbitrary bytes as one URL, as a comma-separated list and as
// a factory's "|"-separated load-balanced text; every record made is turned back into its full
// text and freed, and the factory record is printed into a small and a large buffer. Nothing may
// crash or leak. Seeds: tests/data/url_fuzz/.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cfimpl.hpp"
#include "dpa.hpp"
#include "qenurl.hpp"

namespace {

void touch(const qen::URL* url) {
    char* full = nullptr;
    if (qen::_zarnURL_getFullURL(url, &full) == ZARN_OK) std::free(full);
    qen::_zarnURL_getHost(url);
    qen::_zarnURL_getPort(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    qen::URL* one = nullptr;
    if (qen::_zarnURL_parse(&one, text.c_str()) == ZARN_OK) {
        touch(one);
        qen::_zarnURL_destroy(one);
    }

    qen::Dpa* list = nullptr;
    if (qen::_zarnURL_parseMultiple(text.c_str(), &list) == ZARN_OK) {
        for (zarn_int i = 0; i < list->nU; ++i) touch(static_cast<qen::URL*>(list->a[i]));
        qen::destroyURLList(list);
    }

    qen::CFImpl* cf = nullptr;
    if (qen::_zarnCFImpl_create(&cf, text.c_str(), "client", nullptr) == ZARN_OK) {
        zarn_int value = 0;
        qen::_zarnCFImpl_getMetric(cf, &value);
        qen::_zarnCFImpl_getProtocol(cf, &value);
        char small[16];
        qen::_zarnCFImpl_print(nullptr, small, sizeof(small), cf);
        char large[4096];
        qen::_zarnCFImpl_print(nullptr, large, sizeof(large), cf);
        qen::_zarnCFImpl_destroy(cf);
    }
    return 0;
}
