/*
 * Defines the sentinel that Send and SendAll return once closed.
 */
#include "base/channel.h"

namespace kuv::base {

const Error ErrChannelClosed = Error::Sentinel("channel closed");

}  // namespace kuv::base
