// Server error replies read from message records: the status and text of a failed request and the
// cause a transacted commit may carry. Any thread enters; no locks of its own (the reply belongs
// to the caller). Reading leaves the calling thread's error context as it was.
#pragma once

#include <string>

#include "msg.hpp"
#include "qenerr.hpp"
#include "zarn/msg.h"
#include "zarn/status.h"

namespace qen {

// Turns a reply (null when the connection went) into a status and text (see
// _zarn_buildExceptionWith). The text is a constant or points into the reply: record it before
// destroying the reply. ZARN_INVALID_ARG only for null out-pointers.
zarn_status _zarn_buildException(Msg* response, const char** text, zarn_status* status);
zarn_status _zarn_buildException(zarnMsg response, const char** text, zarn_status* status);

// With a string "cause" in the reply, *text becomes "<text> : <cause>"; unchanged otherwise.
zarn_status _zarnSession_addCauseToError(std::string* text, Msg* response);

// The accessors used above, for code that reads replies through the core's reader form.
const ReplyReader* _zarnMsg_replyReader();

}  // namespace qen
