// Passes: the part of an app address ("/apps/<handle>/~<pass>/") that opens
// one app for one person until it expires. 57 bytes in URL-safe Base64
// without padding: app id, user id, expiry (big-endian, 8 bytes each), the
// development flag, and the HMAC-SHA-256 of those 25 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::workshop {

// The single error of every pass that does not open the app.
extern const base::Error ErrBadPass;

std::string MintPass(std::string_view pass_key, int64_t app_id, int64_t user_id, bool development, base::Time expiry);

struct PassHolder {
  int64_t UserID = 0;
  bool Development = false;  // the pass opens the app's development copy
};

// The user id the text names if it is a pass, unchecked; 0 when it is not
// one. It lets what the check of the pass needs be read ahead of the
// check: nothing of it is to be trusted before ReadPass.
int64_t PassUserID(std::string_view text);

// The holder of a pass for `app_id` that is still valid at `now`.
base::Result<PassHolder> ReadPass(std::string_view pass_key, int64_t app_id, std::string_view text, base::Time now);

}  // namespace kuv::workshop
