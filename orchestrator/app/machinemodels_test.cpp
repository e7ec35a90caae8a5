// Machines listed and read, their models given to workspaces and taken
// away, and downloads followed by their job, against the machine fixture
// on loopback and the test database.
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/turn.h"
#include "app/app_test_util.h"
#include "app/fleet.h"
#include "app/natsstream_test_util.h"
#include "app/vendors.h"
#include "base/clock.h"
#include "base/context.h"
#include "inference/node.h"
#include "model/conversation.h"
#include "node_fixture.h"
#include "queue/natsqueue.h"
#include "queue/queue.h"
#include "run/manager.h"
#include "testing/eventually.h"
#include "worker/worker.h"

namespace kuv::app {
namespace {

using kuv::testing::Eventually;
using testutil::AppTest;

// Both ends use this key: Serve gives it to the fixture, and Store seals it into the record unless
// told otherwise.
constexpr std::string_view kKey = "machine-bearer-key-0123456789";

// Serve starts a machine and Store writes its record. A test that wants the machine reached passes
// the same node id to both, because the certificate is issued for that id and the client is built
// from the record's id.
class MachineModelsTest : public AppTest {
 protected:
  // A machine serving a certificate of this server's authority, stored as
  // if it had joined.
  std::unique_ptr<nodefixture::Node> Serve(const std::string& node_id) {
    auto authority = a->Fleet->MachineAuthority(ctx).value();
    auto key = nodefixture::NewMachineKey();
    auto cert = authority->Issue(key.RequestDER, node_id, {"127.0.0.1"}, std::chrono::system_clock::now()).value();
    return std::make_unique<nodefixture::Node>(nodefixture::Node::Options{
        .CertPEM = cert, .KeyPEM = key.KeyPEM, .Clients = authority, .Key = std::string(kKey), .OnlyTLS12 = false});
  }
  // Writes the record straight to the store, past the checks of joining or adding. An empty
  // sealed_key means kKey, properly sealed; any other value is stored as given, which lets a test
  // plant an unreadable or a wrong key.
  model::InferenceNode Store(const std::string& node_id, const std::string& name, const std::string& base_url,
                             std::string sealed_key = {}) {
    model::InferenceNode n;
    n.NodeID = node_id;
    n.Name = name;
    n.BaseURL = base_url;
    n.Key = sealed_key.empty() ? a->AI->SealCredentials(kKey).value() : sealed_key;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(st->Nodes().Create(ctx, n, {}).has_value());
    return n;
  }
  std::vector<model::AIModel> ModelsOf(int64_t ws) { return st->AIModels().List(ctx, ws).value(); }
};

TEST_F(MachineModelsTest, ListShowsEachMachineAndWhyItCannotBeReached) {
  if (SetUpEnded()) return;
  // A fatal failure inside Build returns only from Build; without this wrapper the test would go
  // on with an app that is not ready.
  ASSERT_NO_FATAL_FAILURE(Build());
  // No machines gives an empty list, not an error.
  EXPECT_TRUE(a->Fleet->Nodes(ctx).value().empty());

  auto good = Serve("nd_good");
  auto busy = Serve("nd_busy");
  // A silenced fixture still takes requests but refuses them, so the problem expected below is its
  // own message and not the sentence for no answer.
  busy->Silence();
  Store("nd_good", "a good", good->Address());
  Store("nd_busy", "b busy", busy->Address());
  // Fails while the client is built, because of the scheme.
  Store("nd_http", "c http", "http://127.0.0.1:1/v1");
  // Fails earlier still, when the key is opened.
  Store("nd_sealed", "d sealed", "https://127.0.0.1:1/v1", "not sealed by this server");
  // Key and address are both acceptable here, so this one gets as far as connecting and finds
  // nobody listening.
  Store("nd_gone", "e gone", "https://127.0.0.1:1/v1");

  auto nodes = a->Fleet->Nodes(ctx);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 5u);
  struct Want {
    bool reachable;
    std::string problem;
  };
  // Matched to the list by position. The names begin with a to e in the order they were stored, so
  // sorting by name or by insertion gives the same result.
  const Want want[] = {{true, ""},
                       {false, "the node is busy"},
                       {false, "this is not a machine of ours"},
                       {false, "this machine's key cannot be read"},
                       {false, "this machine did not answer"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*nodes)[i].Reachable, want[i].reachable) << (*nodes)[i].Name;
    EXPECT_EQ((*nodes)[i].Problem, want[i].problem) << (*nodes)[i].Name;
  }
  EXPECT_EQ((*(*nodes)[0].Info)["name"], "fixture");
  // Empty fields must be left out of the JSON, not sent as empty values.
  EXPECT_FALSE(ToJson((*nodes)[0]).contains("problem"));
  EXPECT_FALSE(ToJson((*nodes)[1]).contains("info"));
}

