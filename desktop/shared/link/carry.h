// A TCP connection that the server makes through this computer, carried
// over one stream socket.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shared/link/wire.h"

namespace kuv::desktop {

class OutQueue;

// Whether the person allowed carrying to host:port: the file's "allow"
// list of "host:port" texts, the host compared in ASCII lower case, the
// port exactly. A missing or unreadable file allows nothing.
bool CarryAllowed(const std::filesystem::path& allow_file, std::string_view host, uint16_t port);

boost::asio::awaitable<void> CarryConnection(std::string server, std::string credential, OpenRequest open,
                                             std::shared_ptr<OutQueue> queue);

}  // namespace kuv::desktop
