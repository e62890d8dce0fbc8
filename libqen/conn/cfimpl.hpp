// The connection factory's implementation record (URL text, client ID, properties, TLS and proxy
// settings, the load-balancing list), the typed property hash handed to connections and links,
// the connect and reconnect settings read from properties and library settings, and the choice
// among load-balanced servers.
// Any thread enters. Locks: the record's `lock` guards every field and is held across each
// connection creation (two threads creating from one factory are serialised); the TLS parameters
// used (the caller's or the factory's) are locked inside it while a connection is made. Property
// hashes take no lock: a hash belongs to one owner at a time.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sd_mutex.hpp"
#include "zarn/dest.h"
#include "zarn/status.h"
#include "zarn/types.h"
#include "zarnid.hpp"

namespace qen {

struct StrHash;
struct SSLParams;
struct ProxyInfo;

// ---- Property hash --------------------------------------------------------------------------

// Property value types; the numbers are the index of the value in PropertyRec::data.
inline constexpr zarn_ubyte ZARN_PROP_TYPE_BOOL = 0;
inline constexpr zarn_ubyte ZARN_PROP_TYPE_LONG = 1;
inline constexpr zarn_ubyte ZARN_PROP_TYPE_DOUBLE = 2;
inline constexpr zarn_ubyte ZARN_PROP_TYPE_STRING = 3;
inline constexpr zarn_ubyte ZARN_PROP_TYPE_VOID = 4;

// One named value. A string value is an owned copy (absent for a null string); its characters are
// overwritten before it is freed, since passwords travel as properties.
struct PropertyRec {
    std::string name;
    std::variant<zarn_bool, zarn_long, zarn_double, std::optional<std::string>, void*> data;