TEST_F(MachineModelsTest, ModelsGivenToWorkspacesAndTakenAway) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto one = MakeWorkspace("one");
  auto two = MakeWorkspace("two");
  auto owner = MakeUser("owner@example.com", "pw", {one.ID, two.ID});
  const model::Actor actor{owner.ID, owner.Name};
  auto machine = Serve("nd_m");
  machine->AddModel({{"uid", "u1"},
                     {"repo", "org/qwen"},
                     {"handle", "qwen"},
                     {"kind", "chat"},
                     {"facts", {{"architecture", "qwen2"}, {"license", "apache-2.0"}, {"context_length", 32768}}}});
  // Has no facts and a kind outside the registry, which tests the bare description and the fall
  // back to "chat".
  machine->AddModel({{"uid", "u2"}, {"repo", "org/odd"}, {"handle", "odd"}, {"kind", "vision"}});
  auto node = Store("nd_m", "the box", machine->Address());

  auto qwen = a->Fleet->AttachNodeModel(ctx, node.ID, one.ID, "u1", actor);
  ASSERT_TRUE(qwen.has_value()) << qwen.error().Message();
  EXPECT_EQ(qwen->ModelKey, "qwen");
  EXPECT_EQ(qwen->ContextWindow, 32768);
  EXPECT_EQ(qwen->Description, "org/qwen \u00b7 qwen2 \u00b7 apache-2.0");
  // The second attach must return the first record, not create another with the same handle.
  EXPECT_EQ(a->Fleet->AttachNodeModel(ctx, node.ID, one.ID, "u1", actor).value().ID, qwen->ID) << "attached twice";
  auto odd = a->Fleet->AttachNodeModel(ctx, node.ID, one.ID, "u2", actor).value();
  EXPECT_EQ(odd.Type, "chat");
  EXPECT_EQ(odd.Description, "org/odd");
  EXPECT_NE(logs.Text().find("the machine reported a kind the registry does not have"), std::string::npos);
  // From here "qwen" is in both workspaces and "odd" only in the first; the counts of 2 and 1
  // below rest on this.
  ASSERT_TRUE(a->Fleet->AttachNodeModel(ctx, node.ID, two.ID, "u1", actor).has_value());
  auto missing = a->Fleet->AttachNodeModel(ctx, node.ID, two.ID, "nope", actor);
  ASSERT_FALSE(missing.has_value());
  // This text is not among NodeProblem's fixed sentences: it is the machine's refusal, passed
  // through.
  EXPECT_EQ(NodeProblem(missing.error()), "no such model");

  // One vendor per workspace, named after the machine at the time.
  node.Name = "renamed";
  ASSERT_TRUE(st->Nodes().Update(ctx, node, {}).has_value());
  // The vendor is looked up by the machine's id. A lookup by name would miss after the rename and
  // create a second vendor.
  ASSERT_TRUE(a->Fleet->AttachNodeModel(ctx, node.ID, one.ID, "u1", actor).has_value());
  auto vendors = st->Vendors().List(ctx, one.ID).value();
  ASSERT_EQ(vendors.size(), 1u);
  EXPECT_EQ(vendors[0].Name, "the box");

  auto detail = a->Fleet->NodeDetail(ctx, node.ID);
  ASSERT_TRUE(detail.has_value()) << detail.error().Message();
  EXPECT_TRUE(detail->Summary.Reachable);
  ASSERT_EQ(detail->Models.size(), 2u);
  EXPECT_EQ(detail->Models[0].Workspaces.size(), 2u);
  EXPECT_EQ(detail->Models[1].Workspaces.size(), 1u);
  auto body = ToJson(*detail);
  EXPECT_EQ(body["models"][0]["workspaces"][0]["workspace_id"], one.ID);
  EXPECT_TRUE(body["pulls"].is_array());

  ASSERT_TRUE(a->Fleet->DetachNodeModel(ctx, node.ID, one.ID, "odd").has_value());
  // The model is already gone, and that still counts as success.
  ASSERT_TRUE(a->Fleet->DetachNodeModel(ctx, node.ID, one.ID, "odd").has_value()) << "detaching twice";
  // At this point "qwen" is the only model left in either workspace, so both lists must be empty
  // once it is forgotten everywhere.
  ASSERT_TRUE(a->Fleet->ForgetNodeModel(ctx, node.ID, "qwen").has_value());
  EXPECT_TRUE(ModelsOf(one.ID).empty());
  EXPECT_TRUE(ModelsOf(two.ID).empty());
  EXPECT_EQ(st->Vendors().List(ctx, two.ID).value().size(), 1u) << "the machine vendor stays";

  machine->Silence();
  auto silent = a->Fleet->NodeDetail(ctx, node.ID).value();
  // A machine that refuses still yields a detail with its problem, whereas an id without a record
  // is an error.
  EXPECT_FALSE(silent.Summary.Reachable);
  EXPECT_TRUE(silent.Models.empty());
  EXPECT_TRUE(base::Is(a->Fleet->NodeDetail(ctx, node.ID + 100).error(), store::ErrNotFound));
}

