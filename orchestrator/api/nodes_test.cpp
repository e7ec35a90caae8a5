// The machine routes through the real route tree, against the machine
// fixture on loopback and the test database: permissions, the one answer
// for a machine's failures, relayed machine calls and sharing models.
#include <thread>

#include "api/api_test_util.h"
#include "api/server.h"
#include "app/fleet.h"
#include "app/vendors.h"
#include "node_fixture.h"
#include "testing/sockets.h"

namespace kuv::api {
namespace {

using testutil::APITest;

// The fixture checks machine calls against this key. The store holds it sealed, so a call that
// reaches the machine shows that the gateway opened the stored credentials.
constexpr std::string_view kKey = "machine-bearer-key-0123456789";

// Puts one machine, reachable on loopback, in front of the real routes. The administrator is set
// up over workspaces one and two, and the machine offers a single chat model with uid u1. Tests
// act through the routes and then look at either the store or the requests the fixture recorded.
class NodesTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so this has to ask
    // before using a, st or ctx.
    if (SetUpEnded()) return;
    SetUpAdministrator(one, two, admin, "one", "two");

    // One authority plays both parts here: it signs the machine's certificate, and the fixture is
    // given it to judge the clients that connect.
    auto authority = a->Fleet->MachineAuthority(ctx).value();
    auto key = nodefixture::NewMachineKey();
    // The certificate is issued for nd_m at 127.0.0.1. The first has to equal the NodeID stored
    // below and the second the host the gateway dials, or the names in the certificate would not
    // fit the machine.
    auto cert = authority->Issue(key.RequestDER, "nd_m", {"127.0.0.1"}, std::chrono::system_clock::now()).value();
    machine = std::make_unique<nodefixture::Node>(nodefixture::Node::Options{
        .CertPEM = cert, .KeyPEM = key.KeyPEM, .Clients = authority, .Key = std::string(kKey), .OnlyTLS12 = false});
    // The uid is what the model routes take in their path, while the handle comes back later as
    // the model_key. The context length of 4096 is read again through the workspace's view.
    machine->AddModel({{"uid", "u1"},
                       {"repo", "org/qwen"},
                       {"handle", "qwen"},
                       {"kind", "chat"},
                       {"facts", {{"context_length", 4096}, {"size_bytes", 77}}}});
    node.NodeID = "nd_m";
    node.Name = "box";
    node.BaseURL = machine->Address();
    // The store expects sealed credentials, so the plain key that the fixture compares must pass
    // through the same sealing the application uses.
    node.Key = a->AI->SealCredentials(kKey).value();
    // The row must exist before a test asks for Machine(), whose paths are built from node.ID.
    ASSERT_TRUE(st->Nodes().Create(ctx, node, {}).has_value());
  }

  // The path of this machine by its row number, with an optional tail: Machine("/pulls") for a row
  // 7 gives /v1/nodes/7/pulls. Changing a machine goes by its NodeID instead, as the certificate
  // test shows.
  std::string Machine(std::string_view tail = "") const {
    return "/v1/nodes/" + std::to_string(node.ID) + std::string(tail);
  }
  // Counts the models a workspace holds by asking the store, so that the effect of sharing is
  // checked apart from what the route answered.
  size_t ModelsIn(int64_t ws) { return st->AIModels().List(ctx, ws).value().size(); }

  model::Workspace one, two;
  model::User admin;
  std::unique_ptr<nodefixture::Node> machine;
  model::InferenceNode node;
};

