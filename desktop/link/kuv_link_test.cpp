// kuv-link as a process against a server's side played on loopback: the
// page's commands on its standard input, its events on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>

#include "shared/browser/testlisteners.h"
#include "shared/link/testpeer.h"
#include "testing/httpserver.h"
#include "testing/peer.h"

namespace kuv::desktop {
namespace {

namespace asio = boost::asio;
using testing::Peer;
using testing::PeerRead;
using testing::PeerSend;
using testing::PeerSocket;

constexpr std::string_view kToken = "page-token-91";

// Runs the program with its three standard streams on pipes. Send writes a command and Line waits
// for one line of output; Finish ends the input and collects standard error, after which Send must
// not be called again. The destructor closes the input before it waits, because the program's
// command loop ends only at the end of its input or by a signal.
class LinkProgram {
 public:
  LinkProgram(const std::string& server, const std::string& state) {
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec drops the child's spare copies of the pipe ends, while the copies dup2 makes
    // stay open. Without it the program would hold the writing end of its own standard input and
    // never see that input end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execl(KUV_LINK_PROGRAM, "kuv-link", "--server", server.c_str(), "--state", state.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = ::fdopen(in[1], "w");
    out_ = ::fdopen(out[0], "r");
    err_fd_ = err[0];
  }
  ~LinkProgram() {
    // Null after Finish, which has closed it already.
    if (in_ != nullptr) std::fclose(in_);
    // Where a test has reaped the process itself, this wait finds no such child and returns at
    // once.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(out_);
    ::close(err_fd_);
  }
  void Send(std::string_view line) {
    // A string_view need not end in a null byte, so its length is passed along. The flush matters
    // because a stream on a pipe is buffered in full, and the command would otherwise stay in this
    // process.
    std::fprintf(in_, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(in_);
  }
  // Silence and the end of output come back as marker words, not as a failure, so that the
  // caller's comparison shows which of the two happened.
  std::string Line() {
    pollfd wait{.fd = ::fileno(out_), .events = POLLIN, .revents = 0};
    if (::poll(&wait, 1, 20'000) <= 0) return "<nothing within 20 s>";
    char buf[512];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "<end>";
    std::string s(buf);
    // fgets keeps the newline; it goes, so that callers compare the bare words.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Ends its input and reads all it wrote on standard error.
  std::string Finish() {
    std::fclose(in_);
    in_ = nullptr;
    std::string all;
    char buf[4096];
    // Reads until every writing end of the pipe is closed, which for the program itself means
    // until it has ended. The log is therefore complete when it is returned.
    for (ssize_t n; (n = ::read(err_fd_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  int err_fd_ = -1;
};

TEST(LinkProgram, LinksOnAGoodTokenAndAsksAgainOnABadOne) {
  std::atomic<int> refused{0};
  Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string) -> asio::awaitable<void> {
    auto hello = co_await PeerRead(*ws);
    boost::system::error_code ec;
    // The whole member with its quotes is looked for, so a token that merely contains the right
    // one is refused as well.
    if (hello.find(fmt::format(R"("token":"{}")", kToken)) == std::string::npos) {
      ++refused;
      co_await ws->async_close(boost::beast::websocket::close_code::policy_error,
                               asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    co_await PeerSend(*ws, R"({"type":"linked"})", false);
    // Keeps the connection open until a read brings something other than a text message; returning
    // sooner would end the link under the test.
    while ((co_await PeerRead(*ws)).starts_with("text")) {
    }
  });
  auto state = std::filesystem::temp_directory_path() / fmt::format("kuvlink-prog-{}", ::getpid());
  std::filesystem::create_directories(state);
  LinkProgram program(peer.Server(), state.string());
  program.Send("link_up");
  // Asked before any link_start, so no connection can exist yet.
  EXPECT_EQ(program.Line(), "link_up false");
  program.Send("link_start garbage");
  EXPECT_EQ(program.Line(), "link://needs-token");
  program.Send(fmt::format("link_start {}", kToken));
  EXPECT_EQ(program.Line(), "link://state true");
  program.Send("link_up");
  EXPECT_EQ(program.Line(), "link_up true");
  program.Send("link_stop");
  EXPECT_EQ(program.Line(), "link://state false");
  auto log = program.Finish();
  // At least one: the test does not fix how often the program tries a token before it asks for
  // another.
  EXPECT_GE(refused.load(), 1);
  EXPECT_NE(log.find("link: linked\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  // Nor in its arguments.
  std::filesystem::remove_all(state);
}

// A browser call through the program, on a page served on loopback, and
// the browser the call started gone once the program is told to stop.
TEST(LinkProgram, AnswersBrowserCallsAndStopsTheBrowserOnSigterm) {
  if (!std::filesystem::is_regular_file("/usr/lib/chromium/chromium-headless-shell")) {
    KUV_PEER_MISSING() << "chromium-headless-shell is not installed (scripts/install-deps test installs it)";
  }
  kuv::testing::LoopbackServer site([](const kuv::testing::HTTPRequest&, kuv::testing::HTTPResponse& res) {
    res.set(boost::beast::http::field::content_type, "text/html");
    res.body() = "<title>Linked page</title><p>through the link</p>";
  });
  std::string hello;
  std::string answer;
  std::promise<void> answered;
  // One handler plays both kinds of connection, told apart by the target: the link itself, which
  // announces a ticket, and the call connection the program then opens, which carries the tool
  // call and its answer.
  Peer peer([&](std::shared_ptr<PeerSocket> ws, std::string target) -> asio::awaitable<void> {
    if (target == "/v1/link") {
      hello = co_await PeerRead(*ws);
      co_await PeerSend(*ws, R"({"type":"linked"})", false);
      co_await PeerSend(*ws, R"({"type":"open","ticket":"B-1","kind":"call","host":"127.0.0.1","port":1})", false);
      while ((co_await PeerRead(*ws)).starts_with("text")) {
      }
      co_return;
    }
    (void)co_await PeerRead(*ws);
    // In the format string doubled braces stand for single ones, so only the page's URL is filled
    // in.
    co_await PeerSend(*ws,
                      fmt::format(R"({{"tool":"browser","call":"c1","args":{{"action":"navigate","url":"{}",)"
                                  R"("conversation":4,"workspace":1}}}})",
                                  site.URL("/linked")),
                      true);
    co_await PeerSend(*ws, "", true);
    answer = co_await PeerRead(*ws);
    // Set after `answer` is stored: the test waits on this promise before it reads `hello` and
    // `answer`, which makes both writes visible to it without a lock.
    answered.set_value();
  });
  auto state = std::filesystem::temp_directory_path() / fmt::format("kuvlink-browser-{}", ::getpid());
  std::filesystem::create_directories(state);
  LinkProgram program(peer.Server(), state.string());
  program.Send(fmt::format("link_start {}", kToken));
  EXPECT_EQ(program.Line(), "link://state true");
  // An ASSERT, since going on after a timeout would read strings the handler may still be writing.
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(hello.find(R"("browser":5)"), std::string::npos) << hello;
  EXPECT_TRUE(answer.starts_with(R"(binary:{"ok":true,"content":{"snapshot":)")) << answer;
  EXPECT_NE(answer.find(R"("title":"Linked page")"), std::string::npos) << answer;

  // Stays 0 when the file is missing or holds no number. The check for more than 1 must come
  // before the kill below, where 0 would mean the test's own process group.
  pid_t browser = 0;
  std::ifstream(state / "browser-profile" / "supervised.pid") >> browser;
  ASSERT_GT(browser, 1);
  // The program drives its browser through a pipe of its own: no DevTools
  // port is there for anyone else on the computer to connect to.
  EXPECT_EQ(kuv::desktop::browser::testing::GroupListeners(browser), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(state / "browser-profile" / "DevToolsActivePort"));
  // The input is still open here, so it is the signal and not the end of input that stops the
  // program.
  ASSERT_EQ(::kill(program.Pid(), SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program.Pid(), &status, 0), program.Pid());
  // The program stops its browser first and then raises the signal again with its default action,
  // so dying by SIGTERM also shows that its handling ran through. That order is why the browser
  // can be checked right after the wait.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // The browser was its process group's leader: nothing of it is left.
  EXPECT_NE(::kill(browser, 0), 0);
  std::filesystem::remove_all(state);
}

// Browser calls through the program, one after another, each on a call
// connection of its own that the server's side opens with a ticket.
class BrowserCalls {
 public:
  // `answers_` gets its full size up front, so each call connection writes to a slot that already
  // exists and nothing moves.
  explicit BrowserCalls(std::vector<std::string> args) : args_(std::move(args)), answers_(args_.size()) {
    peer_ = std::make_unique<Peer>([this](std::shared_ptr<PeerSocket> ws, std::string target) -> asio::awaitable<void> {
      if (target == "/v1/link") {
        (void)co_await PeerRead(*ws);
        co_await PeerSend(*ws, R"({"type":"linked"})", false);
        asio::steady_timer tick(co_await asio::this_coro::executor);
        for (size_t i = 0; i < args_.size(); ++i) {
          co_await PeerSend(
              *ws, fmt::format(R"({{"type":"open","ticket":"B-{}","kind":"call","host":"127.0.0.1","port":1}})", i),
              false);
          // The next ticket goes out only when call i has its answer: for i = 0 the loop runs
          // while `answered_` is 0. This keeps `next_` in step with the tickets. Waiting on a
          // timer leaves the executor free to run the call's own coroutine meanwhile.
          while (answered_.load() <= i) {
            tick.expires_after(std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
          }
        }
        while ((co_await PeerRead(*ws)).starts_with("text")) {
        }
        co_return;
      }
      (void)co_await PeerRead(*ws);
      const size_t i = next_++;
      co_await PeerSend(*ws, fmt::format(R"({{"tool":"browser","call":"c{}","args":{}}})", i, args_[i]), true);
      co_await PeerSend(*ws, "", true);
      answers_[i] = co_await PeerRead(*ws);
      // The answer is stored before the count rises, and only the last call sets the promise. With
      // no calls nothing sets it, and Answers gives an empty list after its limit.
      if (++answered_ == args_.size()) done_.set_value();
    });
  }
  std::string Server() const { return peer_->Server(); }
  // Every answer, once all came within 30 s.
  std::vector<std::string> Answers() {
    // A promise hands out its future once, so Answers may be called only once on an object.
    if (done_.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
    return answers_;
  }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> answers_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> answered_{0};
  std::promise<void> done_;
  // Declared last and so destroyed first, while the members its handler uses still exist.
  std::unique_ptr<Peer> peer_;
};

// A sign-in saved in one run of the program is put back in the next, by
// a browser that never saw it, on the first visit only.
TEST(LinkProgram, PutsASavedSignInBackAfterARestart) {
  if (!std::filesystem::is_regular_file("/usr/lib/chromium/chromium-headless-shell")) {
    KUV_PEER_MISSING() << "chromium-headless-shell is not installed (scripts/install-deps test installs it)";
  }
  kuv::testing::LoopbackServer site([](const kuv::testing::HTTPRequest&, kuv::testing::HTTPResponse& res) {
    res.set(boost::beast::http::field::content_type, "text/html");
    // The script notes the cookie and token it finds before it sets any, so `window.found` tells
    // what was there before this load. Only the address ending in "?sign-in" sets them.
    res.body() =
        "<title>Sign-in</title><script>window.found = {cookie: document.cookie, token: localStorage.getItem('token')};"
        "if (location.search === '?sign-in') { document.cookie = 'sid=s-42; path=/'; localStorage.setItem('token', "
        "'t-7'); }</script>";
  });
  auto call = [](const std::string& args) { return fmt::format(R"({{"conversation":4,"workspace":1,{}}})", args); };
  const std::string page = site.URL("/account");
  const std::string navigate = call(fmt::format(R"("action":"navigate","url":"{}")", page));
  auto state = std::filesystem::temp_directory_path() / fmt::format("kuvlink-signin-{}", ::getpid());
  std::filesystem::create_directories(state);
  // One run of the program over the shared state folder. The peer comes first because the program
  // needs its address, and it outlives the program, being destroyed after it.
  auto run = [&](std::vector<std::string> calls) {
    BrowserCalls peer(std::move(calls));
    LinkProgram program(peer.Server(), state.string());
    program.Send(fmt::format("link_start {}", kToken));
    EXPECT_EQ(program.Line(), "link://state true");
    auto answers = peer.Answers();
    EXPECT_EQ(::kill(program.Pid(), SIGTERM), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(program.Pid(), &status, 0), program.Pid());
    return answers;
  };

  auto first =
      run({call(fmt::format(R"("action":"navigate","url":"{}?sign-in")", page)), call(R"("action":"save_session")")});
  ASSERT_EQ(first.size(), 2U);
  // Nothing has been saved yet, so the first visit must not report a sign-in put back.
  EXPECT_EQ(first[0].find("signed_in"), std::string::npos) << first[0];
  EXPECT_NE(first[1].find(fmt::format(R"("saved":"127.0.0.1_{}")", site.Port())), std::string::npos) << first[1];
  // The next browser starts from an empty profile: what the page finds
  // can only have come from the saved file.
  std::filesystem::remove_all(state / "browser-profile");

  // The script between the two visits reads what the first one found; the second visit must then
  // carry no note.
  auto second = run({navigate, call(R"("action":"exec_js","script":"return window.found;")"), navigate});
  ASSERT_EQ(second.size(), 3U);
  EXPECT_NE(second[0].find(R"("signed_in":"a saved sign-in for this site was put back)"), std::string::npos)
      << second[0];
  // These values were noted while the page loaded, so the sign-in was in place before the page's
  // own script ran.
  EXPECT_NE(second[1].find(R"("js_result":{"cookie":"sid=s-42","token":"t-7"})"), std::string::npos) << second[1];
  EXPECT_EQ(second[2].find("signed_in"), std::string::npos) << second[2];
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace kuv::desktop