// A person's turn through the run manager with a machine's model given to
// the workspace: the machine answers over mutual TLS and the answer is kept.
TEST_F(MachineModelsTest, AMachineModelAnswersAWholeTurn) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("acme");
  auto person = MakeUser("ada@example.com", "pw", {ws.ID});
  auto machine = Serve("nd_chat");
  machine->AddModel({{"uid", "u1"}, {"repo", "org/qwen"}, {"handle", "qwen"}, {"kind", "chat"}});
  auto node = Store("nd_chat", "the box", machine->Address());
  auto given = a->Fleet->AttachNodeModel(ctx, node.ID, ws.ID, "u1", {person.ID, person.Name});
  ASSERT_TRUE(given.has_value()) << given.error().Message();

  model::AgentSession chat;
  chat.WorkspaceID = ws.ID;
  chat.UserID = person.ID;
  chat.Channel = "chat";
  // Must come before the turn is filled in, which needs the session's id.
  ASSERT_TRUE(st->Agent().CreateSession(ctx, chat).has_value());
  agent::Turn t;
  t.WorkspaceID = ws.ID;
  t.UserID = person.ID;
  t.SessionID = chat.ID;
  // The turn's only tie to the machine: the model's record names its vendor, and the vendor names
  // the machine.
  t.ModelID = given->ID;
  t.Prompt = "What runs on this box?";
  auto started = a->Runs->Start(ctx, t);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  // Start returns while the turn is still running, so the run's status and transcript are read
  // only once no run is live.
  ASSERT_TRUE(Eventually([&] { return a->Runs->Live() == 0; }));

  EXPECT_EQ(st->Runs().GetByUID(ctx, ws.ID, (*started)->UID()).value().Status, "completed");
  auto steps = st->Agent().Transcript(ctx, chat.ID);
  ASSERT_TRUE(steps.has_value()) << steps.error().Message();
  // One step for the prompt and one for the answer; a retry or an error step would change the
  // count.
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].Kind, "user");
  EXPECT_EQ((*steps)[1].Kind, "assistant");
  EXPECT_EQ((*steps)[1].Model, "qwen");
  // The answer holds characters of several UTF-8 bytes, so the comparison also fails if bytes are
  // lost or altered on the way.
  EXPECT_EQ((*steps)[1].Text, "Hello, w\xc3\xb6rld \xe2\x80\x94 fine \xe2\x9c\x93");

  // The answer came from the machine's chat API, asked with the machine's
  // key over a connection on which it accepted this server's certificate.
  bool streamed = false;
  for (const auto& ex : machine->Requests()) {
    // The fixture records its other requests too, such as the lookup made when the model was
    // given.
    if (ex.Target != "/v1/chat/completions") continue;
    EXPECT_EQ(ex.HeaderValue("Authorization"), "Bearer " + std::string(kKey));
    auto body = base::Json::parse(ex.Body);
    // One matching request is enough. The check after the loop also fails when no chat request was
    // made at all, which the expectations inside the loop would miss.
    streamed = streamed || (body.value("stream", false) && body["model"] == "qwen");
  }
  EXPECT_TRUE(streamed);
  EXPECT_EQ(machine->RefusedHandshakes(), 0);
}

