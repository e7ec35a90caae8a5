/*
 * Runs the app calls against a real HTTP server inside the test process, and the saved list
 * against a temporary folder. App listens on a loopback port or a unix socket, serves each
 * connection on its own thread and records what it receives, while Listing supplies the answers.
 * The Actions tests run once per transport, with the parameter true for the socket. Recorded
 * requests and connections share one mutex, so a test can ask for them while the server is
 * running. The remaining tests cover addresses, the kept file and the rules for a sound action.
 */
#include "workshop/actions.h"
#include "testing/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace kuv::workshop {
namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A running app of the test: answers each request with the handler, on a
// loopback port or on a socket in a sockets folder, keeps connections open
// while the client does, and keeps what it was sent.
class App {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  // In both branches the thread starts last, when the acceptor is already listening and the
  // address is set. A test can therefore connect as soon as the constructor returns.
  App(bool on_socket, Handler handler) : handler_(std::move(handler)) {
    if (on_socket) {
      // The process id and the counter together give each app its own folder, also when several
      // test processes share the temporary directory.
      static int n = 0;
      sockets_ = fmt::format("{}/sockets{}-{}", ::testing::TempDir(), ::getpid(), ++n);
      fs::create_directories(sockets_);
      // Nothing listens on this port; on a socket the number only names the file, here 4312.sock.
      const int port = 4312;
      local_ = std::make_unique<boost::asio::local::stream_protocol::acceptor>(
          ioc_, boost::asio::local::stream_protocol::endpoint(SocketFile(sockets_, port)));
      addr_ = Addr{.Port = port, .Sockets = sockets_};
      thread_ = std::thread([this] { Serve(*local_); });
    } else {
      // Port 0 lets the system choose a free port, which is read back for the address below.
      tcp_ = std::make_unique<boost::asio::ip::tcp::acceptor>(
          ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
      addr_ = Addr{.Port = tcp_->local_endpoint().port()};
      thread_ = std::thread([this] { Serve(*tcp_); });
    }
  }
  // The order matters: set the flag, wake and join the accepting thread, and only then close and
  // join the conversations. Once the accepting thread is gone, no new conversation can appear.
  ~App() {
    stopping_ = true;
    // A blocking accept wakes only for a connection.
    boost::system::error_code ec;
    if (tcp_) {
      boost::asio::ip::tcp::socket poke(ioc_);
      poke.connect(tcp_->local_endpoint(), ec);
    } else {
      boost::asio::local::stream_protocol::socket poke(ioc_);
      poke.connect(local_->local_endpoint(), ec);
    }
    thread_.join();
    std::vector<std::thread> conversations;
    {
      std::lock_guard lock(mu_);
      // Wakes the conversations still waiting on a kept connection.
      for (auto& close : closers_) close();
      // The threads are moved out and joined without the lock, because a conversation takes the
      // same mutex to record a request and could otherwise never finish.
      conversations = std::move(conversations_);
    }
    for (auto& t : conversations) t.join();
    if (!sockets_.empty()) fs::remove_all(sockets_);
  }

  const Addr& Address() const { return addr_; }
  // Counts the connections accepted so far, not the open ones, since finished conversations stay
  // in the list.
  int Connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conversations_.size());
  }
  // Returns a copy, so the caller can read it while later requests are being recorded.
  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Accepts connections until the app is stopped. The template lets the same loop serve both the
  // TCP and the unix acceptor.
  template <typename Acceptor>
  void Serve(Acceptor& acceptor) {
    using Socket = typename Acceptor::protocol_type::socket;
    while (!stopping_) {
      // Shared by the closer and the conversation thread, so closing is still valid after the
      // conversation has ended.
      auto socket = std::make_shared<Socket>(ioc_);
      boost::system::error_code ec;
      acceptor.accept(*socket, ec);
      // The destructor's own connection ends up here with the flag set, so it is neither served
      // nor counted.
      if (ec || stopping_) return;
      // Held while the thread starts. The conversation needs the same lock before it can answer,
      // so a client that has its answer finds its connection already counted.
      std::lock_guard lock(mu_);
      closers_.push_back([socket] {
        boost::system::error_code ignored;
        // Shutting down both directions makes a read that is blocked on this socket return.
        socket->shutdown(Socket::shutdown_both, ignored);
      });
      conversations_.emplace_back([this, socket] { Converse(*socket); });
    }
  }

  // Handles requests on one connection in turn, until the client closes it, asks for no further
  // use, or a read or write fails.
  template <typename Socket>
  void Converse(Socket& socket) {
    // Lives across the loop because one read may already take in bytes of the next request.
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      Request req;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      {
        // Recorded before the answer is written, so a request whose answer has arrived is already
        // in Seen().
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      Response res{http::status::ok, req.version()};
      handler_(req, res);
      // The answer follows the client's wish to keep the connection. The payload is prepared after
      // the handler has set the body, so that the length header fits it and the client knows where
      // the answer ends.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // Called from several conversation threads at once without a lock, so a handler must not change
  // shared state unguarded. The one from Listing only reads what it captured.
  Handler handler_;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> tcp_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> local_;
  std::string sockets_;
  Addr addr_;
  // Written by the destructor and read by the accepting thread, hence atomic.
  std::atomic<bool> stopping_{false};
  // Guards the three lists below: requests, closers and conversations.
  std::mutex mu_;
  std::vector<Request> seen_;
  std::vector<std::function<void()>> closers_;
  std::vector<std::thread> conversations_;
  std::thread thread_;
};

// Answers the list with `list` and every other request with its own
// method and body.
App::Handler Listing(std::string list, http::status status = http::status::ok) {
  return [list = std::move(list), status](const Request& req, Response& res) {
    if (req.target() == "/api/kuv/actions") {
      res.result(status);
      res.body() = list;
    } else if (req.target() == "/big") {
      // Three times the size limit, with a status of its own, so a test can see that the status
      // survives when the body is cut.
      res.result(http::status::accepted);
      res.body() = std::string(3 << 20, 'x');
    } else {
      res.result(http::status::created);
      res.body() = fmt::format("{} {}", std::string(req.method_string()), req.body());
    }
  };
}

// Eight entries, of which three are sound: find_note, plain and the last one. The others fail by a
// capital letter, an empty description, an input of type array, an input that is a string, and a
// name of 33 characters. The last name has exactly 32: 26 letters, an underscore and five more.
const std::string kSoundList =
    R"([{"name":"Add_note","title":"Add","description":"d"},)"
    R"({"name":"add_note","title":"Add","description":""},)"
    R"({"name":"list_notes","title":"List","description":"d","input":{"type":"array"}},)"
    R"({"name":"find_note","title":"Find","description":"Finds a note","input":{"type":"object","properties":{}},"changes":false,"group":"Notes","extra":1},)"
    R"({"name":"plain","title":"Plain","description":"no input","changes":true},)"
    R"({"name":"texty","title":"T","description":"d","input":"object"},)"
    R"({"name":"abcdefghijklmnopqrstuvwxyz_abcdef","title":"T","description":"d"},)"
    R"({"name":"abcdefghijklmnopqrstuvwxyz_abcde","title":"T","description":"d"}])";

class Actions : public ::testing::TestWithParam<bool> {};

TEST_P(Actions, ListedAndCalled) {
  App app(GetParam(), Listing(kSoundList));
  const base::Context ctx = base::Context::Background();
  auto list = FetchActions(ctx, app.Address(), "the-token");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> names;
  for (const auto& a : *list) names.push_back(a.Name);
  // The sound actions keep the order in which the app listed them.
  EXPECT_EQ(names, (std::vector<std::string>{"find_note", "plain", "abcdefghijklmnopqrstuvwxyz_abcde"}));
  EXPECT_EQ((*list)[0].Input, R"({"type":"object","properties":{}})");
  EXPECT_EQ((*list)[0].Group, "Notes");
  EXPECT_TRUE((*list)[1].Changes);

  // The empty input is sent as "{}", which the app echoes after the method. Its 201 comes back as
  // an ordinary answer, since only the list insists on 200.
  auto ran = RunAction(ctx, app.Address(), "the-token", "find_note", "");
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->Status, 201);
  EXPECT_EQ(ran->Body, "POST {}");
  auto with_input = RunAction(ctx, app.Address(), "the-token", "find_note", R"({"q":"milk"})");
  ASSERT_TRUE(with_input);
  EXPECT_EQ(with_input->Body, R"(POST {"q":"milk"})");

  auto got = CallApp(ctx, app.Address(), "the-token", "GET", "/api/notes?x=1", "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Body, "GET ");
  auto deleted = CallApp(ctx, app.Address(), "the-token", "DELETE", "/api/notes/3", "");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->Body, "DELETE ");

  // The app sends 3 MiB; the call succeeds with the first one and the app's status.
  auto big = CallApp(ctx, app.Address(), "the-token", "GET", "/big", "");
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->Status, 202);
  EXPECT_EQ(big->Body, std::string(1 << 20, 'x'));

  auto seen = app.Seen();
  // Makes sure the fixed positions used below exist. Position 0 is the list, 1 and 2 are the two
  // runs of find_note, and 3 is the plain GET.
  ASSERT_GE(seen.size(), 5u);
  for (const auto& req : seen) {
    EXPECT_EQ(req[std::string("X-KUV-Identity")], "the-token") << req.target();
    EXPECT_EQ(req[http::field::host], GetParam() ? "app" : fmt::format("127.0.0.1:{}", app.Address().Port));
  }
  EXPECT_EQ(seen[1].target(), "/api/kuv/actions/find_note");
  EXPECT_EQ(seen[1][http::field::content_type], "application/json");
  EXPECT_EQ(seen[3].method(), http::verb::get);
  // A request without a body names no content type.
  EXPECT_EQ(seen[3].count(http::field::content_type), 0u);
  EXPECT_EQ(seen[3].body(), "");
}

