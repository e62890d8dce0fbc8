// zarnmonitor's JSON Lines output (-json): each event as one compact JSON object on a line of its
// own, written and flushed at once, so that the output pipes straight into a JSON processor. The
// object's members (README and man page describe them):
//   "time"        when the tool printed the event, UTC, "YYYY-MM-DDThh:mm:ss.mmmZ"
//   "topic"       the event's topic, null when it has none
//   "timestamp"   the event's JMSTimestamp in milliseconds since the epoch, 0 when unset
//   "messageId"   the event's JMSMessageID, when it has one
//   "properties"  name -> {"type": T, "value": V}
//   "message"     the application message the event carries in "message_bytes", decoded:
//                 {"kind", "header", "properties", "body"}
//   "error"       instead of the properties, when they cannot be read
// Text is valid UTF-8 (a byte that starts no well-formed sequence becomes U+FFFD); RapidJSON's
// writer escapes it, so no control character reaches the output raw. 64-bit integers are written
// exactly, floating values so that they read back to the same value, byte arrays in Base64.
//
// Thread: the printer (with printLock held) or a test's own. Locks: none of its own; the
// writer's buffers belong to the calling thread.
#pragma once

#include <cstdio>
#include <string>

#include "zarn/zarn.h"

// Writes msg as one JSON line to out, flushes out (unless the caller flushes a whole batch) and
// destroys msg.
void printJsonEvent(zarnMsg msg, FILE* out, bool flush = true);

// The JSON object of msg (without a line end), printed at nowMs; msg stays the caller's.
std::string jsonEventText(zarnMsg msg, zarn_long nowMs);