// Both users belong to both workspaces, so what separates them is their grants: the viewer may
// view machines in workspace one, and the stranger may do everything, but in workspace two. The
// stranger's refusals show that rights held in one workspace do not carry over to another.
TEST_F(NodesTest, EveryRouteNeedsItsOwnPermission) {
  auto viewer = MakeUser("viewer@example.com", "pw-viewer-1", {one.ID, two.ID});
  ASSERT_NO_FATAL_FAILURE(Grant(one.ID, viewer.ID, {"machines:view"}));
  auto stranger = MakeUser("stranger@example.com", "pw-stranger-1", {one.ID, two.ID});
  ASSERT_NO_FATAL_FAILURE(Grant(two.ID, stranger.ID, {"*"}));
  const std::string viewer_token = SignIn("viewer@example.com", "pw-viewer-1").first;
  const std::string stranger_token = SignIn("stranger@example.com", "pw-stranger-1").first;
  // The paths may name things that do not exist, such as pull p, and the writes carry no body. The
  // refusal for a missing right has to come before either of these is looked at, or the answer
  // would be another status than 403.
  struct Case {
    http::verb method;
    std::string path;
    bool viewer_may;
  } cases[] = {
      {http::verb::get, "/v1/nodes", true},
      {http::verb::get, Machine(), true},
      {http::verb::delete_, Machine(), false},
      {http::verb::post, "/v1/nodes/join-token", false},
      {http::verb::get, "/v1/nodes/library-credential", true},
      {http::verb::put, "/v1/nodes/library-credential", false},
      {http::verb::get, Machine("/library/search"), true},
      {http::verb::post, Machine("/pulls"), false},
      {http::verb::delete_, Machine("/pulls/p"), false},
      {http::verb::post, Machine("/models/u1/load"), false},
      {http::verb::put, Machine("/models/u1/workspaces"), false},
      {http::verb::get, "/v1/models/machines", true},
      {http::verb::post, "/v1/models/local", false},
  };
  for (const auto& c : cases) {
    // Three answers are told apart: 401 without a token, 403 with a token that lacks the right,
    // and for the viewer whatever the route itself says.
    EXPECT_EQ(Call(c.method, c.path).status, http::status::unauthorized) << c.path;
    EXPECT_EQ(Send(c.method, c.path, nullptr, stranger_token).status, http::status::forbidden) << c.path;
    auto viewed = Send(c.method, c.path, nullptr, viewer_token);
    if (c.viewer_may) {
      // The check is for anything but 403, because a permitted request may still end in another
      // status for reasons of its own.
      EXPECT_NE(viewed.status, http::status::forbidden) << c.path << " " << viewed.body;
    } else {
      EXPECT_EQ(viewed.status, http::status::forbidden) << c.path;
    }
  }
}

