#include "shared/link/carry.h"

#include <array>
#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "shared/link/stream.h"
#include "shared/link/wire.h"
#include "shared/shell/services.h"

namespace kuv::desktop {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::use_awaitable;
constexpr auto kConnectWithin = std::chrono::seconds(10);
constexpr size_t kReadBuffer = 65'536;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Resolves and connects; the failure's description, or empty on success.
asio::awaitable<std::string> Connect(tcp::socket& socket, const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto found = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(kUse, ec));
  if (ec) co_return ec.message();
  if (found.empty()) co_return "could not resolve to any address";
  std::string failure;
  for (const auto& entry : found) {
    socket.close(ec);
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(kUse, ec));
    if (!ec) co_return std::string();
    failure = fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  co_return failure;
}

asio::awaitable<void> TcpToServer(tcp::socket& tcp_side, LinkSocket& stream) {
  std::array<char, kReadBuffer> buffer{};
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await tcp_side.async_read_some(asio::buffer(buffer), asio::redirect_error(kUse, ec));
    if (ec == asio::error::eof) {
      if (auto ended = co_await stream.SendBinary(std::string()); !ended) {
        LinkLog(fmt::format("the end of a carried connection was not passed on: {}", ended.error().Message()));
      }
      co_return;
    }
    if (ec) co_return;
    if (!co_await stream.SendBinary(std::string(buffer.data(), n))) co_return;
  }
}

asio::awaitable<void> ServerToTcp(LinkSocket& stream, tcp::socket& tcp_side) {
  boost::system::error_code ec;
  for (;;) {
    Incoming in = co_await stream.Read();
    if (in.What == Received::kText) continue;
    if (in.What != Received::kBinary) break;
    if (in.Data.empty()) {
      tcp_side.shutdown(tcp::socket::shutdown_send, ec);
      continue;
    }
    co_await asio::async_write(tcp_side, asio::buffer(in.Data), asio::redirect_error(kUse, ec));
    if (ec) break;
  }
  tcp_side.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

bool CarryAllowed(const std::filesystem::path& allow_file, std::string_view host, uint16_t port) {
  std::ifstream in(allow_file);
  if (!in) return false;
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains("allow") || !doc["allow"].is_array()) return false;
  std::string wanted = fmt::format("{}:{}", Lower(host), port);
  for (const auto& entry : doc["allow"]) {
    if (!entry.is_string()) continue;
    const auto& text = entry.get_ref<const std::string&>();
    auto colon = text.rfind(':');
    if (colon == std::string::npos) continue;
    if (fmt::format("{}:{}", Lower(text.substr(0, colon)), text.substr(colon + 1)) == wanted) return true;
  }
  return false;
}

asio::awaitable<void> CarryConnection(std::string server, std::string credential, OpenRequest open,
                                      std::shared_ptr<OutQueue> queue) {
  auto state = StateDir();
  if (!state || !CarryAllowed(*state / "carried.json", open.Host, open.Port)) {
    RefuseOpenRequest(*queue, open.Ticket,
                      fmt::format("this computer does not carry connections to {}:{}; the person can allow it in "
                                  "the chat application",
                                  open.Host, open.Port));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::socket tcp_side(ex);
  asio::steady_timer limit(ex, kConnectWithin);
  auto outcome = co_await (Connect(tcp_side, open.Host, open.Port) || limit.async_wait(kUse));
  if (outcome.index() == 1) {
    RefuseOpenRequest(*queue, open.Ticket, "it did not answer in time");
    co_return;
  }
  if (auto failure = std::get<0>(outcome); !failure.empty()) {
    RefuseOpenRequest(*queue, open.Ticket, failure);
    co_return;
  }
  boost::system::error_code ec;
  tcp_side.set_option(tcp::no_delay(true), ec);
  auto stream = co_await OpenStreamSocket(server, credential, open.Ticket);
  if (!stream) co_return;
  co_await (TcpToServer(tcp_side, *stream) && ServerToTcp(*stream, tcp_side));
  tcp_side.close(ec);
}

}  // namespace kuv::desktop
