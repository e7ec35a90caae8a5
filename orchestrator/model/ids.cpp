/*
 * Draws 16 random bytes and appends their text form to the caller's unchecked prefix, returning
 * just an error when the draw fails.
 */
#include "model/ids.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "crypto/random.h"

namespace kuv::model {

base::Result<std::string> NewUID(std::string_view prefix) {
  auto raw = crypto::RandomBytes(16);
  if (!raw) return base::Fail(base::Errorf("model: read random: {}", raw.error()));
  std::string out(prefix);
  out += base::Base64URLEncode(*raw);
  return out;
}

}  // namespace kuv::model
