// What a phone asks of this computer once its session runs: its messages
// read strictly, requests checked against the fixed table of the server's
// routes a phone may reach, uploads gathered piece by piece, and the
// request tasks that forward to the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "shared/remote/context.h"
#include "shared/remote/live.h"
#include "shared/remote/writer.h"

namespace kuv::desktop::remote {

// One file of a pending upload together stays within this.
inline constexpr size_t kUploadMost = 64U << 20U;
// A session's pending uploads: together, and at once.
inline constexpr size_t kUploadsTotalMost = 64U << 20U;
inline constexpr size_t kUploadsAtOnce = 8;
inline constexpr size_t kRequestsInFlight = 32;

inline constexpr std::string_view kTooLarge = "a file larger than this computer will send on";
inline constexpr std::string_view kTooManyRequests = "too many requests at once";

struct FromPhone {
  enum class Kind { kRequest, kChunk, kEnd, kDrop, kLive, kTopic };
  Kind kind = Kind::kEnd;
  uint64_t id = 0;
  // method, path of a request; data of a chunk; topic.
  std::string method, path, data, topic;
  std::optional<nlohmann::json> body;
  bool on = false;
};

// One opened message; the reading error otherwise.
std::expected<FromPhone, std::string> ReadFromPhone(std::string_view bytes);

enum class RouteKind { kPlain, kStream, kUpload, kDownload };

struct CheckedRequest {
  // The table's own path, an identifier put in for a pattern.
  std::string path;
  // Keys as the phone wrote them, values decoded, in the phone's order.
  std::vector<std::pair<std::string, std::string>> query;
  std::string method;
  bool turn = false;
  RouteKind kind = RouteKind::kPlain;
};

// The request as the server will get it, or the reason for the phone.
std::expected<CheckedRequest, std::string> CheckRequest(std::string_view method, std::string_view path);

struct UploadFile {
  std::string name = "file";
  std::string type = "application/octet-stream";
  std::string bytes;
};

struct PendingUpload {
  CheckedRequest request;
  UploadFile file;
};

// A request's stop signal and its abort, shared by the session's entry and
// the request's task.
struct RequestControl {
  explicit RequestControl(const boost::asio::any_io_executor& ex) : stop(ex, 1), abort(ex, 1) {}
  // Closed when the stop signal fires: set, or its sending end gone.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> stop;
  // Closed to stop the task at its next wait.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> abort;
};

// The session's entry for a forwarded request; dropping it fires the stop
// signal.
class InFlightRequest {
 public:
  InFlightRequest(uint64_t id, std::shared_ptr<RequestControl> control) : id_(id), control_(std::move(control)) {}
  InFlightRequest(InFlightRequest&&) = default;
  InFlightRequest& operator=(InFlightRequest&&) = default;
  ~InFlightRequest() {
    if (control_) control_->stop.close();
  }
  uint64_t Id() const { return id_; }
  // Stops the request, then its task.
  void Abort() {
    control_->stop.close();
    control_->abort.close();
  }

 private:
  uint64_t id_;
  std::shared_ptr<RequestControl> control_;
};

// Ids of the requests whose task has ended; never fills while at most
// kRequestsInFlight run.
using FinishedQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, uint64_t)>;

// What the dispatcher works with, lent by the session.
struct PhoneRequests {
  boost::asio::any_io_executor ex;
  std::shared_ptr<GatewayAccess> gateway;
  QueueSender queue;
  std::shared_ptr<FinishedQueue> finished;
  std::map<uint64_t, PendingUpload> uploads;
  // Requests of the session in flight now.
  size_t in_flight = 0;
  // The phone's own live view, while it asked for one.
  std::optional<LiveView> live;
  LiveOptions live_options;
};

// Acts on every kind but a drop; reports each failure to the phone itself.
std::optional<InFlightRequest> DispatchFromPhone(FromPhone m, PhoneRequests& s);

// Starts the request's task: forwarding to the server, then its id on the
// finished queue unless aborted first.
InFlightRequest StartForwarding(PhoneRequests& s, uint64_t id, CheckedRequest request,
                                std::optional<nlohmann::json> body, std::optional<UploadFile> upload);

}  // namespace kuv::desktop::remote
