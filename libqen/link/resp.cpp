// Pending responses: creation, destruction and the requester's wait.
// Threads: a requester and the thread that ends the request (reader or closing thread).
// Locks: the record's client lock; nothing else is taken here.
#include "resp.hpp"

#include <new>

#include "msg.hpp"

namespace qen {

zarn_status _zarnResponse_create(Response** response, zarn_uint id, ResponseCallbackFunc callback, void* closure,
                                 zarn_bool block) {
    if (response == nullptr) return ZARN_INVALID_ARG;
    *response = nullptr;
    auto* r = new (std::nothrow) Response();
    if (r == nullptr) return ZARN_NO_MEMORY;
    const zarn_status s = _zarnClientLock_create(&r->lock, LockRank::kLinkResponse);
    if (s != ZARN_OK) {
        delete r;
        return s;
    }
    r->id = id;
    r->callback = callback;
    r->closure = closure;
    r->block = block == ZARN_TRUE;
    *response = r;
    return ZARN_OK;
}

zarn_status _zarnResponse_destroy(Response* response) {
    if (response == nullptr) return ZARN_OK;
    if (response->reply != nullptr) _zarnMsg_destroy(response->reply);
    _zarnClientLock_destroy(response->lock);
    delete response;
    return ZARN_OK;
}

zarn_status _zarnResponse_wait(Response* response, zarn_int seconds) {
    if (response == nullptr) return ZARN_INVALID_ARG;
    const zarn_double round = seconds > 0 ? static_cast<zarn_double>(seconds) : -1.0;
    while (response->status == kResponseWaiting) {
        const zarn_status s = _zarnClientLock_waitTimeout(response->lock, round);
        if (s == ZARN_OK || s == ZARN_TIMEOUT) continue;
        if (s == ZARN_INTR) return s;
        return ZARN_EXCEPTION;
    }
    return ZARN_OK;
}

Msg* _zarnResponse_takeReply(Response* response) {
    if (response == nullptr) return nullptr;
    Msg* reply = response->reply;
    response->reply = nullptr;
    return reply;
}

}  // namespace qen
