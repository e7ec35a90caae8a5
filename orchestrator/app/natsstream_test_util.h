// Streams that tests declare on the shared NATS server, dropped by name.
#pragma once

#include <string>

#include <nats/nats.h>

namespace kuv::app::testutil {

// Deletes the stream when the server has it; anything else is ignored.
inline void DropNatsStream(const std::string& url, const std::string& stream) {
  natsConnection* admin = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&admin, url.c_str()) == NATS_OK &&
      natsConnection_JetStream(&js, admin, nullptr) == NATS_OK) {
    js_DeleteStream(js, stream.c_str(), nullptr, nullptr);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(admin);
}

}  // namespace kuv::app::testutil
