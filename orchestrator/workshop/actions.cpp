/*
 * Sends HTTP requests to an app on this machine through libcurl and turns its JSON list of actions
 * into records. CallApp makes each exchange; RunAction and FetchActions build on it. FetchActions
 * passes the answer through DecodeActions and then drops the entries ActionProblem objects to.
 * SaveActions writes a list into the app folder, and SavedActions reads it back with the same
 * decoder but without that second check. Requests over TCP draw on one connection pool shared by
 * all threads, while an app with a sockets folder gets a new connection for each request.
 */
#include "workshop/actions.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/jsonenc.h"
#include "base/syserror.h"
#include "curlhttp/curlhttp.h"
#include "privatefile/privatefile.h"

namespace kuv::workshop {

namespace {

// 1,048,576 bytes. A longer body does not fail CallApp, which returns the part up to the limit; a
// list cut this way then fails in DecodeActions.
constexpr size_t kAnswerLimit = 1 << 20;
// The longest a request may take. A context deadline can shorten it but not extend it.
constexpr auto kRequestLimit = std::chrono::seconds(60);
constexpr std::string_view kIdentityHeader = "X-KUV-Identity";

// The connections to apps on TCP, kept between requests and shared by every
// thread: libcurl's share handle with the locks it asks for.
class SharedConnections {
 public:
  // The lock functions and their user pointer are set before connections are shared, so no request
  // can use the pool without its locks.
  SharedConnections() {
    curlhttp::GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // libcurl holds the address of this object for its lock calls, so the object has to stay where
  // it was built.
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;

  CURLSH* get() const { return share_; }

 private:
  // The kind of access is ignored: a reader takes the mutex exclusively, just as a writer does.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedConnections*>(user)->locks_[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedConnections*>(user)->locks_[Slot(data)].unlock();
  }
  // Each kind of shared data has its own mutex, and the remainder keeps the index inside the
  // array.
  static size_t Slot(curl_lock_data data) { return static_cast<size_t>(data) % kSlots; }

