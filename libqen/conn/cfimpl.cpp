// The connection factory's implementation record, the typed property hash, the connect and
// reconnect settings, and the creation of connections over "|"-separated load-balanced lists.
// Any thread enters. Locks: the record's `lock` guards its fields and is held across a whole
// connection creation; inside it the factory's TLS parameters object is locked while a
// connection is made with it, and the connection code takes its own locks. Property hashes take
// no lock (one owner at a time).
#include "cfimpl.hpp"

#include <string.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "jmsssl.hpp"
#include "proxy.hpp"
#include "qenerr.hpp"
#include "qenurl.hpp"
#include "sd_ssl.hpp"
#include "strhash.hpp"
#include "trace.hpp"
#include "zarn.hpp"
#include "zarn/conn.h"
#include "zarnid.hpp"

namespace qen {

namespace {

// How a property set shows the factory password in print forms and traces.
constexpr const char* kHiddenSecret = "********";

// Overwrites the string's bytes in place with zeros so a secret does not linger in freed memory;
// the length is unchanged and an empty string is skipped.
void wipe(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
}

// Returns a malloc'd copy including the terminator, or null when allocation fails; the caller
// releases it with free.
char* copyToMalloc(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Looks the entry up by name; callers treat a null result as "no such property".
PropertyRec* findRec(const PropertyHash* hash, const char* name) {
    return static_cast<PropertyRec*>(_zarnStrHash_Get(hash->hash, name));
}

// Creates or overwrites one entry with an already built value (copies made by the caller, so a
// failure here leaves the old value).
template <class T>
zarn_status setValue(PropertyHash* hash, const char* name, T&& value) {
    // Checked before the try block so a bad argument is reported as ZARN_INVALID_ARG, not as a
    // lookup failure.
    if (hash == nullptr || name == nullptr) return ZARN_INVALID_ARG;
    try {
        if (PropertyRec* rec = findRec(hash, name); rec != nullptr) {
            // A string being replaced is wiped first, because the assignment below would free its
            // buffer without clearing it.
            if (auto* old = std::get_if<std::optional<std::string>>(&rec->data); old != nullptr && *old) wipe(**old);
            rec->data = std::forward<T>(value);
            return ZARN_OK;
        }
        // New entry: the record is built first so its name string exists before the hash stores a
        // key pointing into it.
        auto rec = std::make_unique<PropertyRec>();
        rec->name = name;
        rec->data = std::forward<T>(value);
        // The hash key is the record's own name buffer, so the key lives exactly as long as the
        // record; if insertion fails the unique_ptr frees the record.
        if (_zarnStrHash_Set(hash->hash, rec->name.c_str(), ZARN_FALSE, rec.get()) != ZARN_OK) return ZARN_NO_MEMORY;
        // Ownership passes to the hash; _zarnPropertyHash_destroy deletes the record later.
        rec.release();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

// Reads a value only when the stored alternative is exactly T: a long read with the double getter
// gives ZARN_INVALID_TYPE, with no conversion. The out value is untouched on any failure.
template <class T>
zarn_status getValue(const PropertyHash* hash, const char* name, T* value) {
    if (hash == nullptr || name == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    const PropertyRec* rec = findRec(hash, name);
    if (rec == nullptr) return ZARN_NOT_FOUND;
    const T* stored = std::get_if<T>(&rec->data);
    if (stored == nullptr) return ZARN_INVALID_TYPE;
    *value = *stored;
    return ZARN_OK;
}

// The text form; with hideSecrets the factory password shows as kHiddenSecret.
std::string propertiesText(const PropertyHash* hash, bool hideSecrets) {
    // Builds "name=value" pairs joined by commas in the hash's iteration order, e.g.
    // "a=TRUE,b=12".
    std::string text;
    StrHashIterator iter;
    _zarnStrHash_IteratorInit(hash->hash, &iter);
    const char* key = nullptr;
    void* item = nullptr;
    char number[64];
    while (_zarnStrHash_Next(&iter, &key, &item) == ZARN_TRUE) {
        const auto* rec = static_cast<const PropertyRec*>(item);
        if (!text.empty()) text += ',';
        text += rec->name;
        text += '=';
        // The password entry keeps its name but shows kHiddenSecret, and the continue skips the
        // value formatting entirely.
        if (hideSecrets && rec->name == kPropFactoryPassword) {
            text += kHiddenSecret;
            continue;
        }
        switch (rec->type()) {
            case ZARN_PROP_TYPE_BOOL:
                // Booleans print as "TRUE" or "FALSE"; any non-zero value counts as true.
                text += std::get<zarn_bool>(rec->data) != ZARN_FALSE ? "TRUE" : "FALSE";
                break;
            case ZARN_PROP_TYPE_LONG:
                std::snprintf(number, sizeof(number), "%lld", static_cast<long long>(std::get<zarn_long>(rec->data)));
                text += number;
                break;
            case ZARN_PROP_TYPE_DOUBLE:
                // "%f" prints six decimals, so 1.5 appears as "1.500000".
                std::snprintf(number, sizeof(number), "%f", std::get<zarn_double>(rec->data));
                text += number;
                break;
            case ZARN_PROP_TYPE_STRING: {
                const auto& value = std::get<std::optional<std::string>>(rec->data);
                // A string property stored without a value prints as "NULL".
                text += value ? *value : std::string("NULL");
                break;
            }
            case ZARN_PROP_TYPE_VOID:
                // Only a marker is printed for pointers; the pointed-to object is never read.
                text += "(pointer)";
                break;
            default:
                text += "UNKNOWN";
                break;
        }
    }
    return text;
}

// Limits only the upper end: 5000000000 becomes INT_MAX. Callers pass positive values only, so no
// lower limit is applied.
zarn_int clampToInt(zarn_long value) {
    return value > INT_MAX ? INT_MAX : static_cast<zarn_int>(value);
}

// The field keeps its current value when the property is missing, is not a long, or is zero or
// negative.
void takePositive(const PropertyHash* properties, const char* key, zarn_int* field) {
    zarn_long value = 0;
    if (_zarnProperty_getLong(properties, key, &value) == ZARN_OK && value > 0) *field = clampToInt(value);
}

// Library-wide settings replace the current value only when positive, so 0 means "not set".
void takeSetting(zarn_int value, zarn_int* field) {
    if (value > 0) *field = value;
}

// Too short a delay would hammer a server that is down; too short a time-out never succeeds.
void clampDelay(zarn_int* delay) {
    // Zero and negative delays are left as they are; 100 becomes 250, while 300 stays 300.
    if (*delay > 0 && *delay < 250) *delay = 250;
}
void clampTimeout(zarn_int* timeout) {
    // Same rule as the delay with a floor of 100: 50 becomes 100, 0 stays 0.
    if (*timeout > 0 && *timeout < 100) *timeout = 100;
}

// An empty prefix for the generic or an unknown type, so the text reads "ConnectionFactory" or
// "CreateConnection" without a type word.
const char* factoryTypePrefix(zarn_int type) {
    switch (type) {
        case kFactoryTypeQueue: return "Queue";
        case kFactoryTypeTopic: return "Topic";
        case kFactoryTypeXA: return "XA";
        case kFactoryTypeXAQueue: return "XAQueue";
        case kFactoryTypeXATopic: return "XATopic";
        default: return "";
    }
}

// The returned pointer refers to the optional's own buffer and is usable only while that optional
// is unchanged.
const char* orNull(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

// Splits a load-balanced list at each bar: "a|b" gives {"a","b"}, "a||b" gives {"a","","b"}, and a
// trailing bar gives a final empty piece. A missing URL gives the single default URL, so the
// result is never empty.
std::vector<std::string> splitAtBars(const std::optional<std::string>& url) {
    std::vector<std::string> pieces;
    if (!url) {
        pieces.emplace_back(kDefaultServerUrl);
        return pieces;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = url->find('|', start);
        // The last piece runs to the end of the string, since no bar follows it.
        pieces.push_back(url->substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    return pieces;
}

// Adapts the connection's view getter to the ConnectionOps table.
zarn_status defaultView(zarnConnection conn, ConnectionFactoryView* view) {
    return _zarnConnection_getFactoryView(conn, view);
}

// Adapts the library's random source to the ConnectionOps table; createConnection uses only its
// lowest bit.
int defaultRandom() {
    return _zarn_rand();
}

// The table used outside tests: create, view, close and random, in that order.
const ConnectionOps kDefaultOps = {_zarnConnection_CreateWithFactory, defaultView, zarnConnection_Close,
                                   defaultRandom};
// Atomic so that a table installed by the test hook is seen by threads creating connections; each
// creation loads it once.
std::atomic<const ConnectionOps*> gOps{&kDefaultOps};

// Writes the client-trace lines of a new connection. Locks: factory lock held.
void traceNewConnection(CFImpl* cf, zarnConnection conn, const ConnectionFactoryView& view, SSLParams* params,
                        zarn_bool explicitCreateSSLCall) {
    // If the factory text does not fit this buffer or printing fails, a fixed placeholder is
    // traced instead.
    char factoryText[2048];
    if (_zarnCFImpl_print(nullptr, factoryText, sizeof(factoryText), cf) != ZARN_OK)
        std::snprintf(factoryText, sizeof(factoryText), "%s", "[Connection factory too large to print]");
    const char* typeName = factoryTypePrefix(view.type);
    // Placeholders keep the trace line well formed when the connection has no user name or active
    // URL.
    const char* user = view.userName ? view.userName->c_str() : "{not set}";
    const char* activeUrl = view.activeUrl ? view.activeUrl->c_str() : "NULL";
    // TLS links add the parameter text, and the "SSL" suffix only when the caller asked for an SSL
    // connection explicitly.
    if (view.tlsLink) {
        char* paramsText = nullptr;
        // paramsText stays null when there are no parameters or conversion fails; free accepts
        // null.
        if (params != nullptr) _zarnSSLParams_toString(params, &paramsText);
        _qenClientTrace(view.traceTarget, "%s Create%sConnection%s SSLParams=[%s] conn=%lld user=%s UTC offset=%lld URL=%s",
                        factoryText, typeName, explicitCreateSSLCall != ZARN_FALSE ? "SSL" : "",
                        paramsText != nullptr ? paramsText : "{not set}", static_cast<long long>(view.connid), user,
                        static_cast<long long>(view.utcOffset), activeUrl);
        std::free(paramsText);
    } else {
        _qenClientTrace(view.traceTarget, "%s Create%sConnection conn=%lld %s%s UTC offset=%lld URL=%s", factoryText,
                        typeName, static_cast<long long>(view.connid), "user=", user,
                        static_cast<long long>(view.utcOffset), activeUrl);
    }
    // A second line is traced only when the factory has a proxy host configured.
    if (const char* proxyHost = _zarnProxyInfo_getHost(cf->proxy); proxyHost != nullptr) {
        const char* proxyUser = _zarnProxyInfo_getUser(cf->proxy);
        _qenClientTrace(view.traceTarget, "%s Connection conn=%lld is using TLS proxy host=%s port=%d username=%s",
                        factoryText, static_cast<long long>(view.connid), proxyHost,
                        static_cast<int>(_zarnProxyInfo_getPort(cf->proxy)),
                        proxyUser != nullptr ? proxyUser : "NULL");
    }
    (void)conn;
}

}  // namespace

// ---- Property hash ----------------------------------------------------------------------------

PropertyRec::~PropertyRec() {
    // String values are wiped before their memory is released, matching the wipe done on
    // overwrite.
    if (auto* text = std::get_if<std::optional<std::string>>(&data); text != nullptr && *text) wipe(**text);
}

// The out pointer is cleared first, so it is null after any failure.
zarn_status _zarnPropertyHash_create(PropertyHash** hash) {
    if (hash == nullptr) return ZARN_INVALID_ARG;
    *hash = nullptr;
    auto* created = new (std::nothrow) PropertyHash();
    if (created == nullptr) return ZARN_NO_MEMORY;
    created->hash = _zarnStrHash_Create(2);
    // A failed inner hash takes the half-built record with it.
    if (created->hash == nullptr) {
        delete created;
        return ZARN_NO_MEMORY;
    }
    *hash = created;
    return ZARN_OK;
}

// Null is accepted and does nothing. Every record is deleted through iteration before the hash
// itself is destroyed, since the hash holds only raw pointers to them.
void _zarnPropertyHash_destroy(PropertyHash* hash) {
    if (hash == nullptr) return;
    StrHashIterator iter;
    _zarnStrHash_IteratorInit(hash->hash, &iter);
    const char* key = nullptr;
    void* item = nullptr;
    while (_zarnStrHash_Next(&iter, &key, &item) == ZARN_TRUE) delete static_cast<PropertyRec*>(item);
    _zarnStrHash_Destroy(hash->hash);
    delete hash;
}

// A null source is not an error: it succeeds with *out null, giving the caller no property hash.
zarn_status _zarnPropertyHash_clone(PropertyHash** out, const PropertyHash* src) {
    if (out == nullptr) return ZARN_INVALID_ARG;
    *out = nullptr;
    if (src == nullptr) return ZARN_OK;
    PropertyHash* created = nullptr;
    if (const zarn_status s = _zarnPropertyHash_create(&created); s != ZARN_OK) return s;
    // The guard frees the partial copy on every early return, so a failed clone leaves nothing
    // allocated and *out null.
    PropertyHashPtr copy(created);
    StrHashIterator iter;
    _zarnStrHash_IteratorInit(src->hash, &iter);
    const char* key = nullptr;
    void* item = nullptr;
    while (_zarnStrHash_Next(&iter, &key, &item) == ZARN_TRUE) {
        const auto* rec = static_cast<const PropertyRec*>(item);
        zarn_status s = ZARN_OK;
        try {
            // The variant is copied so the move below never disturbs the source; a stored pointer
            // is copied as an address, so both hashes point at the same object.
            auto data = rec->data;
            // std::visit calls setValue with the alternative's own type, keeping each entry's type
            // in the copy.
            s = std::visit([&](auto&& value) { return setValue(copy.get(), rec->name.c_str(), std::move(value)); },
                           data);
        } catch (const std::bad_alloc&) {
            s = ZARN_NO_MEMORY;
        }
        if (s != ZARN_OK) return s;
    }
    *out = copy.release();
    return ZARN_OK;
}

// A null hash counts as zero entries.
zarn_uint _zarnPropertyHash_count(const PropertyHash* hash) {
    return hash != nullptr ? _zarnStrHash_Count(hash->hash) : 0;
}

// Reports presence regardless of the stored type.
zarn_status _zarnProperty_Exists(const PropertyHash* hash, const char* name, zarn_bool* exists) {
    if (hash == nullptr || name == nullptr || exists == nullptr) return ZARN_INVALID_ARG;
    *exists = findRec(hash, name) != nullptr ? ZARN_TRUE : ZARN_FALSE;
    return ZARN_OK;
}

zarn_status _zarnProperty_setBool(PropertyHash* hash, const char* name, zarn_bool value) {
    // Any non-zero input is stored as ZARN_TRUE, so readers see only ZARN_TRUE or ZARN_FALSE.
    return setValue(hash, name, value != ZARN_FALSE ? ZARN_TRUE : ZARN_FALSE);
}

zarn_status _zarnProperty_setLong(PropertyHash* hash, const char* name, zarn_long value) {
    return setValue(hash, name, value);
}

zarn_status _zarnProperty_setDouble(PropertyHash* hash, const char* name, zarn_double value) {
    return setValue(hash, name, value);
}

// Argument checks come before the copy so bad input is never reported as an allocation failure.
zarn_status _zarnProperty_setString(PropertyHash* hash, const char* name, const char* value) {
    if (hash == nullptr || name == nullptr) return ZARN_INVALID_ARG;
    try {
        std::optional<std::string> copy;
        // A null value is stored as an empty optional: it reads back as a null pointer and prints
        // as "NULL". The copy is made before setValue, so a failed allocation leaves the old value
        // in place.
        if (value != nullptr) copy.emplace(value);
        return setValue(hash, name, std::move(copy));
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

zarn_status _zarnProperty_setPtr(PropertyHash* hash, const char* name, void* value) {
    return setValue(hash, name, value);
}

zarn_status _zarnProperty_getBool(const PropertyHash* hash, const char* name, zarn_bool* value) {
    return getValue(hash, name, value);
}

zarn_status _zarnProperty_getLong(const PropertyHash* hash, const char* name, zarn_long* value) {
    return getValue(hash, name, value);
}

zarn_status _zarnProperty_getDouble(const PropertyHash* hash, const char* name, zarn_double* value) {
    return getValue(hash, name, value);
}

// Written out rather than through getValue because the stored optional is turned into a C pointer.
// The pointer points into the hash's record and stays usable only until that entry is overwritten
// or the hash is destroyed.
zarn_status _zarnProperty_getString(const PropertyHash* hash, const char* name, const char** value) {
    if (hash == nullptr || name == nullptr || value == nullptr) return ZARN_INVALID_ARG;
    const PropertyRec* rec = findRec(hash, name);
    if (rec == nullptr) return ZARN_NOT_FOUND;
    const auto* stored = std::get_if<std::optional<std::string>>(&rec->data);
    if (stored == nullptr) return ZARN_INVALID_TYPE;
    *value = orNull(*stored);
    return ZARN_OK;
}

zarn_status _zarnProperty_getPtr(const PropertyHash* hash, const char* name, void** value) {
    return getValue(hash, name, value);
}

// Unlike _zarnCFImpl_print this form does not hide the password. The caller frees the text; any
// allocation failure leaves *text null and yields ZARN_NO_MEMORY.
zarn_status _zarnPropertyHash_toString(const PropertyHash* hash, char** text) {
    if (hash == nullptr || text == nullptr) return ZARN_INVALID_ARG;
    *text = nullptr;
    try {
        *text = copyToMalloc(propertiesText(hash, false));
    } catch (const std::bad_alloc&) {
    }
    return *text != nullptr ? ZARN_OK : ZARN_NO_MEMORY;
}

// ---- Settings -----------------------------------------------------------------------------------

void readConnectSettings(const PropertyHash* properties, ConnectSettings* settings) {
    // Order matters: defaults first, then positive property values, then positive library-wide
    // settings, which win over properties, then the floors. A property delay of 100 with no
    // library setting ends up as 250.
    if (settings == nullptr) return;
    *settings = ConnectSettings{};
    if (properties != nullptr) {
        takePositive(properties, kPropConnectAttemptCount, &settings->connect_attempt_count);
        takePositive(properties, kPropConnectAttemptDelay, &settings->connect_attempt_delay);
        takePositive(properties, kPropConnectAttemptTimeout, &settings->connectAttemptTimeout);
        takePositive(properties, kPropReconnectAttemptCount, &settings->reconnect_attempt_count);
        takePositive(properties, kPropReconnectAttemptDelay, &settings->reconnect_attempt_delay);
        takePositive(properties, kPropReconnectAttemptTimeout, &settings->reconnectAttemptTimeout);
    }
    // Library-wide settings are read only while the library is open.
    if (_zarn_isOpen()) {
        const Zarnx& lib = _zarn_getZarnx();
        takeSetting(lib.connectAttempts.load(), &settings->connect_attempt_count);
        takeSetting(lib.connectAttemptDelay.load(), &settings->connect_attempt_delay);
        takeSetting(lib.connectAttemptTimeout.load(), &settings->connectAttemptTimeout);
        takeSetting(lib.reconnectAttempts.load(), &settings->reconnect_attempt_count);
        takeSetting(lib.reconnectAttemptDelay.load(), &settings->reconnect_attempt_delay);
        takeSetting(lib.reconnectAttemptTimeout.load(), &settings->reconnectAttemptTimeout);
    }
    clampDelay(&settings->connect_attempt_delay);
    clampDelay(&settings->reconnect_attempt_delay);
    clampTimeout(&settings->connectAttemptTimeout);
    clampTimeout(&settings->reconnectAttemptTimeout);
}

// Acts only when the caller gave no user name. A factory user brings the factory password, or null
// if none is stored, replacing any password the caller passed; a factory password alone replaces
// the caller's password and leaves the user null. The pointers returned refer into the property
// hash.
void resolveFactoryCredentials(const PropertyHash* properties, const char** userName, const char** password) {
    if (properties == nullptr || userName == nullptr || password == nullptr || *userName != nullptr) return;
    const char* factoryUser = nullptr;
    const char* factoryPassword = nullptr;
    const bool hasPassword = _zarnProperty_getString(properties, kPropFactoryPassword, &factoryPassword) == ZARN_OK;
    if (_zarnProperty_getString(properties, kPropFactoryUserName, &factoryUser) == ZARN_OK) {
        *userName = factoryUser;
        *password = hasPassword ? factoryPassword : nullptr;
    } else if (hasPassword) {
        *password = factoryPassword;
    }
}

zarn_bool multicastEnabled(const PropertyHash* properties) {
    // Multicast defaults to enabled; a missing or non-boolean property leaves that default because
    // the getter writes nothing on failure.
    zarn_bool enabled = ZARN_TRUE;
    if (properties != nullptr) _zarnProperty_getBool(properties, kPropMulticastEnabled, &enabled);
    return enabled;
}

const char* multicastDaemon(const PropertyHash* properties) {
    // Null when no daemon is configured or the property is not a string.
    const char* daemon = nullptr;
    if (properties != nullptr) _zarnProperty_getString(properties, kPropMulticastDaemon, &daemon);
    return daemon;
}

// ---- Factory implementation record ---------------------------------------------------------------

CFImpl::~CFImpl() {
    // Owned members are released here, so _zarnCFImpl_destroy is just a delete.
    _zarnPropertyHash_destroy(properties);
    _zarnProxyInfo_Destroy(proxy);
    _SSLparams.reset();
}

zarn_status _zarnCFImpl_create(CFImpl** cf, const char* serverUrl, const char* clientId,
                               const PropertyHash* properties) {
    if (cf == nullptr) return ZARN_INVALID_ARG;
    *cf = nullptr;
    try {
        auto record = std::make_unique<CFImpl>();
        // A null URL takes the default server URL.
        std::string_view url = serverUrl != nullptr ? serverUrl : kDefaultServerUrl;
        const std::string_view admin = kAdminUrlPrefix;
        // A leading admin prefix marks the factory as an admin factory and is removed from the
        // stored URL; a URL made only of the prefix falls back to the default URL.
        if (url.substr(0, admin.size()) == admin) {
            record->isAdmin = true;
            url.remove_prefix(admin.size());
            if (url.empty()) url = kDefaultServerUrl;
        }
        record->url.emplace(url);
        if (clientId != nullptr) record->clientID.emplace(clientId);
        // The properties are cloned, never shared; a null set leaves the record without a property
        // hash. On failure the unique_ptr frees the partial record.
        if (const zarn_status s = _zarnPropertyHash_clone(&record->properties, properties); s != ZARN_OK) return s;
        *cf = record.release();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

// Accepts null, since deleting a null pointer does nothing.
void _zarnCFImpl_destroy(CFImpl* cf) {
    delete cf;
}

zarn_status _zarnCFImpl_getMetric(CFImpl* cf, zarn_int* metric) {
    if (cf == nullptr || metric == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&cf->lock);
    // A missing URL or one with no bar means a single server, so there is nothing to balance and
    // the metric is kMetricNone.
    if (!cf->url || cf->url->find('|') == std::string::npos) {
        *metric = kMetricNone;
        return ZARN_OK;
    }
    *metric = kMetricConnections;
    zarn_long value = 0;
    if (_zarnProperty_getLong(cf->properties, kPropFactoryMetric, &value) == ZARN_OK)
        *metric = value < INT_MIN || value > INT_MAX ? -1 : static_cast<zarn_int>(value);
    return ZARN_OK;
}

zarn_status _zarnCFImpl_getProtocol(CFImpl* cf, zarn_int* protocol) {
    if (cf == nullptr || protocol == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&cf->lock);
    // The protocol is read from the configured URL text, which may be a whole bar-separated list.
    return protocolOfText(orNull(cf->url), protocol);
}

zarn_status _zarnCFImpl_getUrl(CFImpl* cf, const char** url) {
    if (cf == nullptr || url == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&cf->lock);
    *url = orNull(cf->url);
    return ZARN_OK;
}

zarn_status _zarnCFImpl_getCurrentUrl(CFImpl* cf, const char** url) {
    if (cf == nullptr || url == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&cf->lock);
    *url = cf->currentUrl ? cf->currentUrl->c_str() : orNull(cf->url);
    return ZARN_OK;
}

zarn_status _zarnCFImpl_getClientID(CFImpl* cf, const char** clientID) {
    if (cf == nullptr || clientID == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&cf->lock);
    *clientID = orNull(cf->clientID);
    return ZARN_OK;
}

zarn_status _zarnCFImpl_getProperties(CFImpl* cf, PropertyHash** properties) {
    if (cf == nullptr || properties == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&cf->lock);
    *properties = cf->properties;
    return ZARN_OK;
}

zarn_status _zarnCFImpl_getProxy(CFImpl* cf, ProxyInfo** proxy) {
    if (cf == nullptr || proxy == nullptr) return ZARN_INVALID_ARG;
    MutexGuard guard(&cf->lock);
    *proxy = cf->proxy;
    return ZARN_OK;
}

zarn_bool _zarnCFImpl_isAdmin(CFImpl* cf) {
    if (cf == nullptr) return ZARN_FALSE;
    MutexGuard guard(&cf->lock);
    return cf->isAdmin ? ZARN_TRUE : ZARN_FALSE;
}

zarn_status _zarnCFImpl_print(FILE* outfile, char* outbuf, zarn_int maxlen, CFImpl* cf) {
    // Output goes either to a file or to a buffer, and a buffer needs room for at least the
    // terminator.
    if (cf == nullptr || (outfile == nullptr && (outbuf == nullptr || maxlen < 1))) return ZARN_INVALID_ARG;
    // The buffer is emptied first, so a failure partway leaves a terminated string.
    if (outfile == nullptr) outbuf[0] = '\0';
    try {
        MutexGuard guard(&cf->lock);
        // The password is hidden here, unlike in _zarnPropertyHash_toString.
        const std::string props = cf->properties != nullptr ? propertiesText(cf->properties, true) : "NULL";
        std::string head = factoryTypePrefix(cf->type);
        head += "ConnectionFactory[URL=";
        head += cf->url ? *cf->url : "NULL";
        head += ';';
        const std::string client = "clientID=" + (cf->clientID ? *cf->clientID : std::string("NULL")) + ";";
        const std::string tail = "Properties=" + props + "]";
        std::string tls;
        // TLS parameter text is added only when the factory has its own parameters; a conversion
        // failure ends the print with that status.
        if (cf->_SSLparams) {
            char* text = nullptr;
            if (const zarn_status s = _zarnSSLParams_toString(cf->_SSLparams.get(), &text); s != ZARN_OK)
                return s;
            tls = text;
            std::free(text);
        }
        // Printed in this order, e.g. "QueueConnectionFactory[URL=u;clientID=NULL;Properties=a=1]"
        // followed by any TLS text; the buffer position and remaining length are passed by address
        // so each piece is appended after the last.
        const std::string* pieces[] = {&head, &client, &tail, &tls};
        for (const std::string* piece : pieces) {
            if (piece->empty()) continue;
            const zarn_status s = _qenTrace_MsgPrint(outfile, &outbuf, &maxlen, static_cast<zarn_int>(piece->size()),
                                                     "%s", piece->c_str());
            if (s != ZARN_OK) return s;
        }
        // A newline always ends the printed form.
        return _qenTrace_MsgPrint(outfile, &outbuf, &maxlen, 1, "%s", "\n");
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

// ---- Load balancing ------------------------------------------------------------------------------

bool loadBalanceReplaces(zarn_int metric, const ConnectionFactoryView& candidate, const ConnectionFactoryView* pick,
                         bool oddDraw) {
    // Servers of major version 3 and below report no load figures: a coin decides.
    if (candidate.serverMajor <= 3) return pick == nullptr || oddDraw;
    // The first newer-server candidate is always taken when nothing has been picked yet.
    if (pick == nullptr) return true;
    switch (metric) {
        case kMetricConnections:
            // A candidate wins only with a positive figure strictly below the current pick's: 7
            // against 10 replaces it, while 10 against 10 keeps the earlier server.
            return candidate.metricConnections > 0 && candidate.metricConnections < pick->metricConnections;
        case kMetricByteRate:
            return candidate.metricByteRate > 0 && candidate.metricByteRate < pick->metricByteRate;
        default:
            return false;
    }
}

void _zarnCFImpl_setConnectionOpsForTest(const ConnectionOps* ops) {
    // A null table restores the default operations.
    gOps.store(ops != nullptr ? ops : &kDefaultOps);
}

zarn_status _zarnCFImpl_createConnection(CFImpl* cf, zarnConnection* conn, const char* userName,
                                         const char* password, SSLParams* sslParams, const char* pk_password,
                                         zarn_bool xa, zarn_bool explicitCreateSSLCall) {
    static constexpr const char* kName = "_zarnCFImpl_createConnection";
    if (cf == nullptr || conn == nullptr) return ZARN_INVALID_ARG;
    *conn = 0;
    // Loaded once before locking so the whole creation uses a single table even if the test hook
    // swaps it meanwhile.
    const ConnectionOps& ops = *gOps.load();
    MutexGuard guard(&cf->lock);
    try {
        // The list is split on first use and cached on the record for later creations.
        if (!cf->urlStrings) cf->urlStrings = splitAtBars(cf->url);
    } catch (const std::bad_alloc&) {
        _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
        return ZARN_NO_MEMORY;
    }
    const std::vector<std::string>& entries = *cf->urlStrings;
    // XA forces the XA type; otherwise the factory's type is used when it lies in the
    // Queue..XATopic range, else the generic type.
    const zarn_int type = xa != ZARN_FALSE ? kFactoryTypeXA
                          : (cf->type >= kFactoryTypeQueue && cf->type <= kFactoryTypeXATopic) ? cf->type
                                                                                                : kFactoryTypeGeneric;
    // Parameters passed by the caller win over the factory's own.
    SSLParams* params = sslParams != nullptr ? sslParams : cf->_SSLparams.get();

    zarnConnection pick = 0;
    ConnectionFactoryView pickView;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        zarnConnection candidate = 0;
        zarn_status s = ZARN_OK;
        // The parameters stay locked while the connection reads them.
        if (params != nullptr) _zarnObjectId_Lock(params);
        // With the factory's own parameters the key password comes from them; with the caller's
        // parameters, or none, the caller's pk_password is used.
        const char* keyPassword = sslParams == nullptr && params != nullptr ? _zarnSSLParams_GetPassword(params)
                                                                            : pk_password;
        s = ops.create(&candidate, entries[i].c_str(), orNull(cf->clientID), userName, password, cf, cf->properties,
                       type, params, keyPassword);
        if (params != nullptr) _zarnObjectId_Unlock(params);
        if (s != ZARN_OK) {
            // A failed entry is skipped unless it is the only one, or the last one with nothing
            // picked. For "a|b|c", if only b connects, b is returned with ZARN_OK; if all fail,
            // c's status is returned.
            if (entries.size() == 1 || (i + 1 == entries.size() && pick == 0)) {
                _zarnLocalErrorStack_Add(kName);
                return s;
            }
            continue;
        }
        ConnectionFactoryView view;
        try {
            // A failed view query falls back to a default view, so the candidate can still take
            // part in the choice.
            if (ops.view(candidate, &view) != ZARN_OK) view = ConnectionFactoryView{};
            // Recorded for _zarnCFImpl_getCurrentUrl only when the connection reports more than
            // one URL.
            if (view.urlCount > 1) cf->currentUrl = entries[i];
        } catch (const std::bad_alloc&) {
            // Both open connections are closed so none leaks when the view cannot be copied.
            ops.close(candidate);
            if (pick != 0) ops.close(pick);
            _zarnLocalErrorString_Write(kName, "%s", zarnStatus_GetText(ZARN_NO_MEMORY));
            return ZARN_NO_MEMORY;
        }
        zarn_int metric = kMetricNone;
        _zarnCFImpl_getMetric(cf, &metric);
        // Randomness is drawn only when there is a pick to compare with and the candidate reports
        // no load figures; the low bit decides.
        const bool oddDraw = pick != 0 && view.serverMajor <= 3 && (ops.random() & 1) != 0;
        // At most one connection stays open: the loser of each comparison is closed. The first
        // successful candidate is always taken, since either rule accepts it when there is no
        // pick.
        if (loadBalanceReplaces(metric, view, pick != 0 ? &pickView : nullptr, oddDraw)) {
            if (pick != 0) ops.close(pick);
            pick = candidate;
            pickView = std::move(view);
        } else {
            ops.close(candidate);
        }
    }
    *conn = pick;
    // Tracing happens only for the chosen connection and only when it has a trace target.
    if (pick != 0 && pickView.traceTarget != 0) traceNewConnection(cf, pick, pickView, params, explicitCreateSSLCall);
    return ZARN_OK;
}

}  // namespace qen