TEST_F(NodesTest, MachineFailuresAnswerOneWay) {
  // Text and zero are refused as ids with 400, whereas 9999 is a well-formed id with no row and
  // gives 404. A missing machine reads the same on its own path and on a path below it.
  struct Case {
    std::string path;
    http::status status;
    std::string code, description;
  } cases[] = {
      {"/v1/nodes/abc", http::status::bad_request, "invalid", "that is not a machine"},
      {"/v1/nodes/0", http::status::bad_request, "invalid", "that is not a machine"},
      {"/v1/nodes/9999", http::status::not_found, "not_found", "no such machine"},
      {"/v1/nodes/9999/library/search", http::status::not_found, "not_found", "no such machine"},
      {Machine("/models/nope/form"), http::status::not_found, "not_found", "no such model"},
  };
  for (const auto& c : cases) {
    auto r = Send(http::verb::get, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(r.Json().value("error", ""), c.code) << c.path;
    EXPECT_EQ(r.Json().value("error_description", ""), c.description) << c.path;
  }
  // A copy is changed, so the fixture's node keeps the right key. The wrong key is sealed
  // properly, which lets the gateway open it and get as far as the machine, where it is refused.
  model::InferenceNode wrong_key = node;
  wrong_key.Key = a->AI->SealCredentials("another key").value();
  ASSERT_TRUE(st->Nodes().Update(ctx, wrong_key, {}).has_value());
  auto refused = Send(http::verb::post, Machine("/pulls"), {{"repo", "org/ready-a"}});
  // The caller's own sign-in is good, so the machine's refusal must not come back as 401. It is
  // reported as 502 with a code that names the key.
  EXPECT_EQ(refused.status, http::status::bad_gateway) << refused.body;
  EXPECT_EQ(refused.Json().value("error", ""), "node_key");
}

// The steps build on one another: the download and the shares made early are counted in the later
// reads, and the final removal needs a model still present in workspace one. Moving a step changes
// the numbers expected after it.
TEST_F(NodesTest, ListReadDownloadShareAndRemove) {
  auto list = Send(http::verb::get, "/v1/nodes");
  ASSERT_EQ(list.status, http::status::ok) << list.body;
  ASSERT_EQ(list.Json()["nodes"].size(), 1u);
  EXPECT_TRUE(list.Json()["nodes"][0]["reachable"].get<bool>());

  // The query reaches the machine still encoded, so %26 stays part of the search text and does not
  // begin a new parameter. The limit is not a number and is left out of the relayed request.
  auto search = Send(http::verb::get, Machine("/library/search?q=small+model%26more&limit=x"));
  EXPECT_EQ(machine->Requests().back().Target, "/node/library/search?q=small+model%26more");
  ASSERT_EQ(search.status, http::status::ok) << search.body;
  EXPECT_EQ(search.Json(), base::Json({{"models", base::Json::array()}}));
  auto found = Send(http::verb::get, Machine("/library/search?q=ready"));
  ASSERT_EQ(found.Json()["models"].size(), 1u) << found.body;
  EXPECT_EQ(found.Json()["models"][0]["repo"], "org/ready-small");
  auto unknown = Send(http::verb::get, Machine("/library/describe?repo=org%2Fnone"));
  EXPECT_EQ(unknown.status, http::status::not_found) << "the machine's refusal is relayed: " << unknown.body;
  EXPECT_EQ(unknown.Json().value("error_description", ""), "no such repository");

  auto pull = Send(http::verb::post, Machine("/pulls"), {{"repo", "org/ready-a"}});
  ASSERT_EQ(pull.status, http::status::accepted) << pull.body;
  EXPECT_EQ(pull.Json()["repo"], "org/ready-a");

  // The id of workspace two is given twice, and 99 is no workspace this test made. The repeated id
  // must not create a second model row, which the store's count of one for that workspace
  // confirms.
  auto shared = Send(http::verb::put, Machine("/models/u1/workspaces"), {{"workspaces", {two.ID, two.ID, 99}}});
  ASSERT_EQ(shared.status, http::status::ok) << shared.body;
  EXPECT_EQ(shared.Json()["workspaces"], 2);
  EXPECT_EQ(ModelsIn(one.ID), 0u);
  EXPECT_EQ(ModelsIn(two.ID), 1u);
  // The list sent is the whole set wanted, not an addition. Workspace one gains the model, and
  // workspace two, which had it already, keeps its single row.
  ASSERT_EQ(Send(http::verb::put, Machine("/models/u1/workspaces"), {{"workspaces", {one.ID, two.ID}}}).status,
            http::status::ok);
  EXPECT_EQ(ModelsIn(two.ID), 1u) << "shared twice";

  auto read = Send(http::verb::get, Machine());
  ASSERT_EQ(read.status, http::status::ok) << read.body;
  EXPECT_EQ(read.Json()["machine"]["models"][0]["workspaces"].size(), 2u);
  // The outer list holds the workspaces known to the caller, next to the two ids on the model
  // itself, so a screen can show both the choices and what is chosen.
  EXPECT_EQ(read.Json()["workspaces"].size(), 2u);
  EXPECT_EQ(read.Json()["machine"]["pulls"].size(), 1u);

  auto rows = Send(http::verb::get, "/v1/models/machines");
  ASSERT_EQ(rows.status, http::status::ok) << rows.body;
  // The flag is true because the model was shared with workspace one, in which this request is
  // made.
  EXPECT_EQ(rows.Json()["machines"][0]["models"][0]["here"], true);
  EXPECT_EQ(rows.Json()["machines"][0]["models"][0]["context_length"], 4096);

  // An empty list is a valid request that takes the model away from both workspaces.
  ASSERT_EQ(Send(http::verb::put, Machine("/models/u1/workspaces"), {{"workspaces", base::Json::array()}}).status,
            http::status::ok);
  EXPECT_EQ(ModelsIn(one.ID) + ModelsIn(two.ID), 0u);
  EXPECT_EQ(st->Vendors().List(ctx, one.ID).value().size(), 1u) << "the machine vendor stays";

  // The same model can also be added from a workspace's side, by machine and uid. It puts a row
  // back into workspace one, which the removal of the machine below then has to take away.
  auto local = Send(http::verb::post, "/v1/models/local", {{"machine_id", node.ID}, {"uid", "u1"}});
  ASSERT_EQ(local.status, http::status::created) << local.body;
  EXPECT_EQ(local.Json()["model_key"], "qwen");
  // A missing uid is reported under machine_id, so the two inputs share one field error.
  auto unnamed = Send(http::verb::post, "/v1/models/local", {{"machine_id", node.ID}});
  EXPECT_EQ(unnamed.status, http::status::bad_request);
  EXPECT_EQ(unnamed.Json()["fields"]["machine_id"], "Pick a machine and a model.");

  auto forgotten = Send(http::verb::delete_, Machine());
  ASSERT_EQ(forgotten.status, http::status::ok) << forgotten.body;
  EXPECT_EQ(ModelsIn(one.ID), 0u) << "forgetting the machine removes its models everywhere";
  // A second removal is an error and not a silent success, and its words differ from the "no such
  // machine" that reading an unknown id gives.
  EXPECT_EQ(Send(http::verb::delete_, Machine()).Json().value("error_description", ""), "resource not found");
}

TEST_F(NodesTest, LibraryCredentialIsNeverShown) {
  // Removing a credential that was never set is answered like any removal, with configured false,
  // so callers need not ask first.
  EXPECT_EQ(Send(http::verb::delete_, "/v1/nodes/library-credential").Json(), base::Json({{"configured", false}}));
  // Two spaces count as no token, so a blank value cannot be stored as a credential.
  auto blank = Send(http::verb::put, "/v1/nodes/library-credential", {{"token", "  "}});
  EXPECT_EQ(blank.status, http::status::bad_request);
  auto set = Send(http::verb::put, "/v1/nodes/library-credential", {{"token", "hf_secret"}});
  ASSERT_EQ(set.status, http::status::ok) << set.body;
  EXPECT_TRUE(set.Json()["configured"].get<bool>());
  EXPECT_EQ(set.Json()["updated_by"], admin.ID);
  // The whole body is searched and not one field, so the token would be found under any name it
  // was returned by.
  EXPECT_EQ(set.body.find("hf_secret"), std::string::npos);
  EXPECT_EQ(Send(http::verb::get, "/v1/nodes/library-credential").Json()["configured"], true);
}

TEST_F(NodesTest, AddingByCertificateAndChanging) {
  auto given = Send(http::verb::get, "/v1/nodes/certificate");
  ASSERT_EQ(given.status, http::status::ok) << given.body;
  EXPECT_EQ(given.Json()["key"].get<std::string>().size(), 64u);
  auto own = nodefixture::SelfSigned("machine");
  // The certificate is good and the key alone is missing, so the refusal is about the key.
  auto keyless = Send(http::verb::post, "/v1/nodes/by-certificate",
                      {{"name", "m"}, {"address", "10.0.0.5"}, {"certificate", own.CertPEM}});
  EXPECT_EQ(keyless.status, http::status::bad_request);
  EXPECT_EQ(keyless.Json()["error"], "not_added");
  EXPECT_EQ(keyless.Json()["error_description"],
            "that command is from an older version of this screen. Close this window, open it again, and use the new "
            "command");
  auto added =
      Send(http::verb::post, "/v1/nodes/by-certificate",
           {{"name", "m"}, {"address", "10.0.0.5"}, {"certificate", own.CertPEM}, {"key", given.Json()["key"]}});
  ASSERT_EQ(added.status, http::status::ok) << added.body;
  EXPECT_EQ(added.Json()["base_url"], "https://10.0.0.5:19443/v1");

  // This route takes the machine's node id, so the row number that serves for reading and removing
  // is refused.
  auto by_number = Send(http::verb::put, Machine(), {{"name", "x"}});
  EXPECT_EQ(by_number.status, http::status::bad_request);
  EXPECT_EQ(by_number.Json()["error"], "not_changed");
  // The fixture's machine counts as joined, and its certificate cannot be replaced by a pasted
  // one. A machine added by certificate, like the one renamed next, goes by the node id from its
  // answer.
  auto repin = Send(http::verb::put, "/v1/nodes/nd_m", {{"certificate", own.CertPEM}});
  EXPECT_EQ(repin.Json()["error_description"],
            "that machine was added by joining, so its certificate comes from this gateway and is not pasted in");
  auto renamed = Send(http::verb::put, "/v1/nodes/" + added.Json()["node_id"].get<std::string>(), {{"name", "n"}});
  ASSERT_EQ(renamed.status, http::status::ok) << renamed.body;
  EXPECT_EQ(renamed.Json()["name"], "n");
}

// The join needs no sign-in, so its body is cut at 1 MiB by the server
// itself: a longer one is refused from its announced length alone.
TEST_F(APITest, JoinBodiesOverOneMiBAreRefusedBeforeBeingRead) {
  if (SetUpEnded()) return;
  HTTPServer server(*router, logging::Logger());
  // Port 0 lets the system pick a free port, which is read back before the listener moves into the
  // thread.
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  const int port = listener->Port();
  // The lambda is mutable because Serve takes the listener by move, out of the captured copy. From
  // here until the join, nothing may leave the test early: destroying a thread that is still
  // joinable ends the process, so the checks below are EXPECT and not ASSERT.
  std::thread serving([&server, l = std::move(*listener)]() mutable { (void)server.Serve(std::move(l)); });
  const std::string head = "POST /v1/nodes/join HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const size_t mib = 1 << 20;
  // Speaks HTTP by hand, since a client library would not announce a length and then hold back the
  // body. It returns the status line without its line end.
  auto answer = [&](const std::string& request) {
    int fd = kuv::testing::Dial(port);
    kuv::testing::Send(fd, request);
    std::string got = kuv::testing::ReadAll(fd);
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
  };

  // The announced length is 1048577, one byte over the limit. A server that waited for the body
  // would have nothing to read and could not give this answer.
  EXPECT_EQ(answer(head + "Content-Length: " + std::to_string(mib + 1) + "\r\n\r\n"), "HTTP/1.1 413 Payload Too Large")
      << "refused on its length, with no body sent";
  // Two bytes of JSON and 1048574 spaces make exactly 1048576 bytes. Trailing spaces keep it valid
  // JSON, so the 401 is the answer to an empty join and not to its size.
  const std::string whole = "{}" + std::string(mib - 2, ' ');
  EXPECT_EQ(answer(head + "Connection: close\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole),
            "HTTP/1.1 401 Unauthorized")
      << "1 MiB is read and judged as a join";

  (void)server.Shutdown(std::chrono::seconds(1));
  // The shutdown has to come first, because the thread ends when Serve returns and the join would
  // otherwise wait for it without end.
  serving.join();
}

}  // namespace
}  // namespace kuv::api