TEST_F(MachineModelsTest, DownloadsAreFollowedByTheirJobToTheEnd) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("ws");
  auto machine = Serve("nd_d");
  auto node = Store("nd_d", "box", machine->Address());

  // The three downloads end differently: one arrives, one is refused, and one disappears from the
  // machine. The log texts and the single model checked below show each end.
  for (const std::string repo : {"org/ready-a", "org/fail-b", "org/gone-c"}) {
    auto pull = a->Fleet->StartModelPull(ctx, ws.ID, node.ID, repo, "", "");
    ASSERT_TRUE(pull.has_value()) << pull.error().Message();
    EXPECT_EQ(pull->Repo, repo);
  }
  // Claims up to ten although three are expected, so a surplus job would show in the count.
  auto jobs = st->Jobs().Claim(ctx, "test", "jobs.default.model.pull", 10).value();
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.Kind, "model.pull");
    EXPECT_EQ(job.MaxAttempts, 3);
  }

  // A worker that stops mid-way hands the job back; the next one follows
  // the download to its end.
  auto [stopped, stop] = base::WithCancel(ctx);
  // Cancelled before the job starts, so the job has to return an error. Success would mark it done
  // with nobody following the download.
  stop();
  EXPECT_FALSE(a->Fleet->RunModelPullJob(stopped, jobs[0]).has_value());
  // Runs jobs[0] a second time, after its stopped attempt. A download that failed or vanished also
  // completes its job: its outcome goes to the log and is not the job's error.
  for (const auto& job : jobs) {
    auto r = a->Fleet->RunModelPullJob(ctx, job);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  }
  const std::string text = logs.Text();
  EXPECT_NE(text.find("model download did not finish"), std::string::npos);
  EXPECT_NE(text.find("the library refused"), std::string::npos);
  EXPECT_NE(text.find("the node no longer has this download"), std::string::npos);
  EXPECT_EQ(a->Fleet->Node(ctx, node.ID).value().Models(ctx).value().size(), 1u)
      << "the ready download's model arrived";

  // A broken payload and a removed machine complete quietly; an unknown
  // machine answer fails the attempt.
  model::Job broken = jobs[0];
  // Not valid JSON, and another attempt would read the same payload, so the job completes instead
  // of failing.
  broken.Payload = "{";
  EXPECT_TRUE(a->Fleet->RunModelPullJob(ctx, broken).has_value());
  model::Job orphan = jobs[0];
  // No machine has this id, which is how a job looks after its machine was removed.
  orphan.Payload = base::Json{{"node_id", node.ID + 100}, {"pull_id", "x"}, {"repo", "r"}}.dump();
  EXPECT_TRUE(a->Fleet->RunModelPullJob(ctx, orphan).has_value());
  auto sealed_wrong = Store("nd_w", "wrong", machine->Address(), "not sealed by this server");
  model::Job unreadable = jobs[0];
  unreadable.Payload = base::Json{{"node_id", sealed_wrong.ID}, {"pull_id", "x"}, {"repo", "r"}}.dump();
  auto failed = a->Fleet->RunModelPullJob(ctx, unreadable);
  ASSERT_FALSE(failed.has_value());
  // The sentinel must still be found beneath the "reach the machine: " prefix.
  EXPECT_TRUE(base::Is(failed.error(), ErrCredentialsUnreadable));
  EXPECT_TRUE(failed.error().Message().starts_with("reach the machine: "));

  // Starting on a machine that refuses the key starts nothing.
  auto other = Serve("nd_r");
  // Sealed correctly but not the fixture's key. It opens without trouble here and it is the
  // machine that refuses it, hence a refusal with status 401 and not ErrCredentialsUnreadable.
  auto refusing = Store("nd_r", "refusing", other->Address(), a->AI->SealCredentials("another key").value());
  auto refused = a->Fleet->StartModelPull(ctx, ws.ID, refusing.ID, "org/ready-z", "", "");
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(inference::RefusalOf(refused.error()).has_value()) << refused.error().Message();
  EXPECT_EQ(inference::RefusalOf(refused.error())->Status, 401);
}

