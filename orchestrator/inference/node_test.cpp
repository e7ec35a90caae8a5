// The control client against the machine fixture over mutual TLS.
#include "inference/node.h"

#include <gtest/gtest.h>

#include "node_fixture.h"
#include "nodeca/tls.h"

namespace kuv::inference {
namespace {

constexpr std::string_view kKey = "machine-bearer-key-0123456789";

// The first list gives addresses that reduce to a root, the second those that are refused along
// with the exact message.
TEST(ControlRoot, FromStoredAddresses) {
  struct Case {
    std::string address, want;
  };
  // Covers a slash after "/v1", a query and fragment behind it, a doubled "/v1", an upper-case
  // scheme without any path, and surrounding blanks.
  for (const auto& c : std::vector<Case>{
           {"https://192.168.1.20:19443/v1/", "https://192.168.1.20:19443"},
           {"https://192.168.1.20/api/v1?x=1#top", "https://192.168.1.20/api"},
           {"https://192.168.1.20/v1/v1", "https://192.168.1.20/v1"},
           {"HTTPS://192.168.1.20", "https://192.168.1.20"},
           {"  https://m.example:8443/v1  ", "https://m.example:8443"},
       }) {
    auto root = ControlRoot(c.address);
    ASSERT_TRUE(root.has_value()) << c.address << ": " << root.error().Message();
    EXPECT_EQ(*root, c.want) << c.address;
  }
  // Blank input and a lone "/" both count as unconfigured, while plain http and a missing host are
  // quoted back as given.
  for (const auto& [address, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://192.168.1.20:19443", "inference: \"http://192.168.1.20:19443\" is not a node address"},
           {"https:///v1", "inference: \"https:///v1\" is not a node address"},
           {"   ", "inference: the node has no address configured"},
           {"/", "inference: the node has no address configured"},
       }) {
    auto root = ControlRoot(address);
    ASSERT_FALSE(root.has_value()) << address;
    EXPECT_EQ(root.error().Message(), want);
  }
}

// The client is null in all three calls, so these also fix the order of the checks: a missing key
// or address is reported before the missing client.
TEST(NodeNew, RefusesWhatCannotReachAMachine) {
  EXPECT_EQ(Node::New("https://h/v1", "", nullptr).error().Message(), "inference: the node has no key configured");
  EXPECT_EQ(Node::New("https://h/v1", "k", nullptr).error().Message(),
            "inference: there is nothing to authenticate the node with");
  EXPECT_EQ(Node::New("", "k", nullptr).error().Message(), "inference: the node has no address configured");
}

// A fixture server and the certificates for both sides, signed by one authority. Member order
// matters: `ours` is issued from `ca`, and `fixture` is given a pointer to `ca`, so it is declared
// last and destroyed first.
struct Machine {
  nodeca::Authority ca = nodeca::Authority::Create(std::chrono::system_clock::now()).value();
  std::shared_ptr<const nodeca::TLSCertificate> ours = std::make_shared<nodeca::TLSCertificate>(
      ca.IssueClient("kuv-orchestrator", std::chrono::system_clock::now()).value());
  std::unique_ptr<nodefixture::Node> fixture;