    zarn_ubyte type() const { return static_cast<zarn_ubyte>(data.index()); }
    ~PropertyRec();
};

// Name -> record, in a text-keyed hash of initial size 2 that owns its records.
struct PropertyHash {
    StrHash* hash = nullptr;
};

zarn_status _zarnPropertyHash_create(PropertyHash** hash);
// Frees every record and the hash; null is ignored.
void _zarnPropertyHash_destroy(PropertyHash* hash);
// Deep copy (texts copied, pointers shared); a null source gives a null clone and ZARN_OK.
zarn_status _zarnPropertyHash_clone(PropertyHash** out, const PropertyHash* src);
// Number of entries (0 for null).
zarn_uint _zarnPropertyHash_count(const PropertyHash* hash);

// ZARN_INVALID_ARG for null hash, name or out pointer.
zarn_status _zarnProperty_Exists(const PropertyHash* hash, const char* name, zarn_bool* exists);

// Create or overwrite (also changing the type). A string value is copied, the old one wiped and
// freed. ZARN_INVALID_ARG for a null hash or name; ZARN_NO_MEMORY leaves the old value.
zarn_status _zarnProperty_setBool(PropertyHash* hash, const char* name, zarn_bool value);
zarn_status _zarnProperty_setLong(PropertyHash* hash, const char* name, zarn_long value);
zarn_status _zarnProperty_setDouble(PropertyHash* hash, const char* name, zarn_double value);
zarn_status _zarnProperty_setString(PropertyHash* hash, const char* name, const char* value);
zarn_status _zarnProperty_setPtr(PropertyHash* hash, const char* name, void* value);

// ZARN_NOT_FOUND when the name is absent, ZARN_INVALID_TYPE when the stored type differs,
// ZARN_INVALID_ARG for null arguments; *value is untouched on failure. getString returns the
// stored text (null for a null string), not a copy.
zarn_status _zarnProperty_getBool(const PropertyHash* hash, const char* name, zarn_bool* value);
zarn_status _zarnProperty_getLong(const PropertyHash* hash, const char* name, zarn_long* value);
zarn_status _zarnProperty_getDouble(const PropertyHash* hash, const char* name, zarn_double* value);
zarn_status _zarnProperty_getString(const PropertyHash* hash, const char* name, const char** value);
zarn_status _zarnProperty_getPtr(const PropertyHash* hash, const char* name, void** value);

// "name=value" pairs joined by "," in hash order: "TRUE"/"FALSE", "%lld", "%f", the text or
// "NULL", "(pointer)". An owned text (free with std::free); an empty hash gives "".
// ZARN_INVALID_ARG for null arguments, ZARN_NO_MEMORY.
zarn_status _zarnPropertyHash_toString(const PropertyHash* hash, char** text);

struct PropertyHashDeleter {
    void operator()(PropertyHash* hash) const { _zarnPropertyHash_destroy(hash); }
};
using PropertyHashPtr = std::unique_ptr<PropertyHash, PropertyHashDeleter>;

// ---- Settings keys --------------------------------------------------------------------------

inline constexpr const char* kPropConnectAttemptCount = "com.velko.zarnq.connect.attemptcount";
inline constexpr const char* kPropConnectAttemptDelay = "com.velko.zarnq.connect.attemptdelay";
// The connect key has a dot before "timeout", the reconnect key has none.
inline constexpr const char* kPropConnectAttemptTimeout = "com.velko.zarnq.connect.attempt.timeout";
inline constexpr const char* kPropReconnectAttemptCount = "com.velko.zarnq.reconnect.attemptcount";
inline constexpr const char* kPropReconnectAttemptDelay = "com.velko.zarnq.reconnect.attemptdelay";
inline constexpr const char* kPropReconnectAttemptTimeout = "com.velko.zarnq.reconnect.attempttimeout";
inline constexpr const char* kPropFactoryUserName = "com.velko.zarnq.factory.username";
inline constexpr const char* kPropFactoryPassword = "com.velko.zarnq.factory.password";
inline constexpr const char* kPropFactoryMetric = "com.velko.zarnq.factory.metric";
inline constexpr const char* kPropMulticastEnabled = "com.velko.zarnq.multicast.enabled";
inline constexpr const char* kPropMulticastDaemon = "com.velko.zarnq.multicast.daemon";

// Connect and reconnect settings of a connection (delays and time-outs in milliseconds).
struct ConnectSettings {
    zarn_int connect_attempt_count = 2;
    zarn_int connect_attempt_delay = 500;
    zarn_int connectAttemptTimeout = 0;
    zarn_int reconnect_attempt_count = 4;
    zarn_int reconnect_attempt_delay = 500;
    zarn_int reconnectAttemptTimeout = 0;
};

// The settings a connection uses: the defaults; each property that is a long above 0 (values
// beyond 32 bits become the largest 32-bit value); each library-wide setting above 0 (when the
// library is open); then delays from 1 to 249 become 250 and time-outs from 1 to 99 become 100.
// `properties` may be null.
void readConnectSettings(const PropertyHash* properties, ConnectSettings* settings);

// The user name and password a connection logs in with. When *userName is null: a factory
// user name in the properties replaces both (*password null when the properties hold no
// password); otherwise a factory password alone replaces *password. The results point into
// the properties or are the inputs unchanged. `properties` may be null.
void resolveFactoryCredentials(const PropertyHash* properties, const char** userName, const char** password);

// Whether the multicast path is on for a connection: "com.velko.zarnq.multicast.enabled" when
// it is a bool, else true. The daemon text (null when none) points into the properties.
zarn_bool multicastEnabled(const PropertyHash* properties);
const char* multicastDaemon(const PropertyHash* properties);

// ---- Factory implementation record ----------------------------------------------------------

// Factory types; a connection takes them as its type.
inline constexpr zarn_int kFactoryTypeGeneric = 0;
inline constexpr zarn_int kFactoryTypeQueue = 1;
inline constexpr zarn_int kFactoryTypeTopic = 2;
inline constexpr zarn_int kFactoryTypeXA = 3;
inline constexpr zarn_int kFactoryTypeXAQueue = 4;
inline constexpr zarn_int kFactoryTypeXATopic = 5;

// Load-balance metrics.
inline constexpr zarn_int kMetricNone = 0;
inline constexpr zarn_int kMetricConnections = 1;
inline constexpr zarn_int kMetricByteRate = 2;

inline constexpr const char* kAdminUrlPrefix = "<$admin>:";

// Every field is guarded by `lock`.
struct CFImpl {
    std::optional<std::string> url;
    PropertyHash* properties = nullptr;
    std::optional<std::string> clientID;
    bool isAdmin = false;
    zarn_int type = kFactoryTypeGeneric;
    std::optional<std::string> currentUrl;
    Mutex lock{LockRank::kFactoryRecord};
    // The URL text split at each "|", built by the first connection attempt.
    std::optional<std::vector<std::string>> urlStrings;
    ProxyInfo* proxy = nullptr;
    ObjectRef<SSLParams> _SSLparams;  // the factory's TLS parameters, when set