// The questions the machine was asked about one download, and how many it
// answered.
struct Questions {
  // Counts each recorded request about the download, whether it was answered or refused.
  int Asked = 0;
  int Answered = 0;
  int SinceLastAnswer = 0;  // asked after the last answer the job took in
};
// Counts afresh from the fixture's recorded requests on each call, so callers compare two results
// to see progress.
Questions AskedAbout(const nodefixture::Node& machine, const std::string& pull_id) {
  Questions q;
  for (const auto& ex : machine.Requests()) {
    if (ex.Target != "/node/pulls/" + pull_id) continue;
    ++q.Asked;
    ++q.SinceLastAnswer;
    // Only status 200 counts as an answer. For refused, 200, refused, refused the result is Asked
    // 4, Answered 1 and SinceLastAnswer 2.
    if (ex.Status == 200) {
      ++q.Answered;
      q.SinceLastAnswer = 0;
    }
  }
  return q;
}

// The job gives up on a machine only after 300 s without an answer, counted
// from its last answer: an answer starts the count again, and a machine that
// keeps answering is followed however long the download takes.
TEST_F(MachineModelsTest, ADownloadJobGivesUpAfter300SecondsOfSilence) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  base::FakeClock clock(base::SystemClock().Now());
  // Set before the job starts, so all its time readings come from this clock. The clock is
  // declared before the future, and so outlives the job's thread.
  a->Fleet->WallClock = &clock;
  auto ws = MakeWorkspace("ws");
  auto machine = Serve("nd_s");
  auto node = Store("nd_s", "box", machine->Address());
  auto pull = a->Fleet->StartModelPull(ctx, ws.ID, node.ID, "org/ready-s", "", "");
  ASSERT_TRUE(pull.has_value()) << pull.error().Message();
  auto jobs = st->Jobs().Claim(ctx, "test", "jobs.default.model.pull", 1).value();
  ASSERT_EQ(jobs.size(), 1u);

  // Silent from the start, so the first stretch is counted without any answer having come.
  machine->Silence();
  auto [job_ctx, stop_job] = base::WithCancel(ctx);
  auto following = std::async(std::launch::async, [&] { return a->Fleet->RunModelPullJob(job_ctx, jobs[0]); });
  // A failed check must not leave the job following the machine for ever.
  struct StopJob {
    std::function<void()> stop;
    // Declared after the future and therefore destroyed first: the job is cancelled before the
    // future's destructor waits for it. In the other order a failed check would hang the test.
    ~StopJob() { stop(); }
  } stop_on_exit{stop_job};
  // A wait of zero seconds only looks: timeout means the job has not returned.
  auto still_following = [&] { return following.wait_for(std::chrono::seconds(0)) == std::future_status::timeout; };
  // Waits for the job's next question, moving the clock by `step` first.
  auto next_question = [&](std::chrono::seconds step) {
    // Read before the clock moves, so that a question prompted by the move is counted as new.
    const int asked = AskedAbout(*machine, pull->ID).Asked;
    clock.Advance(step);
    return testing::Eventually([&] { return AskedAbout(*machine, pull->ID).Asked > asked; });
  };
  // The job must have begun before the clock moves, or the 299 seconds might pass before its count
  // starts.
  ASSERT_TRUE(testing::Eventually([&] { return AskedAbout(*machine, pull->ID).Asked >= 1; }));

  ASSERT_TRUE(next_question(std::chrono::seconds(299)));
  EXPECT_TRUE(still_following()) << "299 s of silence is not enough";
  machine->Speak();
  ASSERT_TRUE(testing::Eventually([&] { return AskedAbout(*machine, pull->ID).Answered >= 1; }));
  machine->Silence();
  // The job asks again only once it has taken in the answer before: the
  // count has started again before the clock moves.
  ASSERT_TRUE(testing::Eventually([&] { return AskedAbout(*machine, pull->ID).SinceLastAnswer >= 1; }));
  ASSERT_TRUE(next_question(std::chrono::seconds(200)));
  // 200 + 99 makes 299 seconds since the answer, but 299 + 299 = 598 since the job began. Had the
  // answer not started the count again, the job would have given up by now.
  ASSERT_TRUE(next_question(std::chrono::seconds(99)));
  EXPECT_TRUE(still_following()) << "the answer started the count again";

  // The question under way may already be the one that finds 301 s of
  // silence, so the job may give up without asking again.
  clock.Advance(std::chrono::seconds(2));
  // These ten seconds are real time and only keep a stuck job from blocking the test; the silence
  // itself is measured on the fake clock.
  ASSERT_EQ(following.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = following.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("the node stopped answering about org/ready-s: ")) << r.error().Message();
}