  Machine() {
    auto key = nodefixture::NewMachineKey();
    // Issued for the name "nd_a", which `Client` also expects, and for the loopback address.
    auto cert = ca.Issue(key.RequestDER, "nd_a", {"127.0.0.1"}, std::chrono::system_clock::now()).value();
    fixture = std::make_unique<nodefixture::Node>(
        nodefixture::Node::Options{.CertPEM = cert, .KeyPEM = key.KeyPEM, .Clients = &ca, .Key = std::string(kKey)});
  }
  // The key can be replaced while the certificates stay valid, so a test can provoke a refused
  // bearer key without a TLS failure. The lambda holds its own share of `ours`.
  Node Client(std::string key = std::string(kKey)) {
    auto http = provider::outbound::NewClient({.TLS = nodeca::ClientTLS(ca, "nd_a", [c = ours] { return c; })});
    return Node::New(fixture->Address(), std::move(key), http).value();
  }
  // Path and query of the latest request; at least one must have been made before.
  std::string LastTarget() const { return fixture->Requests().back().Target; }
};

// The results are discarded because only what reached the fixture matters, even where the model
// asked for does not exist.
TEST(Node, RequestsEscapePathAndQuery) {
  Machine m;
  Node node = m.Client();
  const auto ctx = base::Context::Background();

  (void)node.Model(ctx, "a/b c");
  EXPECT_EQ(m.LastTarget(), "/node/models/a%2Fb%20c");
  (void)node.Search(ctx, "", 0);
  // An empty query is still sent, while a limit of 0 is not.
  EXPECT_EQ(m.LastTarget(), "/node/library/search?q=");
  (void)node.Search(ctx, "small model", 20);
  // Keys arrive sorted, and the space is a '+' here although it was "%20" in the path above.
  EXPECT_EQ(m.LastTarget(), "/node/library/search?limit=20&q=small+model");
  (void)node.Describe(ctx, "org/model", "", "");
  EXPECT_EQ(m.LastTarget(), "/node/library/describe?repo=org%2Fmodel");
  (void)node.SaveSettings(ctx, "x", {});
  // No values still means an object under "values", not null.
  EXPECT_EQ(base::Json::parse(m.fixture->Requests().back().Body), base::Json({{"values", base::Json::object()}}));

  auto pull = node.StartPull(ctx, "org/ready-one", "", "");
  ASSERT_TRUE(pull.has_value()) << pull.error().Message();
  // Exact equality shows that the empty revision and file left no keys behind.
  EXPECT_EQ(base::Json::parse(m.fixture->Requests().back().Body), base::Json({{"repo", "org/ready-one"}}));
  EXPECT_EQ(m.fixture->Requests().back().HeaderValue("Content-Type"), "application/json");
  EXPECT_FALSE(pull->Finished());
  EXPECT_EQ(pull->BytesTotal, 1000);
}

TEST(Node, AnswersAndRefusals) {
  Machine m;
  // The extra "unknown" key must not stop the model from being read.
  m.fixture->AddModel({{"uid", "m1"},
                       {"handle", "qwen"},
                       {"kind", "chat"},
                       {"facts", {{"context_length", 8192}, {"license", "mit"}}},
                       {"unknown", 1}});
  Node node = m.Client();
  const auto ctx = base::Context::Background();

  auto info = node.Info(ctx);
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ((*info)["name"], "fixture");
  auto models = node.Models(ctx);
  ASSERT_TRUE(models.has_value()) << models.error().Message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Handle, "qwen");
  EXPECT_EQ((*models)[0].Facts.ContextLength, 8192);

  // The fixture's own code and message have to come through, not the fallback text of a refusal
  // without a message.
  auto missing = node.Model(ctx, "nope");
  ASSERT_FALSE(missing.has_value());
  auto refusal = RefusalOf(missing.error());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_TRUE(refusal->NotFound());
  EXPECT_EQ(refusal->Code, "not_found");
  EXPECT_EQ(missing.error().Message(), "no such model");

  auto wrong_key = m.Client("another-key").Info(ctx);
  ASSERT_FALSE(wrong_key.has_value());
  // A status at all shows that the TLS connection was made and that the bearer key was what got
  // refused.
  EXPECT_EQ(RefusalOf(wrong_key.error())->Status, 401);
}

TEST(Node, DownloadsPlayOutUntilFinished) {
  Machine m;
  Node node = m.Client();
  const auto ctx = base::Context::Background();
  auto pull = node.StartPull(ctx, "org/ready-x", "main", "").value();
  std::string state;
  // There is no sleep between the polls; the download has to become "ready" within five of them,
  // and the bound keeps a stuck one from looping forever.
  for (int i = 0; i < 5 && state != "ready"; ++i) state = node.Pull(ctx, pull.ID).value().State;
  EXPECT_EQ(state, "ready");
  auto done = node.Pull(ctx, pull.ID).value();
  EXPECT_TRUE(done.Finished());
  // The finished download's `ModelUID` must lead to a model that can be fetched, here with the
  // repo as its handle.
  EXPECT_EQ(node.Model(ctx, done.ModelUID).value().Handle, "org/ready-x");
  // The comparison is case-sensitive, so "Ready" is not a final state.
  EXPECT_FALSE(inference::Pull{.State = "Ready"}.Finished());
  EXPECT_FALSE(inference::Pull{.State = "downloading"}.Finished());
}

TEST(Node, AMachineThatIsNotThereDidNotAnswer) {
  Machine m;
  auto http = provider::outbound::NewClient({.TLS = nodeca::ClientTLS(m.ca, "nd_a", [c = m.ours] { return c; })});
  // `New` makes no connection, so it succeeds for a port where no server is expected; the failure
  // appears with the first request.
  auto node = Node::New("https://127.0.0.1:1/v1", std::string(kKey), http).value();
  auto info = node.Info(base::Context::Background());
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().Message().starts_with("inference: the node did not answer: ")) << info.error().Message();
  // A failed connection must stay distinguishable from a refusal by the machine.
  EXPECT_FALSE(RefusalOf(info.error()).has_value());
}

}  // namespace
}  // namespace kuv::inference
