/*
 * Joins ids with commas and no spaces, as FIND_IN_SET needs; none give empty text.
 */
#include "store/sqlstore/content_util.h"

namespace kuv::sqlstore::content {

std::string IDList(std::span<const int64_t> ids) {
  std::string out;
  for (int64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

}  // namespace kuv::sqlstore::content