// Downloads followed by the worker pool over the real queue: a worker that
// stops mid-way hands its jobs back, and the worker started after it follows
// them to their end, ready and failed.
TEST_F(MachineModelsTest, DownloadJobsOutliveARestartOfTheWorker) {
  if (SetUpEnded()) return;
  KUV_REQUIRE_SERVICE(nats_url, "KUV_TEST_NATS_URL");
  ASSERT_NO_FATAL_FAILURE(Build());
  // A stream of the test's own for the download subjects, which no other
  // test uses.
  queue::NatsOptions stream{.Stream = fmt::format("KUV_TEST_PULLS_{}", getpid()), .Subjects = {"jobs.default.>"}};
  auto connect = [&]() -> std::unique_ptr<queue::NATS> {
    auto q = queue::Connect(ctx, nats_url, stream);
    EXPECT_TRUE(q.has_value()) << q.error().Message();
    // A failed EXPECT does not leave the lambda, so a failure is returned as null and each caller
    // asserts on it.
    return q ? std::move(*q) : nullptr;
  };
  struct DropStream {
    std::function<void()> drop;
    // Runs on each way out of the test, a failed ASSERT included, so the stream does not stay
    // behind on the server.
    ~DropStream() { drop(); }
  } drop_stream{[&] { testutil::DropNatsStream(nats_url, stream.Stream); }};
  auto announcer = connect();
  ASSERT_TRUE(announcer);
  // The app gets a connection of its own, so closing the first worker's queue later does not take
  // this one away.
  a->Queue.Attach(std::move(announcer));

  cfg.WorkerCapabilities = "default";
  // Two at a time, because the test waits for an answer about both downloads before it stops the
  // first worker.
  cfg.WorkerConcurrency = 2;
  // Guards runs, which handlers running side by side write and the test reads.
  std::mutex mu;
  std::map<std::string, int> runs;  // job id -> times a worker took it up
  auto worker = [&](const base::Context& c, queue::Queue& q) {
    // Heartbeat and scan each second, and stale after five, keep a hand-over well inside the 30
    // seconds the test waits for it.
    worker::Services svc{.config = &cfg,
                         .store = st.get(),
                         .queue = &q,
                         .log = logs.Log(),
                         .handlers = {{std::string(worker::kModelPull),
                                       [&](const base::Context& job_ctx, const model::Job& job) {
                                         {
                                           // Held only for the count. Holding it while the
                                           // download is followed would make the two jobs run one
                                           // after the other.
                                           std::lock_guard lock(mu);
                                           ++runs[job.ID];
                                         }
                                         return a->Fleet->RunModelPullJob(job_ctx, job);
                                       }}},
                         .timing = worker::Timing{.heartbeat = std::chrono::seconds(1),
                                                  .stale = std::chrono::seconds(5),
                                                  .scan_every = std::chrono::seconds(1)}};
    return worker::Run(c, svc);
  };

  auto ws = MakeWorkspace("ws");
  auto machine = Serve("nd_q");
  auto node = Store("nd_q", "box", machine->Address());

  auto first_queue = connect();
  ASSERT_TRUE(first_queue);
  auto [first_ctx, stop_first] = base::WithCancel(ctx);
  auto first = std::async(std::launch::async, [&, c = first_ctx] { return worker(c, *first_queue); });
  // The downloads start only once the worker is running, so it is this first worker that takes
  // them up.
  ASSERT_TRUE(testing::Eventually([&] { return logs.Has("worker started"); }));

  std::vector<inference::Pull> pulls;
  for (const std::string repo : {"org/ready-q", "org/fail-q"}) {
    auto pull = a->Fleet->StartModelPull(ctx, ws.ID, node.ID, repo, "", "");
    ASSERT_TRUE(pull.has_value()) << pull.error().Message();
    pulls.push_back(*pull);
  }
  // Each download answered once; the machine then falls silent so that
  // neither can finish before the worker stops.
  ASSERT_TRUE(testing::Eventually([&] {
    return AskedAbout(*machine, pulls[0].ID).Answered >= 1 && AskedAbout(*machine, pulls[1].ID).Answered >= 1;
  }));
  machine->Silence();
  stop_first();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Being stopped is a normal end for a worker, not an error.
  EXPECT_TRUE(first.get().has_value());
  // Closed before the second worker connects, leaving that one alone to take up the jobs.
  ASSERT_TRUE(first_queue->Close().has_value());
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    for (const auto& [id, n] : runs) ids.push_back(id);
  }
  // The map is keyed by job id, so two entries mean two different jobs and not one job taken
  // twice.
  ASSERT_EQ(ids.size(), 2u) << "each download has its job";
  for (const auto& id : ids) {
    auto job = st->Jobs().Get(ctx, id).value();
    // Pending, and neither failed nor still held, is what lets another worker take the job.
    EXPECT_EQ(job.Status, "pending") << id << " handed back";
  }
  machine->Speak();
  // Shows that the model found at the end arrived under the second worker.
  EXPECT_TRUE(a->Fleet->Node(ctx, node.ID).value().Models(ctx).value().empty()) << "nothing has arrived yet";

  auto second_queue = connect();
  ASSERT_TRUE(second_queue);
  auto [second_ctx, stop_second] = base::WithCancel(ctx);
  auto second = std::async(std::launch::async, [&, c = second_ctx] { return worker(c, *second_queue); });
  for (const auto& id : ids) {
    EXPECT_TRUE(testing::Eventually(
        [&] {
          auto job = st->Jobs().Get(ctx, id);
          // Expected of the failed download's job too: the job is done once the outcome is known,
          // whatever it is.
          return job.has_value() && job->Status == "completed";
        },
        std::chrono::seconds(30)))
        << id;
  }
  stop_second();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(second.get().has_value());
  ASSERT_TRUE(second_queue->Close().has_value());

  {
    std::lock_guard lock(mu);
    // One run would mean that a worker never took the job up, three that an attempt was repeated.
    for (const auto& id : ids) EXPECT_EQ(runs[id], 2) << id << ": once by each worker";
  }
  EXPECT_TRUE(logs.Has("model download did not finish"));
  EXPECT_EQ(a->Fleet->Node(ctx, node.ID).value().Models(ctx).value().size(), 1u)
      << "the ready download's model arrived";
}

