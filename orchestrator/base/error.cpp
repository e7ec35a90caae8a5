/*
 * Builds errors on shared nodes: every construction allocates a new node, and that node is the
 * identity `Is` compares, so copies match while equal texts do not.
 */
#include "base/error.h"

namespace kuv::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) { node_->message = std::move(message); }

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  Error e(std::move(message));
  // The node has no other owner yet, so no copy sees its causes change.
  e.node_->causes = std::move(causes);
  return e;
}

Error Wrap(std::string_view op, const Error& cause) {
  return Error::Wrapping(fmt::format("{}: {}", op, cause.Message()), {cause});
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

}  // namespace kuv::base
