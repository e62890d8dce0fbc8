/* Connection factories: the server URL text (one URL, a comma-separated fault-tolerant list, or
 * such lists separated by "|" for load balancing), a client ID, connect and reconnect settings,
 * TLS parameters and HTTP proxy settings, from which connections are made. Also the metadata
 * of a connection. C-compatible.
 *
 * Lifetime: a factory is the caller's from its create until zarnConnectionFactory_Destroy. It
 * keeps copies of the texts it is given and its own use of its TLS parameters. Connections it
 * makes are ended with zarnConnection_Close as any other. Any thread may use a factory: each
 * call holds the factory's lock while it reads or changes it. */
#ifndef ZARN_CFACT_H
#define ZARN_CFACT_H

#include "zarn/dest.h"
#include "zarn/ssl.h"
#include "zarn/status.h"
#include "zarn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Numeric handle of a connection factory; 0 is no factory. */
typedef zarn_uint zarnConnectionFactory;

/* Factory types: 0 generic, 1 queue, 2 topic, 3 XA, 4 XA queue, 5 XA topic. */
typedef zarn_int zarnConnectionFactoryType;

typedef enum ZARN_ENUM_BASE {
    ZARN_FACTORY_LOAD_BALANCE_METRIC_NONE = 0,
    ZARN_FACTORY_LOAD_BALANCE_METRIC_CONNECTIONS = 1,
    ZARN_FACTORY_LOAD_BALANCE_METRIC_BYTE_RATE = 2
} zarnFactoryLoadBalanceMetric;

/* A set of factory properties (keys beginning "com.velko.zarnq."), made inside the library. */
typedef struct zarnPropertiesRec* zarnProperties;

/* Metadata of a connection, owned by the connection (see zarnConnection_GetMetaData). */
typedef struct zarnConnectionMetaDataRec* zarnConnectionMetaData;

/* A factory for "tcp://localhost:7222"; 0 on failure. */
ZARN_API zarnConnectionFactory zarnConnectionFactory_Create(void);
/* A factory for url (null or "": the default), client ID (may be null) and a copy of props
 * (may be null); 0 on failure. */
ZARN_API zarnConnectionFactory zarnConnectionFactory_CreateFromProperties(const char* url, const char* cid,
                                                                          zarnProperties props);
ZARN_API zarn_status zarnConnectionFactory_Destroy(zarnConnectionFactory factory);

/* Allowed while the URL is still the default; otherwise ZARN_EXCEPTION. */
ZARN_API zarn_status zarnConnectionFactory_SetServerURL(zarnConnectionFactory factory, const char* url);
/* Allowed once; otherwise ZARN_EXCEPTION. */
ZARN_API zarn_status zarnConnectionFactory_SetClientID(zarnConnectionFactory factory, const char* cid);
ZARN_API zarn_status zarnConnectionFactory_SetType(zarnConnectionFactory factory, zarnConnectionFactoryType type);
ZARN_API zarn_status zarnConnectionFactory_GetType(zarnConnectionFactory factory, zarnConnectionFactoryType* type);
ZARN_API zarn_status zarnConnectionFactory_SetMetric(zarnConnectionFactory factory,
                                                     zarnFactoryLoadBalanceMetric metric);

/* Delays and time-outs in milliseconds. */
ZARN_API zarn_status zarnConnectionFactory_SetConnectAttemptCount(zarnConnectionFactory factory, zarn_int count);
ZARN_API zarn_status zarnConnectionFactory_SetConnectAttemptDelay(zarnConnectionFactory factory, zarn_int delay);
ZARN_API zarn_status zarnConnectionFactory_SetConnectAttemptTimeout(zarnConnectionFactory factory,
                                                                    zarn_int timeout);
ZARN_API zarn_status zarnConnectionFactory_SetReconnectAttemptCount(zarnConnectionFactory factory, zarn_int count);
ZARN_API zarn_status zarnConnectionFactory_SetReconnectAttemptDelay(zarnConnectionFactory factory, zarn_int delay);
ZARN_API zarn_status zarnConnectionFactory_SetReconnectAttemptTimeout(zarnConnectionFactory factory,
                                                                      zarn_int timeout);

/* Used by connections created without a user name. */
ZARN_API zarn_status zarnConnectionFactory_SetUserName(zarnConnectionFactory factory, const char* username);
ZARN_API zarn_status zarnConnectionFactory_SetUserPassword(zarnConnectionFactory factory, const char* password);

ZARN_API zarn_status zarnConnectionFactory_SetMulticastEnabled(zarnConnectionFactory factory, zarn_bool enabled);
ZARN_API zarn_status zarnConnectionFactory_SetMulticastDaemon(zarnConnectionFactory factory, const char* daemon);

/* The factory keeps a use of the TLS parameters until it is destroyed or given others (0 drops
 * them). The private-key password is stored in the factory's TLS parameters: ZARN_ILLEGAL_STATE
 * without any. */
ZARN_API zarn_status zarnConnectionFactory_SetSSLParams(zarnConnectionFactory factory, zarnSSLParams sslParams);
ZARN_API zarn_status zarnConnectionFactory_SetPkPassword(zarnConnectionFactory factory, const char* pk_password);

/* HTTP proxy for TLS connections; port 1..65535 (0 keeps the stored one when the proxy exists). */
ZARN_API zarn_status zarnConnectionFactory_SetSSLProxy(zarnConnectionFactory factory, const char* proxy_host,
                                                       zarn_int proxy_port);