TEST_P(Actions, ListFailures) {
  const base::Context ctx = base::Context::Background();
  {
    // The body is a valid empty list, so the failure can only come from the status.
    App app(GetParam(), Listing("[]", http::status::internal_server_error));
    auto got = FetchActions(ctx, app.Address(), "t");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "the app answered 500 when asked what it can do");
  }
  // A list whose JSON runs past the first MiB: the decoder meets the cut.
  std::string long_list = "[";
  const std::string one = R"({"name":"plain","title":"Plain","description":"no input"})";
  while (long_list.size() <= (1 << 20)) long_list += one + ",";
  long_list += one + "]";
  // An action whose input nests far deeper than any writer of the value
  // could follow on a thread's stack.
  const std::string deep = R"([{"name":"deep","title":"Deep","description":"d","input":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}]";
  struct Case {
    const char* name;
    std::string list;
    std::string error;
  };
  // The deep list holds 400,000 brackets, well under 1,048,576 bytes, so it arrives whole and
  // fails by its depth, not by the size limit.
  const Case cases[] = {
      {"longer than 1 MiB", long_list, "read what the app can do: "},
      {"nested too deep", deep, "read what the app can do: the JSON nests deeper than 512 levels"},
      {"not JSON", "<html>", "read what the app can do: "},
      {"an object", R"({"name":"plain"})", "read what the app can do: the list is not a JSON array"},
      {"a name of the wrong type", R"([{"name":3,"title":"t","description":"d"}])",
       "read what the app can do: name is not a text"},
  };
  for (const auto& c : cases) {
    App app(GetParam(), Listing(c.list));
    auto got = FetchActions(ctx, app.Address(), "t");
    ASSERT_FALSE(got) << c.name;
    // Only the start is compared, because for some rows the rest is the JSON reader's own wording.
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.name << ": " << got.error().Message();
  }
  // Exactly 1 MiB still reads.
  std::string exact = R"([{"name":"plain","title":"Plain","description":")";
  // The 3 is the length of the closing quote, brace and bracket. The opening part has 48
  // characters, so 1,048,525 letters are added: 48 + 1,048,525 + 3 = 1,048,576.
  exact += std::string((1 << 20) - exact.size() - 3, 'd') + "\"}]";
  ASSERT_EQ(exact.size(), 1u << 20);
  App app(GetParam(), Listing(exact));
  auto got = FetchActions(ctx, app.Address(), "t");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 1u);
}

