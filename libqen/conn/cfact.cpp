// Public connection factory operations (handles of kind 18 around the implementation record),
// the internal factory operations the connection code uses, and connection metadata.
// Any thread enters. Locks: setters and getters hold the factory handle's lock, then the
// record's lock; connection creation resolves the factory without its handle lock (the record's
// lock serialises creations) so that no handle lock is held while links and connections take
// theirs. The metadata's lock guards only its provider text.
#include "cfact.hpp"

#include <climits>
#include <cstdio>
#include <memory>
#include <new>

#include "cfimpl.hpp"
#include "jmsssl.hpp"
#include "proxy.hpp"
#include "qenerr.hpp"
#include "qenurl.hpp"
#include "strhash.hpp"
#include "zarn.hpp"

namespace qen {

namespace {

// Error texts shared by the checks in this namespace and by the wrappers later in the file.
constexpr const char* kInvalidFactory = "Invalid factory.";
constexpr const char* kInvalidCFImpl = "Invalid cfImpl.";
constexpr const char* kInvalidParams = "Invalid params.";

// The release action registered in _zarnConnectionFactory_Create. It deletes the record when its
// last use goes; the destructor runs and destroys cfImpl.
void freeFactory(void* obj) {
    delete static_cast<ConnectionFactory*>(obj);
}

// Writes `text`, or the status's own text when `text` is null, as the error for `name`, then
// returns the status so a caller can return it directly.
zarn_status failWith(const char* name, zarn_status status, const char* text) {
    _zarnLocalErrorString_Write(name, "%s", text != nullptr ? text : zarnStatus_GetText(status));
    return status;
}

}  // namespace

// The factory owns cfImpl. This also runs when creation fails after allocation, because the
// unique_ptr in _zarnConnectionFactory_Create deletes the half-built record.
ConnectionFactory::~ConnectionFactory() {
    _zarnCFImpl_destroy(cfImpl);
}

zarn_status _zarnConnectionFactory_Create(ConnectionFactory** factory, const char* url, const char* clientId,
                                          const PropertyHash* properties) {
    static constexpr const char* kName = "_zarnConnectionFactory_Create";
    // The out-pointer is cleared first, so every failure after this point leaves null.
    if (factory == nullptr) return failWith(kName, ZARN_INVALID_ARG, nullptr);
    *factory = nullptr;
    // Refuses before allocating anything when the library is not open.
    if (!_zarn_isOpen()) return failWith(kName, ZARN_NOT_INITIALIZED, nullptr);
    std::unique_ptr<ConnectionFactory> created(new (std::nothrow) ConnectionFactory());
    if (!created) return failWith(kName, ZARN_NO_MEMORY, nullptr);
    // The steps chain on `s`: each runs only if all earlier ones succeeded. On any failure the
    // unique_ptr deletes the record along with whatever cfImpl was built.
    zarn_status s = _zarnCFImpl_create(&created->cfImpl, url, clientId, properties);
    if (s == ZARN_OK) s = _zarnObjectId_Init(&created->header, kConnectionFactoryKind, nullptr, freeFactory);
    zarn_uint id = 0;
    if (s == ZARN_OK) s = _zarnObjectId_Set(created.get(), &id);
    if (s != ZARN_OK) return failWith(kName, s, nullptr);
    *factory = created.release();
    return ZARN_OK;
}

zarn_status _zarnConnectionFactory_SetType(ConnectionFactory* factory, zarn_int type) {
    static constexpr const char* kName = "_zarnConnectionFactory_SetType";
    if (factory == nullptr) return failWith(kName, ZARN_INVALID_ARG, kInvalidFactory);
    if (factory->cfImpl == nullptr) return failWith(kName, ZARN_INVALID_ARG, kInvalidCFImpl);
    // The type must lie in the range from generic to XA topic. A value outside it is refused
    // before the lock is taken.
    if (type < kFactoryTypeGeneric || type > kFactoryTypeXATopic) return failWith(kName, ZARN_INVALID_ARG, "Invalid type");
    CFImpl* cf = factory->cfImpl;
    // Only the record lock is taken here. The public form holds the handle lock around this call.
    MutexGuard guard(&cf->lock);
    // The type can change once, and only away from generic. For example, generic to queue
    // succeeds, but a later queue to queue fails even though the value is the same.
    if (cf->type != kFactoryTypeGeneric) return failWith(kName, ZARN_EXCEPTION, "connection factory type already set.");
    cf->type = type;
    return ZARN_OK;
}

zarn_status _zarnConnectionFactory_CreateConnection(ConnectionFactory* factory, zarnConnection* conn,
                                                    const char* userName, const char* password,
                                                    SSLParams* sslParams, const char* pk_password,
                                                    zarn_bool explicitCreateSSLCall) {
    // These internal forms take a record pointer directly: no handle lookup and no handle lock.
    // The caller's sslParams pointer is passed on as it is.
    if (factory == nullptr) return failWith("_zarnConnectionFactory_CreateConnection", ZARN_INVALID_ARG, kInvalidFactory);
    if (factory->cfImpl == nullptr) return failWith("_zarnConnectionFactory_CreateConnection", ZARN_INVALID_ARG, kInvalidCFImpl);
    // ZARN_FALSE asks for a non-XA connection. The XA form below differs only in passing
    // ZARN_TRUE.
    return _zarnCFImpl_createConnection(factory->cfImpl, conn, userName, password, sslParams, pk_password, ZARN_FALSE,
                                        explicitCreateSSLCall);
}

zarn_status _zarnConnectionFactory_CreateXAConnection(ConnectionFactory* factory, zarnConnection* conn,
                                                      const char* userName, const char* password,
                                                      SSLParams* sslParams, const char* pk_password,
                                                      zarn_bool explicitCreateSSLCall) {
    if (factory == nullptr) return failWith("_zarnConnectionFactory_CreateXAConnection", ZARN_INVALID_ARG, kInvalidFactory);
    if (factory->cfImpl == nullptr)
        return failWith("_zarnConnectionFactory_CreateXAConnection", ZARN_INVALID_ARG, kInvalidCFImpl);
    return _zarnCFImpl_createConnection(factory->cfImpl, conn, userName, password, sslParams, pk_password, ZARN_TRUE,
                                        explicitCreateSSLCall);
}

void _zarnConnectionFactory_free(ConnectionFactory* factory) {
    if (factory == nullptr) return;
    // The handle entry goes first, then the creator's use. A use held elsewhere, such as the
    // lookup's use in zarnConnectionFactory_Destroy, keeps the record alive until that use is
    // dropped.
    _zarnObjectId_RemoveObject(factory);
    // The creator's use, kept raw for the handle since _zarnConnectionFactory_Create.
    ObjectRef<ConnectionFactory>::adopt(factory, false).reset();
}

// ---- Connection metadata --------------------------------------------------------------------------

ConnectionMetaData::~ConnectionMetaData() {
    // The metadata owns its set of property names and destroys it with itself.
    _zarnStrHash_Destroy(zarnProps);
}

zarn_status _zarnConnectionMetaData_create(ConnectionMetaData** metaData, zarnConnection conn,
                                           const char* serverVersion, zarn_int serverMajor, zarn_int serverMinor) {
    if (metaData == nullptr) return ZARN_INVALID_ARG;
    *metaData = nullptr;
    // Built in a unique_ptr so that any failed step deletes the partial record. *metaData stays
    // null until the record is complete.
    std::unique_ptr<ConnectionMetaData> created(new (std::nothrow) ConnectionMetaData());
    if (!created) return ZARN_NO_MEMORY;
    created->conn = conn;
    // Holds the names of the supported JMSX properties, each mapped to itself.
    // _zarnConnectionMetaData_supportsJMSXProperty only asks whether a name is a key.
    created->zarnProps = _zarnStrHash_Create(2);
    if (created->zarnProps == nullptr) return ZARN_NO_MEMORY;
    static const char* const kJMSXNames[] = {"JMSXGroupID", "JMSXGroupSeq"};
    for (const char* name : kJMSXNames) {
        if (_zarnStrHash_Set(created->zarnProps, name, ZARN_FALSE, const_cast<char*>(name)) != ZARN_OK)
            return ZARN_NO_MEMORY;
    }
    // The version goes through the setter, so creation and later updates share one path, including
    // clearing the cached provider text.
    if (const zarn_status s =
            _zarnConnectionMetaData_setServerVersion(created.get(), serverVersion, serverMajor, serverMinor);
        s != ZARN_OK)
        return s;
    *metaData = created.release();
    return ZARN_OK;
}

zarn_status _zarnConnectionMetaData_setServerVersion(ConnectionMetaData* metaData, const char* serverVersion,
                                                     zarn_int serverMajor, zarn_int serverMinor) {
    if (metaData == nullptr) return ZARN_INVALID_ARG;
    try {
        // The string is built before the lock is taken, so an allocation failure cannot happen
        // while the lock is held. A null serverVersion leaves the optional empty, and
        // GetProviderVersion prints it as NULL.
        std::optional<std::string> version;
        if (serverVersion != nullptr) version.emplace(serverVersion);
        MutexGuard guard(&metaData->lock);
        metaData->serverVersion = std::move(version);
        metaData->serverMajor = serverMajor;
        metaData->serverMinor = serverMinor;
        // The cached provider text is built from serverVersion. It is cleared here and rebuilt on
        // the next GetProviderVersion.
        metaData->providerVersion.reset();
        return ZARN_OK;
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
}

void _zarnConnectionMetaData_destroy(ConnectionMetaData* metaData) {
    delete metaData;
}

zarn_bool _zarnConnectionMetaData_supportsJMSXProperty(const ConnectionMetaData* metaData, const char* name) {
    // A null record or name answers false. Otherwise the answer is whether the name is a key in
    // zarnProps.
    if (metaData == nullptr || name == nullptr) return ZARN_FALSE;
    return _zarnStrHash_ContainsKey(metaData->zarnProps, name);
}

}  // namespace qen

namespace {

using qen::CFImpl;
using qen::ConnectionFactory;
using qen::HandleLookup;
using qen::ObjectRef;
using qen::SSLParams;

HandleLookup lookupFactory(zarnConnectionFactory factory, bool lock) {
    // A lookup that fails is reported as ZARN_INVALID_ARG with the invalid-factory text. `lock`
    // decides whether the handle's lock is held for the whole call.
    return HandleLookup{factory, qen::kConnectionFactoryKind, lock, ZARN_INVALID_ARG, qen::kInvalidFactory};
}

// The shared shape of the factory operations: resolve the handle (locked for setters and
// getters), check the record, run fn on it.
template <class Fn>
zarn_status onFactory(const char* name, zarnConnectionFactory factory, bool lock, Fn&& fn) noexcept {
    // A record without cfImpl is refused with the invalid-cfImpl text before `fn` runs. `fn`
    // receives the implementation record, not the handle.
    return qen::publicCall<ConnectionFactory>(name, lookupFactory(factory, lock),
                                              [&](ObjectRef<ConnectionFactory>& ref) -> zarn_status {
                                                  CFImpl* cf = ref->cfImpl;
                                                  if (cf == nullptr)
                                                      return qen::failWith(name, ZARN_INVALID_ARG, qen::kInvalidCFImpl);
                                                  return fn(cf);
                                              });
}

// Stores one property, creating the factory's property set on first use. Locks: record lock.
template <class Setter, class Value>
zarn_status setProperty(CFImpl* cf, Setter setter, const char* key, Value value) {
    // The property set is created under the record lock, so two setters racing on first use cannot
    // both create it.
    qen::MutexGuard guard(&cf->lock);
    if (cf->properties == nullptr) {
        // If creating the set fails, nothing is stored and that status is returned.
        if (const zarn_status s = qen::_zarnPropertyHash_create(&cf->properties); s != ZARN_OK) return s;
    }
    return setter(cf->properties, key, value);
}

zarn_status setLongProperty(const char* name, zarnConnectionFactory factory, const char* key, zarn_int value) {
    return onFactory(name, factory, true, [&](CFImpl* cf) {
        // The zarn_int widens to zarn_long, so every value, negatives included, is stored
        // unchanged. No range is checked here.
        return setProperty(cf, qen::_zarnProperty_setLong, key, static_cast<zarn_long>(value));
    });
}

zarn_status setStringProperty(const char* name, zarnConnectionFactory factory, const char* key, const char* value) {
    return onFactory(name, factory, true,
                     [&](CFImpl* cf) { return setProperty(cf, qen::_zarnProperty_setString, key, value); });
}

// The creation forms: sslParams 0 means the factory's own parameters. The caller's parameters are
// resolved with a use only: the record locks whichever parameters it uses inside its own lock, so
// the order stays record lock -> parameters lock on every road.
zarn_status createConnection(const char* name, zarnConnectionFactory factory, zarnConnection* connection,
                             const char* username, const char* password, zarnSSLParams sslParams,
                             const char* pk_password, bool xa, bool explicitSSL) {
    // The handle is cleared before the lookup, so a failed lookup still leaves 0 in the caller's
    // handle.
    if (connection != nullptr) *connection = 0;
    return onFactory(name, factory, false, [&](CFImpl* cf) -> zarn_status {
        // The out-pointer is checked inside the call, so its error is recorded under this call's
        // name.
        if (connection == nullptr) return qen::failWith(name, ZARN_INVALID_ARG, nullptr);
        // When sslParams is 0, `params` stays empty and params.get() is null. The factory's own
        // parameters are then used.
        ObjectRef<SSLParams> params;
        if (sslParams != 0 &&
            ObjectRef<SSLParams>::acquire(sslParams, qen::kSSLParamsKind, false, &params) != ZARN_OK)
            return qen::failWith(name, ZARN_INVALID_ARG, qen::kInvalidParams);
        return qen::_zarnCFImpl_createConnection(cf, connection, username, password, params.get(), pk_password,
                                                 xa ? ZARN_TRUE : ZARN_FALSE, explicitSSL ? ZARN_TRUE : ZARN_FALSE);
    });
}

}  // namespace

extern "C" {

ZARN_API zarnConnectionFactory zarnConnectionFactory_CreateFromProperties(const char* url, const char* cid,
                                                                          zarnProperties props) {
    // Stays 0 on every failure. This form returns no status, so a zero handle is the only sign of
    // failure; the error is recorded under this call's name.
    zarnConnectionFactory handle = 0;
    qen::publicCall("zarnConnectionFactory_CreateFromProperties", [&]() -> zarn_status {
        // Allocates the library first. _zarnConnectionFactory_Create still refuses if the library
        // is not open.
        if (const zarn_status s = qen::_zarn_Allocate(); s != ZARN_OK) return s;
        ConnectionFactory* created = nullptr;
        const zarn_status s =
            qen::_zarnConnectionFactory_Create(&created, url, cid, qen::fromPublicProperties(props));
        if (s == ZARN_OK) handle = qen::_zarnObjectId_GetId(created);
        return s;
    });
    return handle;
}

ZARN_API zarnConnectionFactory zarnConnectionFactory_Create(void) {
    // The plain form is the properties form with no URL, no client ID and no properties.
    return zarnConnectionFactory_CreateFromProperties(nullptr, nullptr, nullptr);
}

ZARN_API zarn_status zarnConnectionFactory_Destroy(zarnConnectionFactory factory) {
    // The lookup takes a use of its own, so the record outlives _zarnConnectionFactory_free until
    // `ref` is dropped when the lambda returns.
    return qen::publicCall<ConnectionFactory>("zarnConnectionFactory_Destroy", lookupFactory(factory, false),
                                              [](ObjectRef<ConnectionFactory>& ref) {
                                                  // The creator's use; the lookup's goes with ref.
                                                  qen::_zarnConnectionFactory_free(ref.get());
                                                  return ZARN_OK;
                                              });
}

ZARN_API zarn_status zarnConnectionFactory_SetServerURL(zarnConnectionFactory factory, const char* url) {
    static constexpr const char* kName = "zarnConnectionFactory_SetServerURL";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        if (url == nullptr) return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        qen::MutexGuard guard(&cf->lock);
        // The URL can be set once, but the default server URL counts as unset. A factory holding
        // kDefaultServerUrl accepts a new URL; any other stored URL causes a refusal.
        if (cf->url && *cf->url != qen::kDefaultServerUrl)
            return qen::failWith(kName, ZARN_EXCEPTION, "Server URL already set");
        cf->url.emplace(url);
        // urlStrings is cleared whenever the URL changes, so it does not keep values for the old
        // URL.
        cf->urlStrings.reset();
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionFactory_SetClientID(zarnConnectionFactory factory, const char* cid) {
    static constexpr const char* kName = "zarnConnectionFactory_SetClientID";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        if (cid == nullptr) return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        qen::MutexGuard guard(&cf->lock);
        // The client ID can be set once. Any stored value, even an empty one, blocks a second set.
        if (cf->clientID) return qen::failWith(kName, ZARN_EXCEPTION, "client ID already set.");
        cf->clientID.emplace(cid);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionFactory_SetType(zarnConnectionFactory factory, zarnConnectionFactoryType type) {
    // Resolved with the handle lock held, then passed to _zarnConnectionFactory_SetType, which
    // checks the range and the one-change rule under the record lock.
    return qen::publicCall<ConnectionFactory>(
        "zarnConnectionFactory_SetType", lookupFactory(factory, true),
        [&](ObjectRef<ConnectionFactory>& ref) { return qen::_zarnConnectionFactory_SetType(ref.get(), type); });
}

ZARN_API zarn_status zarnConnectionFactory_GetType(zarnConnectionFactory factory, zarnConnectionFactoryType* type) {
    static constexpr const char* kName = "zarnConnectionFactory_GetType";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        if (type == nullptr) return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        qen::MutexGuard guard(&cf->lock);
        *type = cf->type;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionFactory_SetMetric(zarnConnectionFactory factory,
                                                     zarnFactoryLoadBalanceMetric metric) {
    static constexpr const char* kName = "zarnConnectionFactory_SetMetric";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        const auto value = static_cast<zarn_int>(metric);
        // The metric must lie between none and byte rate. It is stored as a long property, not as
        // a field of the record.
        if (value < qen::kMetricNone || value > qen::kMetricByteRate)
            return qen::failWith(kName, ZARN_INVALID_ARG, "invalid metric");
        return setProperty(cf, qen::_zarnProperty_setLong, qen::kPropFactoryMetric, static_cast<zarn_long>(value));
    });
}

ZARN_API zarn_status zarnConnectionFactory_SetConnectAttemptCount(zarnConnectionFactory factory, zarn_int count) {
    // Counts, delays and timeouts all go through setLongProperty, which stores them without a
    // range check.
    return setLongProperty("zarnConnectionFactory_SetConnectAttemptCount", factory, qen::kPropConnectAttemptCount,
                           count);
}

ZARN_API zarn_status zarnConnectionFactory_SetConnectAttemptDelay(zarnConnectionFactory factory, zarn_int delay) {
    return setLongProperty("zarnConnectionFactory_SetConnectAttemptDelay", factory, qen::kPropConnectAttemptDelay,
                           delay);
}

ZARN_API zarn_status zarnConnectionFactory_SetConnectAttemptTimeout(zarnConnectionFactory factory,
                                                                    zarn_int timeout) {
    return setLongProperty("zarnConnectionFactory_SetConnectAttemptTimeout", factory,
                           qen::kPropConnectAttemptTimeout, timeout);
}

ZARN_API zarn_status zarnConnectionFactory_SetReconnectAttemptCount(zarnConnectionFactory factory, zarn_int count) {
    return setLongProperty("zarnConnectionFactory_SetReconnectAttemptCount", factory,
                           qen::kPropReconnectAttemptCount, count);
}

ZARN_API zarn_status zarnConnectionFactory_SetReconnectAttemptDelay(zarnConnectionFactory factory, zarn_int delay) {
    return setLongProperty("zarnConnectionFactory_SetReconnectAttemptDelay", factory,
                           qen::kPropReconnectAttemptDelay, delay);
}

ZARN_API zarn_status zarnConnectionFactory_SetReconnectAttemptTimeout(zarnConnectionFactory factory,
                                                                      zarn_int timeout) {
    return setLongProperty("zarnConnectionFactory_SetReconnectAttemptTimeout", factory,
                           qen::kPropReconnectAttemptTimeout, timeout);
}

ZARN_API zarn_status zarnConnectionFactory_SetUserName(zarnConnectionFactory factory, const char* username) {
    return setStringProperty("zarnConnectionFactory_SetUserName", factory, qen::kPropFactoryUserName, username);
}

ZARN_API zarn_status zarnConnectionFactory_SetUserPassword(zarnConnectionFactory factory, const char* password) {
    // The password is stored as a string property like any other.
    return setStringProperty("zarnConnectionFactory_SetUserPassword", factory, qen::kPropFactoryPassword, password);
}

ZARN_API zarn_status zarnConnectionFactory_SetMulticastEnabled(zarnConnectionFactory factory, zarn_bool enabled) {
    return onFactory("zarnConnectionFactory_SetMulticastEnabled", factory, true, [&](CFImpl* cf) {
        // The flag is stored as a boolean property under the record lock.
        return setProperty(cf, qen::_zarnProperty_setBool, qen::kPropMulticastEnabled, enabled);
    });
}

ZARN_API zarn_status zarnConnectionFactory_SetMulticastDaemon(zarnConnectionFactory factory, const char* daemon) {
    return setStringProperty("zarnConnectionFactory_SetMulticastDaemon", factory, qen::kPropMulticastDaemon, daemon);
}

ZARN_API zarn_status zarnConnectionFactory_SetSSLParams(zarnConnectionFactory factory, zarnSSLParams sslParams) {
    static constexpr const char* kName = "zarnConnectionFactory_SetSSLParams";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        // When sslParams is 0, `params` stays empty and the move below clears the factory's
        // parameters.
        ObjectRef<SSLParams> params;
        if (sslParams != 0 &&
            ObjectRef<SSLParams>::acquire(sslParams, qen::kSSLParamsKind, false, &params) != ZARN_OK)
            return qen::failWith(kName, ZARN_INVALID_ARG, qen::kInvalidParams);
        // The parameters are resolved before the record lock is taken, so no lookup runs while the
        // lock is held.
        qen::MutexGuard guard(&cf->lock);
        // The lookup's use becomes the factory's; the one it held before goes.
        cf->_SSLparams = std::move(params);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionFactory_SetPkPassword(zarnConnectionFactory factory, const char* pk_password) {
    static constexpr const char* kName = "zarnConnectionFactory_SetPkPassword";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        qen::MutexGuard guard(&cf->lock);
        // A key password needs parameters set first through SetSSLParams; without them the call
        // fails with ZARN_ILLEGAL_STATE.
        if (!cf->_SSLparams) return qen::failWith(kName, ZARN_ILLEGAL_STATE, nullptr);
        // The record lock is taken before the parameters lock, the same order the creation path
        // uses.
        qen::_zarnObjectId_Lock(cf->_SSLparams.get());
        const zarn_status s = qen::_zarnSSLParams_SetPassword(cf->_SSLparams.get(), pk_password);
        qen::_zarnObjectId_Unlock(cf->_SSLparams.get());
        return s == ZARN_OK ? s : qen::failWith(kName, s, nullptr);
    });
}

ZARN_API zarn_status zarnConnectionFactory_SetSSLProxy(zarnConnectionFactory factory, const char* proxy_host,
                                                       zarn_int proxy_port) {
    static constexpr const char* kName = "zarnConnectionFactory_SetSSLProxy";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        // The port is checked against 0 to 65535 before the cast to zarn_ushort, so the cast keeps
        // the value. For example, 70000 is refused here.
        if (proxy_host == nullptr || proxy_port < 0 || proxy_port > 65535)
            return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        const auto port = static_cast<zarn_ushort>(proxy_port);
        qen::MutexGuard guard(&cf->lock);
        // The first proxy call creates the proxy info and later calls update it. This call passes
        // no user or password.
        const zarn_status s = cf->proxy == nullptr
                                  ? qen::_zarnProxyInfo_Create(&cf->proxy, proxy_host, port, nullptr, nullptr)
                                  : qen::_zarnProxyInfo_Set(cf->proxy, proxy_host, port, nullptr, nullptr);
        return s == ZARN_OK ? s : qen::failWith(kName, s, nullptr);
    });
}