TEST_F(MachineModelsTest, MachinesAddedByTheirCertificate) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  const model::Actor actor{0, "admin"};
  auto [authority_pem, key] = a->Fleet->MachineCertificate(ctx).value();
  EXPECT_EQ(authority_pem, a->Fleet->MachineAuthority(ctx).value()->CertPEM());
  EXPECT_EQ(key.size(), 64u);

  // Not issued by the gateway's authority, so only the pinned certificate can vouch for this
  // machine.
  auto own = nodefixture::SelfSigned("machine");
  nodefixture::Node machine(
      {.CertPEM = own.CertPEM, .KeyPEM = own.KeyPEM, .Clients = a->Fleet->MachineAuthority(ctx).value(), .Key = key});
  // Has no scheme or path; adding the machine supplies both, as the stored base URL shows below.
  const std::string address = "127.0.0.1:" + std::to_string(machine.Port());

  auto refusal = [&](std::string name, std::string addr, std::string cert, std::string k) {
    // Returns "added" on success, so a case that is wrongly accepted fails with a readable
    // difference.
    auto r = a->Fleet->AddPinnedMachine(ctx, name, addr, cert, k, actor);
    return r ? std::string("added") : r.error().Message();
  };
  const auto second = nodefixture::SelfSigned("other");
  // Each row spoils one field and leaves the others good, so the message can only come from that
  // field. An empty want marks the expired certificate, whose message goes on with a date and is
  // checked by its beginning.
  struct Case {
    std::string name, address, certificate, key, want;
  } cases[] = {
      {" ", address, own.CertPEM, key, "that machine needs a name"},
      {"m", " ", own.CertPEM, key, "that machine needs an address this gateway can reach it on"},
      {"m", "http://10.0.0.1", own.CertPEM, key, "a machine is reached over https, so http:// will not work"},
      {"m", "https://", own.CertPEM, key, "\"https://\" is not an address"},
      {"m", address, "", key, "paste the certificate the installer printed"},
      {"m", address, "hello", key,
       "that does not look like a certificate. It starts with -----BEGIN CERTIFICATE----- and ends with "
       "-----END CERTIFICATE-----"},
      {"m", address, own.KeyPEM, key,
       "that is the machine's PRIVATE KEY, which must stay on the machine. Copy the part beginning "
       "-----BEGIN CERTIFICATE----- instead"},
      {"m", address, own.CertPEM + second.CertPEM, key,
       "that is more than one certificate. Paste only the machine's own"},
      {"m", address, own.CertPEM + own.KeyPEM, key, "that is more than one certificate. Paste only the machine's own"},
      {"m", address, nodefixture::SelfSigned("old", -30, 10).CertPEM, key, ""},
      {"m", address, own.CertPEM, " ",
       "that command is from an older version of this screen. Close this window, open it again, and use the new "
       "command"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(c.name, c.address, c.certificate, c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("that certificate expired on ")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_TRUE(st->Nodes().List(ctx).value().empty()) << "nothing stored on a refusal";

  // Spaces around the name and words after the certificate are accepted and dropped, as a paste
  // may bring them along.
  auto added = a->Fleet->AddPinnedMachine(ctx, " box ", address, own.CertPEM + "\ntrailing words", key, actor);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(added->Name, "box");
  EXPECT_EQ(added->BaseURL, "https://" + address + "/v1");
  EXPECT_TRUE(added->NodeID.starts_with("nd_"));
  // The three characters of "nd_" and 32 more.
  EXPECT_EQ(added->NodeID.size(), 35u);
  auto nodes = a->Fleet->Nodes(ctx).value();
  ASSERT_EQ(nodes.size(), 1u);
  // Being reachable shows that the stored key and the pin both work on a real connection.
  EXPECT_TRUE(nodes[0].Reachable) << nodes[0].Problem;

  // Repinned to another certificate, the machine's own is no longer trusted.
  auto edited = a->Fleet->EditMachineByNodeID(ctx, added->NodeID, "", "[fd00::1]", second.CertPEM, actor);
  ASSERT_TRUE(edited.has_value()) << edited.error().Message();
  // An address without a port gets 19443, and the brackets of the IPv6 address stay. The name was
  // passed empty, which keeps the old one.
  EXPECT_EQ(edited->BaseURL, "https://[fd00::1]:19443/v1");
  EXPECT_EQ(edited->Name, "box");
  // Puts back only the address. The empty certificate keeps the wrong pin, so the failure that
  // follows is due to the pin and not to the address.
  ASSERT_TRUE(a->Fleet->EditMachineByNodeID(ctx, added->NodeID, "", address, "", actor).has_value());
  EXPECT_FALSE(a->Fleet->Nodes(ctx).value()[0].Reachable);
  // The right pin alone makes the machine reachable again; the empty address keeps the one just
  // restored.
  ASSERT_TRUE(a->Fleet->EditMachineByNodeID(ctx, added->NodeID, "", "", own.CertPEM, actor).has_value());
  EXPECT_TRUE(a->Fleet->Nodes(ctx).value()[0].Reachable);

  // Stored without a pinned certificate, which is how a machine that joined looks to the edit.
  auto joined = Store("nd_joined", "joined", "https://10.0.0.1:19443/v1");
  EXPECT_EQ(a->Fleet->EditMachineByNodeID(ctx, "nd_joined", "", "", own.CertPEM, actor).error().Message(),
            "that machine was added by joining, so its certificate comes from this gateway and is not pasted in");
  // Without a certificate the edit of a joined machine goes through. Host and port are kept from
  // the address, while its scheme and path give way to https and /v1.
  EXPECT_EQ(a->Fleet->EditMachineByNodeID(ctx, "nd_joined", "renamed", "ftp://h:8443/x", "", actor).value().BaseURL,
            "https://h:8443/v1");
}

}  // namespace
}  // namespace kuv::app