  static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kSlots> locks_;
};

// Lives as long as the program: connections may be in use until the end.
SharedConnections& TCPConnections() {
  // The first caller builds the object, and the language makes other threads wait until it is
  // complete.
  static auto* shared = new SharedConnections();
  return *shared;
}

// The first character must be a letter and the length 1 to 32: "a_1" passes, "1a" and "a-b" do
// not. The explicit ranges keep the answer independent of the locale.
bool NameSound(std::string_view name) {
  if (name.empty() || name.size() > 32 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A missing key and a null both give an empty text, which leaves it to ActionProblem to decide
// whether the field was required. Only a value of another type is an error.
base::Result<std::string> ActionsText(const base::Json& v, const char* key) {
  if (!v.contains(key) || v[key].is_null()) return std::string();
  if (!v[key].is_string()) return base::Fail(fmt::format("{} is not a text", key));
  return v[key].get<std::string>();
}

// One JSON array of actions; keys it does not know are passed over.
base::Result<std::vector<ActionInfo>> DecodeActions(std::string_view body) {
  auto read = base::ReadJson(body);
  if (!read) return base::Fail(read.error());
  const base::Json list = std::move(*read);
  if (list.is_null()) return std::vector<ActionInfo>{};
  if (!list.is_array()) return base::Fail("the list is not a JSON array");
  std::vector<ActionInfo> out;
  for (const auto& v : list) {
    // A null element becomes a blank action. FetchActions drops it later, because an empty name is
    // not sound.
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_object()) return base::Fail("an action is not a JSON object");
    ActionInfo a;
    // The first element is spelled as std::pair so that the type of the whole list can be deduced
    // from it; the other braces then convert to that type.
    for (auto [key, into] :
         {std::pair{"name", &a.Name}, {"title", &a.Title}, {"description", &a.Description}, {"group", &a.Group}}) {
      auto t = ActionsText(v, key);
      if (!t) return base::Fail(t.error());
      *into = std::move(*t);
    }
    // The schema is kept as JSON text written out again from the parsed value. A null input
    // becomes the text "null", which ActionProblem rejects, whereas a missing one stays empty and
    // is allowed.
    if (v.contains("input")) a.Input = v["input"].dump();
    if (v.contains("changes") && !v["changes"].is_null()) {
      if (!v["changes"].is_boolean()) return base::Fail("changes is not true or false");
      a.Changes = v["changes"].get<bool>();
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string ActionsFile(const std::string& app_folder) {
  return (std::filesystem::path(app_folder) / ".kuv" / "actions.json").string();
}

}  // namespace

std::string SocketFile(std::string_view sockets, int port) {
  return (std::filesystem::path(sockets) / fmt::format("{}.sock", port)).string();
}

// On a socket the host "app" only fills the URL and the Host header; the connection goes to the
// socket file. The path is appended as it is, so it must bring its own leading slash.
std::string Addr::URL(std::string_view path) const {
  if (!Sockets.empty()) return fmt::format("http://app{}", path);
  return fmt::format("http://127.0.0.1:{}{}", Port, path);
}

// The context is looked at once, before connecting. The caller owns the returned descriptor, and
// on a failure the UniqueFd closes it on the way out.
base::Result<base::UniqueFd> Addr::Dial(const base::Context& ctx) const {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!Sockets.empty()) {
    const std::string file = SocketFile(Sockets, Port);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte must remain for the terminating zero, which the copy below includes. With the 108
    // bytes Linux gives sun_path, a path of 107 characters fits and one of 108 is refused.
    if (file.size() >= sizeof addr.sun_path) return base::Fail(fmt::format("dial {}: the path is too long", file));
    std::memcpy(addr.sun_path, file.c_str(), file.size() + 1);
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // connect is skipped when socket failed, so errno belongs to whichever of the two calls went
    // wrong.
    if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return base::Fail(base::Errorf("dial {}: {}", file, base::ErrnoText(errno)));
    }
    return fd;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Address and port are stored in network byte order.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(Port));
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Errorf("dial 127.0.0.1:{}: {}", Port, base::ErrnoText(errno)));
  }
  return fd;
}

// The schema goes in as a JSON value, not as a quoted string, so DecodeActions can turn it back
// into the same kind of text. An empty Input leaves the key out, which reads back as empty.
void to_json(base::Json& j, const ActionInfo& a) {
  j = {{"name", a.Name}, {"title", a.Title}, {"description", a.Description}};
  if (!a.Input.empty()) j["input"] = base::ParseJsonValue(a.Input);
  j["changes"] = a.Changes;
  j["group"] = a.Group;
}

// Reports the first problem only, in the order name, texts, input. The two unnamed parameters have
// no bearing on the result.
std::string ActionProblem(std::string_view name, std::string_view title, std::string_view description,
                          std::string_view input, bool, std::string_view) {
  if (!NameSound(name)) return "its name must be lower-case words joined by underscores, at most 32 characters";
  if (title.empty() || description.empty()) return "it needs a Title and a Description";
  if (input.empty()) return "";
  base::Json schema = base::ParseJsonValue(input);
  // The type must be the plain string "object"; a list such as ["object"] is refused. The order of
  // the tests matters, since "type" is looked up only in an object that has it.
  if (!schema.is_object() || !schema.contains("type") || schema["type"] != "object") {
    return R"(its Input must be a JSON Schema object: {"type":"object","properties":{...}})";
  }
  return "";
}

// A failure before any status arrives reads "reach the app", one after it reads "read the app's
// answer". Any status that does arrive, 500 included, is returned as an answer for the caller to
// judge.
base::Result<ActionAnswer> CallApp(const base::Context& ctx, const Addr& addr, std::string_view token,
                                   std::string_view method, std::string_view path, std::string_view body) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  if (auto deadline = ctx.Deadline()) {
    // Rounding up keeps a remainder of 0.4 ms at 1 ms instead of 0. With 1.5 s left the limit is
    // 1500 ms, not 60000.
    limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()));
  }
  if (auto err = ctx.Err()) return base::Fail(base::Errorf("reach the app: {}", *err));
  // A limit of 0 must not reach libcurl, which takes it to mean no time limit at all.
  if (limit.count() <= 0) return base::Fail(base::Errorf("reach the app: {}", base::ErrDeadlineExceeded));

  useragent::Headers headers{{std::string(kIdentityHeader), std::string(token)}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  ActionAnswer answer;
  useragent::Headers answer_headers;
  // The collector fills the answer while the transfer runs, so the answer and its headers are
  // declared before it and outlive it.
  curlhttp::Collector collector(ctx, answer.Body, answer_headers, kAnswerLimit);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Fail("reach the app: the HTTP client could not start");
  char detail[CURL_ERROR_SIZE] = {};
  curlhttp::HeaderList lines(headers);
  // libcurl may by itself announce a large body with "Expect: 100-continue" and wait for the app
  // to agree before sending it.
  lines.Suppress("Expect");
  const std::string url = addr.URL(path);
  // libcurl wants zero-terminated text, which a string_view does not promise, so the method is
  // copied into a string that lives until the transfer ends.
  const std::string method_text(method);
  const std::string socket = addr.Sockets.empty() ? "" : SocketFile(addr.Sockets, addr.Port);
  curlhttp::SetBasics(curl, url, detail);
  // curl_easy_setopt is variadic and converts nothing, so the number has to be passed as a long.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.get());
  curlhttp::Collect(curl, collector);
  if (socket.empty()) {
    curl_easy_setopt(curl, CURLOPT_SHARE, TCPConnections().get());
  } else {
    // A socket's connections are not kept: each request dials the file anew.
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  }
  // HEAD needs its own option, because changing only the method word would leave libcurl waiting
  // for a body. A GET with a body is named explicitly, since setting post fields would otherwise
  // turn it into a POST.
  if (method_text == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method_text != "GET" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  if (curlhttp::SendsBody(method_text, body)) {
    // The size is given because the body need not end in a zero byte. libcurl does not copy the
    // body, so the caller's text must stay alive until the transfer is over.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  }
  const CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no response line came, which is how the code below tells a failed connection from
  // a broken answer. It must be read before the handle is cleaned up.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return base::Fail(base::Errorf("reach the app: {}", *ctx.Err()));
  // The buffer holds libcurl's detailed message when there is one; otherwise the general text for
  // the code is used.
  const std::string why = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
  if (status == 0) {
    // A timeout in libcurl gives the same error as a deadline that had passed before the request.
    if (rc == CURLE_OPERATION_TIMEDOUT) return base::Fail(base::Errorf("reach the app: {}", base::ErrDeadlineExceeded));
    return base::Fail(base::Errorf("reach the app: {}", base::Error(why)));
  }
  // Stopping at the size limit also ends the transfer with an error code, but it counts as a
  // success with a shortened body.
  if (rc != CURLE_OK && !collector.StoppedAtLimit(rc)) {
    return base::Fail(base::Errorf("read the app's answer: {}", base::Error(why)));
  }
  answer.Status = static_cast<int>(status);
  return answer;
}

base::Result<ActionAnswer> RunAction(const base::Context& ctx, const Addr& addr, std::string_view token,
                                     std::string_view name, std::string_view input) {
  return CallApp(ctx, addr, token, "POST", fmt::format("/api/kuv/actions/{}", name), input.empty() ? "{}" : input);
}

base::Result<std::vector<ActionInfo>> FetchActions(const base::Context& ctx, const Addr& addr, std::string_view token) {
  auto answer = CallApp(ctx, addr, token, "GET", "/api/kuv/actions", "");
  if (!answer) {
    // The cause without the call's own words: the list has its own.
    const base::Error cause = answer.error().Causes().empty() ? answer.error() : answer.error().Causes().front();
    return base::Fail(base::Errorf("ask the app what it can do: {}", cause));
  }
  // Only 200 is taken as a list. Past this point malformed JSON or a wrongly typed field fails the
  // whole list, while an entry that is merely unsound is left out.
  if (answer->Status != 200)
    return base::Fail(fmt::format("the app answered {} when asked what it can do", answer->Status));
  auto listed = DecodeActions(answer->Body);
  if (!listed) return base::Fail(base::Errorf("read what the app can do: {}", listed.error()));
  std::vector<ActionInfo> sound;
  for (auto& a : *listed) {
    if (ActionProblem(a.Name, a.Title, a.Description, a.Input, a.Changes, a.Group).empty())
      sound.push_back(std::move(a));
  }
  return sound;
}

base::Result<> SaveActions(const std::string& app_folder, const std::vector<ActionInfo>& actions) {
  // Starting from an array makes an empty list write "[]" rather than "null".
  base::Json list = base::Json::array();
  for (const auto& a : actions) list.push_back(a);
  return privatefile::WriteReplacing(ActionsFile(app_folder), list.dump());
}

base::Result<std::vector<ActionInfo>> SavedActions(const std::string& app_folder) {
  auto text = privatefile::ReadIfExists(ActionsFile(app_folder));
  if (!text) return base::Fail(text.error());
  // The outer value tells whether reading worked, the inner one whether there was a file. No file
  // counts as an empty list, not an error.
  if (!*text) return std::vector<ActionInfo>{};
  auto listed = DecodeActions(**text);
  if (!listed) return base::Fail(base::Errorf("read what the app can do: {}", listed.error()));
  return listed;
}

}  // namespace kuv::workshop