// On TCP the connections to apps are kept between requests, and shared by
// requests made at once; on a socket each request dials the file anew.
TEST_P(Actions, ConnectionsKeptOnTCPOnly) {
  App app(GetParam(), Listing("[]"));
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(CallApp(ctx, app.Address(), "t", "GET", "/one", ""));
  // Three requests in a row use a single connection on TCP and three on a socket.
  EXPECT_EQ(app.Connections(), GetParam() ? 3 : 1);

  std::vector<std::thread> callers;
  // Raised from four threads, so it has to be atomic. With five requests each, all 20 must get
  // their own body back.
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto got = CallApp(ctx, app.Address(), "t", "POST", "/at-once", R"({"n":1})");
        if (got && got->Body == R"(POST {"n":1})") ++answered;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered, 20);
  if (!GetParam()) {
    // At most four requests run at once, so beside the connection kept from before no more than
    // four new ones can be needed.
    EXPECT_LE(app.Connections(), 5);
  }
}

// The label turns the parameter into a readable ending for the test names.
INSTANTIATE_TEST_SUITE_P(TCPAndSocket, Actions, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "socket" : "tcp"; });

TEST(Addr, WhereAnAppIs) {
  EXPECT_FALSE(Addr{}.Running());
  const Addr on_socket{.Port = 4312, .Sockets = "/run/kuv/sockets"};
  EXPECT_TRUE(on_socket.Running());
  EXPECT_EQ(SocketFile(on_socket.Sockets, on_socket.Port), "/run/kuv/sockets/4312.sock");
  EXPECT_EQ(on_socket.URL("/api/kuv/actions"), "http://app/api/kuv/actions");
  EXPECT_EQ((Addr{.Port = 8080}).URL("/x"), "http://127.0.0.1:8080/x");

  const base::Context ctx = base::Context::Background();
  // A request written by hand over the dialed descriptor shows that Dial returns a plain connected
  // stream.
  App app(true, Listing("[]"));
  auto fd = app.Address().Dial(ctx);
  ASSERT_TRUE(fd) << fd.error().Message();
  const std::string req = "GET /api/kuv/actions HTTP/1.1\r\nHost: app\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd->Get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[256] = {};
  // Reading one byte less than the buffer leaves a zero at the end, so it can be viewed as text.
  ASSERT_GT(::read(fd->Get(), buf, sizeof buf - 1), 0);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 200")) << buf;

  // The folder does not exist, so connecting fails at once and no server is needed.
  auto gone = Addr{.Port = 1, .Sockets = "/nonexistent"}.Dial(ctx);
  ASSERT_FALSE(gone);
  auto unreachable = CallApp(ctx, Addr{.Port = 1, .Sockets = "/nonexistent"}, "t", "GET", "/", "");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Message().starts_with("reach the app: ")) << unreachable.error().Message();
  auto not_asked = FetchActions(ctx, Addr{.Port = 1, .Sockets = "/nonexistent"}, "t");
  ASSERT_FALSE(not_asked);
  EXPECT_TRUE(not_asked.error().Message().starts_with("ask the app what it can do: "));
  // FetchActions puts its own words in front of the bare cause, so the phrase from CallApp must
  // not appear as well.
  EXPECT_FALSE(not_asked.error().Message().starts_with("ask the app what it can do: reach the app"));
}

