// The two direction keys of a session. They live only until the per-stream
// keys have been derived from them.
#pragma once

#include "ov/e2e_crypto/aead_key.h"

namespace ov::e2e_crypto {

struct SessionKeys {
    AeadKey v2h;  // records from viewer to host
    AeadKey h2v;  // records from host to viewer
};

}  // namespace ov::e2e_crypto