    CFImpl() = default;
    CFImpl(const CFImpl&) = delete;
    CFImpl& operator=(const CFImpl&) = delete;
    ~CFImpl();
};

// Allocates the record: the URL (null: kDefaultServerUrl; a leading "<$admin>:" is
// removed and sets isAdmin, an empty rest becomes the default), a copy of the client ID and a
// clone of the properties. ZARN_INVALID_ARG for a null out pointer, ZARN_NO_MEMORY.
zarn_status _zarnCFImpl_create(CFImpl** cf, const char* serverUrl, const char* clientId,
                               const PropertyHash* properties);
// Frees everything the record owns (and drops its use of the TLS parameters). Null is ignored.
void _zarnCFImpl_destroy(CFImpl* cf);

// Creates a connection, choosing among the "|"-separated URL lists of the factory: every list is
// tried, and with several the one that reports the lowest load (see loadBalanceReplaces) is
// kept and the others closed. sslParams null: the factory's own, with their private-key
// password. Locks: the factory lock for the whole call, then the parameters' object lock around
// each attempt.
zarn_status _zarnCFImpl_createConnection(CFImpl* cf, zarnConnection* conn, const char* userName,
                                         const char* password, SSLParams* sslParams, const char* pk_password,
                                         zarn_bool xa, zarn_bool explicitCreateSSLCall);

// 0 when the URL text has no "|"; otherwise 1, or the long "com.velko.zarnq.factory.metric".
zarn_status _zarnCFImpl_getMetric(CFImpl* cf, zarn_int* metric);
// The protocol of the URL text's scheme (no URL: 1).
zarn_status _zarnCFImpl_getProtocol(CFImpl* cf, zarn_int* protocol);
// Stored fields (not copies), read under the lock. The current URL falls back to `url`.
zarn_status _zarnCFImpl_getUrl(CFImpl* cf, const char** url);
zarn_status _zarnCFImpl_getCurrentUrl(CFImpl* cf, const char** url);
zarn_status _zarnCFImpl_getClientID(CFImpl* cf, const char** clientID);
zarn_status _zarnCFImpl_getProperties(CFImpl* cf, PropertyHash** properties);
// The proxy settings (null when none), for the connection to duplicate.
zarn_status _zarnCFImpl_getProxy(CFImpl* cf, ProxyInfo** proxy);
// Whether the URL text began with "<$admin>:".
zarn_bool _zarnCFImpl_isAdmin(CFImpl* cf);

// The print form: "%sConnectionFactory[URL=%s;clientID=%s;Properties=%s]", the TLS parameters'
// text when set, and "\n"; the factory password property shows as "********". To outfile when
// not null, else into outbuf (maxlen bytes, always terminated). ZARN_INSUFFICIENT_BUFFER when the
// text does not fit the buffer. Locks: the factory lock.
zarn_status _zarnCFImpl_print(FILE* outfile, char* outbuf, zarn_int maxlen, CFImpl* cf);

// ---- Load balancing -------------------------------------------------------------------------

// What the factory reads of a connection it made.
struct ConnectionFactoryView {
    zarn_int urlCount = 1;
    zarn_short serverMajor = 0;
    zarn_long metricConnections = 0;
    zarn_long metricByteRate = 0;
    zarn_short traceTarget = 0;
    zarn_long connid = 0;
    zarn_int type = 0;
    zarn_long utcOffset = 0;
    bool tlsLink = false;
    std::optional<std::string> userName;
    std::optional<std::string> activeUrl;
};

// Whether a new connection (candidate) replaces the one kept so far (pick; null when none).
// A server of major version 3 or lower reports no load: it replaces a pick when oddDraw.
// Otherwise metric 1 compares connection counts, metric 2 byte rates: the candidate wins with a
// figure above 0 and below the pick's. Ties keep the pick.
bool loadBalanceReplaces(zarn_int metric, const ConnectionFactoryView& candidate, const ConnectionFactoryView* pick,
                         bool oddDraw);

// How the factory makes, reads and closes connections. The default calls the connection code;
// tests replace it. `random` gives the draws of the load-balance rule.
struct ConnectionOps {
    zarn_status (*create)(zarnConnection* conn, const char* urls, const char* clientID, const char* userName,
                          const char* password, CFImpl* factory, PropertyHash* properties, zarn_int type,
                          SSLParams* sslParams, const char* pk_password);
    zarn_status (*view)(zarnConnection conn, ConnectionFactoryView* view);
    zarn_status (*close)(zarnConnection conn);
    int (*random)();
};
// Null restores the default. The table must outlive its use. Test seam.
void _zarnCFImpl_setConnectionOpsForTest(const ConnectionOps* ops);

// ---- Implemented by the connection (conn.cpp) -----------------------------------------------

// Creates and logs in a connection for one URL list text (see the connection code).
zarn_status _zarnConnection_CreateWithFactory(zarnConnection* conn, const char* urls, const char* clientID,
                                              const char* userName, const char* password, CFImpl* factory,
                                              PropertyHash* properties, zarn_int type, SSLParams* sslParams,
                                              const char* pk_password);
// Fills `view` from a live connection. ZARN_INVALID_ARG for an unknown handle or null view.
zarn_status _zarnConnection_getFactoryView(zarnConnection conn, ConnectionFactoryView* view);

}  // namespace qen
