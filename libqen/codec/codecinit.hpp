// The codec's part in library set-up and shut-down: record pools, the wire-reference switch and
// the shared OK reply. Registered with the library's hooks when this file is linked (the reply
// reading in msgreply pulls it in); registering again is harmless.
#pragma once

#include "zarn/status.h"

namespace qen {

// Registers the codec's hooks (idempotent); the library runs them at each opening.
zarn_status _zarnCodec_registerLibraryHooks();

}  // namespace qen
