// Connection factory handles (object kind 18): the handle record around the implementation
// record, the internal operations the connection code uses to make a default factory, and the
// connection metadata record with its getters.
// Any thread enters. Locks: public operations hold the factory handle's object lock for their
// run and the implementation record's lock for every field access (handle lock -> record lock).
#pragma once

#include <optional>
#include <string>

#include "zarn/cfact.h"
#include "zarnid.hpp"

namespace qen {

struct CFImpl;
struct PropertyHash;
struct SSLParams;
struct StrHash;

// Header first: the handle tables treat the record's address as its header's.
struct ConnectionFactory {
    ObjectIdRec header;
    CFImpl* cfImpl = nullptr;  // owned

    ConnectionFactory() = default;
    ConnectionFactory(const ConnectionFactory&) = delete;
    ConnectionFactory& operator=(const ConnectionFactory&) = delete;
    ~ConnectionFactory();
};

// Allocates and registers a factory with its implementation record (URL null or empty: the
// default URL; the properties are cloned). The library must be open: ZARN_NOT_INITIALIZED
// otherwise. ZARN_INVALID_ARG for a null out pointer, ZARN_NO_MEMORY. The caller owns the
// creator's use and ends it with _zarnConnectionFactory_free.
zarn_status _zarnConnectionFactory_Create(ConnectionFactory** factory, const char* url, const char* clientId,
                                          const PropertyHash* properties);
// Types above 5 (or negative): ZARN_INVALID_ARG "Invalid type"; a type already set (not 0):
// ZARN_EXCEPTION "connection factory type already set.".
zarn_status _zarnConnectionFactory_SetType(ConnectionFactory* factory, zarn_int type);
// _zarnCFImpl_createConnection with xa false (CreateConnection) or true (CreateXAConnection).
zarn_status _zarnConnectionFactory_CreateConnection(ConnectionFactory* factory, zarnConnection* conn,
                                                    const char* userName, const char* password,
                                                    SSLParams* sslParams, const char* pk_password,
                                                    zarn_bool explicitCreateSSLCall);
zarn_status _zarnConnectionFactory_CreateXAConnection(ConnectionFactory* factory, zarnConnection* conn,
                                                      const char* userName, const char* password,
                                                      SSLParams* sslParams, const char* pk_password,
                                                      zarn_bool explicitCreateSSLCall);
// Unregisters the factory and drops the creator's use; the record goes with its last use.
void _zarnConnectionFactory_free(ConnectionFactory* factory);

// ---- Connection metadata --------------------------------------------------------------------

// JMS version reported by every connection.
inline constexpr zarn_int kJMSMajorVersion = 2;
inline constexpr zarn_int kJMSMinorVersion = 0;
inline constexpr const char* kJMSVersion = "2.0";
// Provider version reported when the server gave none.
inline constexpr zarn_int kDefaultProviderMajor = 10;
inline constexpr zarn_int kDefaultProviderMinor = 1;
inline constexpr const char* kProviderName = "VELKO Zarn Message Service";

// One per connection, owned by it. The server's version is copied in at creation (the
// connection knows it once its initialisation reply is read). `providerVersion` is built on the
// first request; `lock` guards it.
struct ConnectionMetaData {
    zarnConnection conn = 0;
    StrHash* zarnProps = nullptr;  // "JMSXGroupID", "JMSXGroupSeq"
    std::optional<std::string> serverVersion;
    zarn_int serverMajor = 0;  // 0: none reported
    zarn_int serverMinor = 0;
    std::optional<std::string> providerVersion;
    Mutex lock{LockRank::kFactoryMetaData};

    ConnectionMetaData() = default;
    ConnectionMetaData(const ConnectionMetaData&) = delete;
    ConnectionMetaData& operator=(const ConnectionMetaData&) = delete;
    ~ConnectionMetaData();
};

// serverVersion null: none reported. ZARN_INVALID_ARG for a null out pointer, ZARN_NO_MEMORY.
zarn_status _zarnConnectionMetaData_create(ConnectionMetaData** metaData, zarnConnection conn,
                                           const char* serverVersion, zarn_int serverMajor, zarn_int serverMinor);
// Replaces the server's version (after a reconnection to another server); the provider text is
// rebuilt on its next request.
zarn_status _zarnConnectionMetaData_setServerVersion(ConnectionMetaData* metaData, const char* serverVersion,
                                                     zarn_int serverMajor, zarn_int serverMinor);
void _zarnConnectionMetaData_destroy(ConnectionMetaData* metaData);
// Whether name is a JMSX property the provider supports.
zarn_bool _zarnConnectionMetaData_supportsJMSXProperty(const ConnectionMetaData* metaData, const char* name);

// The public forms of the internal records (opaque pointers to the same objects).
inline zarnConnectionMetaData toPublicMetaData(ConnectionMetaData* metaData) {
    return reinterpret_cast<zarnConnectionMetaData>(metaData);
}
inline ConnectionMetaData* fromPublicMetaData(zarnConnectionMetaData metaData) {
    return reinterpret_cast<ConnectionMetaData*>(metaData);
}
inline zarnProperties toPublicProperties(PropertyHash* properties) {
    return reinterpret_cast<zarnProperties>(properties);
}
inline PropertyHash* fromPublicProperties(zarnProperties properties) {
    return reinterpret_cast<PropertyHash*>(properties);
}

}  // namespace qen