ZARN_API zarn_status zarnConnectionFactory_SetSSLProxyAuth(zarnConnectionFactory factory, const char* proxy_user,
                                                           const char* proxy_password) {
    static constexpr const char* kName = "zarnConnectionFactory_SetSSLProxyAuth";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        qen::MutexGuard guard(&cf->lock);
        // Setting credentials before any host creates proxy info with a null host and port 0.
        const zarn_status s =
            cf->proxy == nullptr
                ? qen::_zarnProxyInfo_Create(&cf->proxy, nullptr, 0, proxy_user, proxy_password)
                : qen::_zarnProxyInfo_Set(cf->proxy, nullptr, 0, proxy_user, proxy_password);
        return s == ZARN_OK ? s : qen::failWith(kName, s, nullptr);
    });
}

ZARN_API zarn_status zarnConnectionFactory_GetSSLProxyHost(zarnConnectionFactory factory, const char** proxy_host) {
    static constexpr const char* kName = "zarnConnectionFactory_GetSSLProxyHost";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        if (proxy_host == nullptr) return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        qen::MutexGuard guard(&cf->lock);
        *proxy_host = qen::_zarnProxyInfo_getHost(cf->proxy);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionFactory_GetSSLProxyPort(zarnConnectionFactory factory, zarn_int* proxy_port) {
    static constexpr const char* kName = "zarnConnectionFactory_GetSSLProxyPort";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        if (proxy_port == nullptr) return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        qen::MutexGuard guard(&cf->lock);
        *proxy_port = qen::_zarnProxyInfo_getPort(cf->proxy);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionFactory_GetSSLProxyUser(zarnConnectionFactory factory, const char** proxy_user) {
    static constexpr const char* kName = "zarnConnectionFactory_GetSSLProxyUser";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        if (proxy_user == nullptr) return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        qen::MutexGuard guard(&cf->lock);
        *proxy_user = qen::_zarnProxyInfo_getUser(cf->proxy);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionFactory_GetSSLProxyPassword(zarnConnectionFactory factory,
                                                               const char** proxy_password) {
    static constexpr const char* kName = "zarnConnectionFactory_GetSSLProxyPassword";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        if (proxy_password == nullptr) return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        qen::MutexGuard guard(&cf->lock);
        *proxy_password = qen::_zarnProxyInfo_getPassword(cf->proxy);
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionFactory_CreateConnection(zarnConnectionFactory factory, zarnConnection* connection,
                                                            const char* username, const char* password) {
    // 0 and nullptr mean the factory's own SSL parameters and no key password. The last two flags
    // select XA and explicit SSL.
    return createConnection("zarnConnectionFactory_CreateConnection", factory, connection, username, password, 0,
                            nullptr, false, false);
}

ZARN_API zarn_status zarnConnectionFactory_CreateXAConnection(zarnConnectionFactory factory,
                                                              zarnConnection* connection, const char* username,
                                                              const char* password) {
    // Identical to the generic form except that the XA flag is set.
    return createConnection("zarnConnectionFactory_CreateXAConnection", factory, connection, username, password, 0,
                            nullptr, true, false);
}

ZARN_API zarn_status zarnQueueConnectionFactory_CreateConnection(zarnConnectionFactory factory,
                                                                 zarnConnection* connection, const char* username,
                                                                 const char* password) {
    // The queue and topic forms make the same call as the generic form; only the name under which
    // errors are recorded differs.
    return createConnection("zarnQueueConnectionFactory_CreateConnection", factory, connection, username, password,
                            0, nullptr, false, false);
}

ZARN_API zarn_status zarnTopicConnectionFactory_CreateConnection(zarnConnectionFactory factory,
                                                                 zarnConnection* connection, const char* username,
                                                                 const char* password) {
    return createConnection("zarnTopicConnectionFactory_CreateConnection", factory, connection, username, password,
                            0, nullptr, false, false);
}

ZARN_API zarn_status zarnQueueConnectionFactory_CreateXAConnection(zarnConnectionFactory factory,
                                                                   zarnConnection* connection, const char* username,
                                                                   const char* password) {
    return createConnection("zarnQueueConnectionFactory_CreateXAConnection", factory, connection, username,
                            password, 0, nullptr, true, false);
}

ZARN_API zarn_status zarnTopicConnectionFactory_CreateXAConnection(zarnConnectionFactory factory,
                                                                   zarnConnection* connection, const char* username,
                                                                   const char* password) {
    return createConnection("zarnTopicConnectionFactory_CreateXAConnection", factory, connection, username,
                            password, 0, nullptr, true, false);
}

ZARN_API zarn_status zarnConnectionFactory_CreateConnectionSSL(zarnConnectionFactory factory,
                                                               zarnConnection* connection, const char* username,
                                                               const char* password, zarnSSLParams sslParams,
                                                               const char* pk_password) {
    // The SSL forms pass the caller's parameters and key password, and mark the call as explicit
    // SSL.
    return createConnection("zarnConnectionFactory_CreateConnectionSSL", factory, connection, username, password,
                            sslParams, pk_password, false, true);
}

ZARN_API zarn_status zarnConnectionFactory_CreateXAConnectionSSL(zarnConnectionFactory factory,
                                                                 zarnConnection* connection, const char* username,
                                                                 const char* password, zarnSSLParams sslParams,
                                                                 const char* pk_password) {
    return createConnection("zarnConnectionFactory_CreateXAConnectionSSL", factory, connection, username, password,
                            sslParams, pk_password, true, true);
}

ZARN_API zarn_status zarnQueueConnectionFactory_CreateConnectionSSL(zarnConnectionFactory factory,
                                                                    zarnConnection* connection,
                                                                    const char* username, const char* password,
                                                                    zarnSSLParams sslParams,
                                                                    const char* pk_password) {
    return createConnection("zarnQueueConnectionFactory_CreateConnectionSSL", factory, connection, username,
                            password, sslParams, pk_password, false, true);
}

ZARN_API zarn_status zarnTopicConnectionFactory_CreateConnectionSSL(zarnConnectionFactory factory,
                                                                    zarnConnection* connection,
                                                                    const char* username, const char* password,
                                                                    zarnSSLParams sslParams,
                                                                    const char* pk_password) {
    return createConnection("zarnTopicConnectionFactory_CreateConnectionSSL", factory, connection, username,
                            password, sslParams, pk_password, false, true);
}

ZARN_API zarn_status zarnQueueConnectionFactory_CreateXAConnectionSSL(zarnConnectionFactory factory,
                                                                      zarnConnection* connection,
                                                                      const char* username, const char* password,
                                                                      zarnSSLParams sslParams,
                                                                      const char* pk_password) {
    return createConnection("zarnQueueConnectionFactory_CreateXAConnectionSSL", factory, connection, username,
                            password, sslParams, pk_password, true, true);
}

ZARN_API zarn_status zarnTopicConnectionFactory_CreateXAConnectionSSL(zarnConnectionFactory factory,
                                                                      zarnConnection* connection,
                                                                      const char* username, const char* password,
                                                                      zarnSSLParams sslParams,
                                                                      const char* pk_password) {
    return createConnection("zarnTopicConnectionFactory_CreateXAConnectionSSL", factory, connection, username,
                            password, sslParams, pk_password, true, true);
}

ZARN_API zarn_status zarnConnectionFactory_Print(zarnConnectionFactory factory) {
    static constexpr const char* kName = "zarnConnectionFactory_Print";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        // Prints to stdout with no buffer and no length.
        const zarn_status s = qen::_zarnCFImpl_print(stdout, nullptr, 0, cf);
        return s == ZARN_OK ? s : qen::failWith(kName, s, nullptr);
    });
}

ZARN_API zarn_status zarnConnectionFactory_PrintToBuffer(zarnConnectionFactory factory, char* buffer,
                                                         zarn_int maxlen) {
    static constexpr const char* kName = "zarnConnectionFactory_PrintToBuffer";
    return onFactory(kName, factory, true, [&](CFImpl* cf) -> zarn_status {
        // A buffer of at least one byte is required before printing starts.
        if (buffer == nullptr || maxlen < 1) return qen::failWith(kName, ZARN_INVALID_ARG, nullptr);
        const zarn_status s = qen::_zarnCFImpl_print(nullptr, buffer, maxlen, cf);
        return s == ZARN_OK ? s : qen::failWith(kName, s, nullptr);
    });
}

}  // extern "C"

namespace {

// The shared shape of the metadata getters.
template <class Out, class Fn>
zarn_status onMetaData(const char* name, zarnConnectionMetaData metaData, Out* out, Fn&& fn) noexcept {
    return qen::publicCall(name, [&]() -> zarn_status {
        // Only null is checked. The public pointer is converted directly, with no handle lookup
        // and no lock.
        if (metaData == nullptr || out == nullptr) return qen::failWith(name, ZARN_INVALID_ARG, nullptr);
        return fn(qen::fromPublicMetaData(metaData));
    });
}

}  // namespace

extern "C" {

ZARN_API zarn_status zarnConnectionMetaData_GetJMSMajorVersion(zarnConnectionMetaData metaData, zarn_int* major) {
    return onMetaData("zarnConnectionMetaData_GetJMSMajorVersion", metaData, major, [&](qen::ConnectionMetaData*) {
        *major = qen::kJMSMajorVersion;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionMetaData_GetJMSMinorVersion(zarnConnectionMetaData metaData, zarn_int* minor) {
    return onMetaData("zarnConnectionMetaData_GetJMSMinorVersion", metaData, minor, [&](qen::ConnectionMetaData*) {
        *minor = qen::kJMSMinorVersion;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionMetaData_GetJMSVersion(zarnConnectionMetaData metaData, const char** version) {
    return onMetaData("zarnConnectionMetaData_GetJMSVersion", metaData, version, [&](qen::ConnectionMetaData*) {
        *version = qen::kJMSVersion;
        return ZARN_OK;
    });
}

ZARN_API zarn_status zarnConnectionMetaData_GetProviderMajorVersion(zarnConnectionMetaData metaData,
                                                                    zarn_int* major) {
    return onMetaData("zarnConnectionMetaData_GetProviderMajorVersion", metaData, major,
                      [&](qen::ConnectionMetaData* md) {
                          qen::MutexGuard guard(&md->lock);
                          *major = md->serverMajor > 0 ? md->serverMajor : qen::kDefaultProviderMajor;
                          return ZARN_OK;
                      });
}

ZARN_API zarn_status zarnConnectionMetaData_GetProviderMinorVersion(zarnConnectionMetaData metaData,
                                                                    zarn_int* minor) {
    return onMetaData("zarnConnectionMetaData_GetProviderMinorVersion", metaData, minor,
                      [&](qen::ConnectionMetaData* md) {
                          qen::MutexGuard guard(&md->lock);
                          *minor = md->serverMajor > 0 ? md->serverMinor : qen::kDefaultProviderMinor;
                          return ZARN_OK;
                      });
}

ZARN_API zarn_status zarnConnectionMetaData_GetProviderVersion(zarnConnectionMetaData metaData,
                                                               const char** version) {
    return onMetaData("zarnConnectionMetaData_GetProviderVersion", metaData, version,
                      [&](qen::ConnectionMetaData* md) {
                          qen::MutexGuard guard(&md->lock);
                          // Built on first request and cached until
                          // _zarnConnectionMetaData_setServerVersion clears it. The pointer
                          // returned refers to the cached string.
                          if (!md->providerVersion) {
                              char text[1024];
                              // A missing server version prints as NULL. snprintf cuts any text
                              // that does not fit the 1024-byte buffer.
                              std::snprintf(text, sizeof(text), "Server=[%s] Client=[%d.%d.%d V%d]",
                                            md->serverVersion ? md->serverVersion->c_str() : "NULL", 10, 1, 0, 4);
                              md->providerVersion.emplace(text);
                          }
                          *version = md->providerVersion->c_str();
                          return ZARN_OK;
                      });
}

ZARN_API zarn_status zarnConnectionMetaData_GetProviderName(zarnConnectionMetaData metaData,
                                                            const char** providerName) {
    return onMetaData("zarnConnectionMetaData_GetProviderName", metaData, providerName,
                      [&](qen::ConnectionMetaData*) {
                          *providerName = qen::kProviderName;
                          return ZARN_OK;
                      });
}

}  // extern "C"