TEST(SavedActions, KeptInTheAppFolder) {
  const kuv::testing::TempDir dir("kuv-saved-actions-");
  const fs::path app = dir.Path();
  // The test makes the .kuv folder itself before anything is saved there.
  fs::create_directories(app / ".kuv");
  auto none = SavedActions(app.string());
  ASSERT_TRUE(none) << none.error().Message();
  // A list that was never saved is a success with no entries, unlike the broken file further down.
  EXPECT_TRUE(none->empty());

  const std::vector<ActionInfo> list = {
      {.Name = "find_note", .Title = "Find", .Description = "Finds", .Input = R"({"type":"object"})", .Group = "Notes"},
      {.Name = "plain", .Title = "Plain", .Description = "d", .Changes = true}};
  ASSERT_TRUE(SaveActions(app.string(), list));
  std::ifstream in(app / ".kuv" / "actions.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole text is compared, which fixes the order of the keys and shows that an empty Input
  // writes no "input" key at all.
  EXPECT_EQ(
      text,
      R"([{"name":"find_note","title":"Find","description":"Finds","input":{"type":"object"},"changes":false,"group":"Notes"},)"
      R"({"name":"plain","title":"Plain","description":"d","changes":true,"group":""}])");
  struct stat st {};
  ASSERT_EQ(::stat((app / ".kuv" / "actions.json").c_str(), &st), 0);
  // Read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = SavedActions(app.string());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Input, R"({"type":"object"})");
  EXPECT_TRUE((*back)[1].Changes);

  // Cuts the JSON off in the middle: a file that exists but cannot be read as a list is an error.
  std::ofstream(app / ".kuv" / "actions.json") << "[{";
  auto broken = SavedActions(app.string());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("read what the app can do: "));
}

TEST(ActionProblem, Rules) {
  struct Case {
    std::string name, title, description, input, problem;
  };
  const std::string bad_name = "its name must be lower-case words joined by underscores, at most 32 characters";
  const std::string bad_input = R"(its Input must be a JSON Schema object: {"type":"object","properties":{...}})";
  // An empty last column means the action is sound. The text "{" does not parse and gets the same
  // message as a schema of the wrong type.
  const Case cases[] = {
      {"a", "T", "D", "", ""},
      {"a_1", "T", "D", R"({"type":"object"})", ""},
      {"", "T", "D", "", bad_name},
      {"1a", "T", "D", "", bad_name},
      {"a-b", "T", "D", "", bad_name},
      {"a", "", "D", "", "it needs a Title and a Description"},
      {"a", "T", "D", "null", bad_input},
      {"a", "T", "D", R"({"type":["object"]})", bad_input},
      {"a", "T", "D", "{", bad_input},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActionProblem(c.name, c.title, c.description, c.input, false, ""), c.problem) << c.name << c.input;
  }
}

}  // namespace
}  // namespace kuv::workshop