ZARN_API zarn_status zarnConnectionFactory_SetSSLProxyAuth(zarnConnectionFactory factory, const char* proxy_user,
                                                           const char* proxy_password);
/* Stored texts (not copies); null and port 0 when not set. */
ZARN_API zarn_status zarnConnectionFactory_GetSSLProxyHost(zarnConnectionFactory factory, const char** proxy_host);
ZARN_API zarn_status zarnConnectionFactory_GetSSLProxyPort(zarnConnectionFactory factory, zarn_int* proxy_port);
ZARN_API zarn_status zarnConnectionFactory_GetSSLProxyUser(zarnConnectionFactory factory, const char** proxy_user);
ZARN_API zarn_status zarnConnectionFactory_GetSSLProxyPassword(zarnConnectionFactory factory,
                                                               const char** proxy_password);

/* Connections. The SSL forms take TLS parameters (0: the factory's) and a private-key password. */
ZARN_API zarn_status zarnConnectionFactory_CreateConnection(zarnConnectionFactory factory, zarnConnection* connection,
                                                            const char* username, const char* password);
ZARN_API zarn_status zarnConnectionFactory_CreateXAConnection(zarnConnectionFactory factory,
                                                              zarnConnection* connection, const char* username,
                                                              const char* password);
ZARN_API zarn_status zarnQueueConnectionFactory_CreateConnection(zarnConnectionFactory factory,
                                                                 zarnConnection* connection, const char* username,
                                                                 const char* password);
ZARN_API zarn_status zarnTopicConnectionFactory_CreateConnection(zarnConnectionFactory factory,
                                                                 zarnConnection* connection, const char* username,
                                                                 const char* password);
ZARN_API zarn_status zarnQueueConnectionFactory_CreateXAConnection(zarnConnectionFactory factory,
                                                                   zarnConnection* connection, const char* username,
                                                                   const char* password);
ZARN_API zarn_status zarnTopicConnectionFactory_CreateXAConnection(zarnConnectionFactory factory,
                                                                   zarnConnection* connection, const char* username,
                                                                   const char* password);
ZARN_API zarn_status zarnConnectionFactory_CreateConnectionSSL(zarnConnectionFactory factory,
                                                               zarnConnection* connection, const char* username,
                                                               const char* password, zarnSSLParams sslParams,
                                                               const char* pk_password);
ZARN_API zarn_status zarnConnectionFactory_CreateXAConnectionSSL(zarnConnectionFactory factory,
                                                                 zarnConnection* connection, const char* username,
                                                                 const char* password, zarnSSLParams sslParams,
                                                                 const char* pk_password);
ZARN_API zarn_status zarnQueueConnectionFactory_CreateConnectionSSL(zarnConnectionFactory factory,
                                                                    zarnConnection* connection,
                                                                    const char* username, const char* password,
                                                                    zarnSSLParams sslParams,
                                                                    const char* pk_password);
ZARN_API zarn_status zarnTopicConnectionFactory_CreateConnectionSSL(zarnConnectionFactory factory,
                                                                    zarnConnection* connection,
                                                                    const char* username, const char* password,
                                                                    zarnSSLParams sslParams,
                                                                    const char* pk_password);
ZARN_API zarn_status zarnQueueConnectionFactory_CreateXAConnectionSSL(zarnConnectionFactory factory,
                                                                      zarnConnection* connection,
                                                                      const char* username, const char* password,
                                                                      zarnSSLParams sslParams,
                                                                      const char* pk_password);
ZARN_API zarn_status zarnTopicConnectionFactory_CreateXAConnectionSSL(zarnConnectionFactory factory,
                                                                      zarnConnection* connection,
                                                                      const char* username, const char* password,
                                                                      zarnSSLParams sslParams,
                                                                      const char* pk_password);

/* The factory's text form, to standard output or into buffer (maxlen bytes, always terminated;
 * ZARN_INSUFFICIENT_BUFFER when it does not fit). Passwords are never shown. */
ZARN_API zarn_status zarnConnectionFactory_Print(zarnConnectionFactory factory);
ZARN_API zarn_status zarnConnectionFactory_PrintToBuffer(zarnConnectionFactory factory, char* buffer,
                                                         zarn_int maxlen);

/* Metadata getters; texts are owned by the metadata. A null metadata gives ZARN_INVALID_ARG. */
ZARN_API zarn_status zarnConnectionMetaData_GetJMSMajorVersion(zarnConnectionMetaData metaData, zarn_int* major);
ZARN_API zarn_status zarnConnectionMetaData_GetJMSMinorVersion(zarnConnectionMetaData metaData, zarn_int* minor);
ZARN_API zarn_status zarnConnectionMetaData_GetJMSVersion(zarnConnectionMetaData metaData, const char** version);
ZARN_API zarn_status zarnConnectionMetaData_GetProviderMajorVersion(zarnConnectionMetaData metaData,
                                                                    zarn_int* major);
ZARN_API zarn_status zarnConnectionMetaData_GetProviderMinorVersion(zarnConnectionMetaData metaData,
                                                                    zarn_int* minor);
ZARN_API zarn_status zarnConnectionMetaData_GetProviderVersion(zarnConnectionMetaData metaData,
                                                               const char** version);
ZARN_API zarn_status zarnConnectionMetaData_GetProviderName(zarnConnectionMetaData metaData,
                                                            const char** providerName);

#ifdef __cplusplus
}
#endif

#endif
