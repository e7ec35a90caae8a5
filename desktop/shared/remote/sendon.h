// Handing a value to a buffered channel whose sender already bounds what it
// has queued.
//
// Boost 1.81's channels take a buffered channel for full once its last
// waiting receiver is cancelled (as a receive raced against another wait
// is), until a receiver waits again: `try_send` then fails with the buffer
// empty, and the value would be lost. Such a value is sent on instead: it
// waits among the channel's senders, in order, until the next receive
// takes it. Only for senders that never queue more than the channel holds.
#pragma once

#include <utility>

#include <boost/system/error_code.hpp>

namespace kuv::desktop::remote {

// False only when the channel is closed.
template <typename Channel, typename Value>
bool SendOn(Channel& channel, Value value) {
  if (channel.try_send(boost::system::error_code{}, value)) return true;
  if (!channel.is_open()) return false;
  channel.async_send(boost::system::error_code{}, std::move(value), [](boost::system::error_code) {});
  return true;
}

}  // namespace kuv::desktop::remote
