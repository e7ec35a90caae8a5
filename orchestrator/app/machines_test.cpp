// Machines joining this server and being reached over mutual TLS, against
// the machine fixture on loopback and the test database.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "app/app_test_util.h"
#include "app/fleet.h"
#include "app/machinetrust.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "node_fixture.h"
#include "nodeca/openssl.h"
#include "provider/gateway.h"
#include "provider/provider.h"

namespace kuv::app {
namespace {

using testutil::AppTest;

// Turns a hex signature into capitals, to show that JoinNode accepts either case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Signs the way a machine does, in hex and without calling the server's own JoinSignature, so a
// change to the signing there makes these tests fail.
std::string Sign(std::string_view body, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &n);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(mac), n));
}

// A machine that wants to join. Its key pair is made once with the object, so joining and
// rejoining send the same certificate request. Body stamps the current time, so keep its result
// and sign that same string; a second call may differ and its signature would not match.
struct Joiner {
  std::string node_id;
  std::string key;
  nodefixture::MachineKey machine = nodefixture::NewMachineKey();
  std::string Body(const std::string& advertise) const {
    return base::Json{{"node_id", node_id},
                      {"name", "box " + node_id},
                      {"advertise", advertise},
                      {"key", key},
                      {"version", "1.2.3"},
                      {"certificate_request", machine.RequestPEM},
                      {"issued_at", base::FormatRFC3339(std::chrono::system_clock::now())}}
        .dump();
  }
};

class MachinesTest : public AppTest {};

// Follows one machine from first join to a served chat. Later steps rest on earlier ones: the
// certificate from the join is what the fixture serves with, and the rejoin gives the real port
// that the model's turn then goes to.
TEST_F(MachinesTest, JoinRejoinAndAChatTurnOverMutualTLS) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("ws");
  auto owner = MakeUser("owner@example.com", "pw", {ws.ID});
  auto token = a->Fleet->MintJoinToken(ctx, owner.ID).value();
  auto authority = a->Fleet->MachineAuthority(ctx).value();
  // The fingerprint is 64 characters long and opens the token, ahead of the underscore and the
  // random part.
  EXPECT_EQ(token.substr(0, 64), authority->Fingerprint());

  Joiner alpha{"nd_alpha", "alpha-machine-key-0123456789abcdef"};
  // Nothing listens on port 1. That is enough here, because joining only records the address.
  const std::string first = alpha.Body("127.0.0.1:1");
  // The capitals, the leading space and the trailing newline check that the signature is trimmed
  // and decoded, not compared as text.
  auto joined = a->Fleet->JoinNode(ctx, "10.0.0.9", first, " " + Upper(Sign(first, token)) + "\n");
  ASSERT_TRUE(joined.has_value()) << joined.error().Message();
  EXPECT_TRUE(joined->Joined);
  EXPECT_EQ(joined->BaseURL, "https://127.0.0.1:1/v1");
  EXPECT_EQ(joined->Authority, authority->CertPEM());
  auto cert = nodeca::ParseCertificate(nodeca::FirstPEMBlock(joined->Certificate)->Bytes).value();
  EXPECT_EQ(nodeca::CommonName(cert.get()), "nd_alpha");
  EXPECT_EQ(X509_check_issued(authority->Cert(), cert.get()), X509_V_OK);
  // JoinNode passes Issue only the address from the URL, so this host name is one that Issue adds
  // itself. The next check covers the address.
  EXPECT_EQ(X509_check_host(cert.get(), nodeca::kMachineHost.data(), nodeca::kMachineHost.size(), 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);

  // The token is spent; a bad signature and a token for a stored node id
  // are refused.
  Joiner beta{"nd_beta", "beta-machine-key-0123456789abcdefg"};
  const std::string second = beta.Body("127.0.0.1:2");
  // Beta's request is sound and correctly signed, so the spent token is the only thing left to
  // refuse it.
  auto again = a->Fleet->JoinNode(ctx, "", second, Sign(second, token));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrJoinRefused));
  auto fresh = a->Fleet->MintJoinToken(ctx, owner.ID).value();
  // "zz" is not hex and stops at the decoding, while the next line sends proper hex made with a
  // key that is no live token. Neither may use up the fresh token.
  EXPECT_TRUE(base::Is(a->Fleet->JoinNode(ctx, "", second, "zz").error(), ErrJoinRefused));
  EXPECT_TRUE(base::Is(a->Fleet->JoinNode(ctx, "", second, Sign(second, "wrong")).error(), ErrJoinRefused));
  // Claims alpha's node id with a valid, unspent token. Because that id is stored, JoinNode checks
  // against alpha's own key and does not look at tokens.
  Joiner thief{"nd_alpha", "thief-machine-key-0123456789abcdef"};
  const std::string takeover = thief.Body("203.0.113.5:19443");
  auto taken = a->Fleet->JoinNode(ctx, "", takeover, Sign(takeover, fresh));
  ASSERT_FALSE(taken.has_value()) << "a join token must not take over a stored machine";
  EXPECT_TRUE(base::Is(taken.error(), ErrJoinRefused));
  // Shows two things at once: beta's request was good all along, and none of the three refusals
  // above spent the fresh token.
  EXPECT_TRUE(a->Fleet->JoinNode(ctx, "", second, Sign(second, fresh)).has_value()) << "the token was not spent";

  // The machine serves with its certificate and rejoins at its real port,
  // signing with its own key.
  nodefixture::Node machine({.CertPEM = joined->Certificate,
                             .KeyPEM = alpha.machine.KeyPEM,
                             .Clients = authority,
                             .Key = alpha.key,
                             .OnlyTLS12 = false});
  // The port is known only once the fixture runs, hence the second join. The path is there to be
  // dropped, as the comparison with machine.Address() confirms.
  const std::string rejoin = alpha.Body("https://127.0.0.1:" + std::to_string(machine.Port()) + "/ignored/path");
  // Signed with the machine key sent in the first join, which the server opens from its sealed
  // copy.
  auto back = a->Fleet->JoinNode(ctx, "", rejoin, Sign(rejoin, alpha.key));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_FALSE(back->Joined);
  EXPECT_EQ(back->BaseURL, machine.Address());
  auto node = st->Nodes().ByNodeID(ctx, "nd_alpha").value();

  // A workspace model bound to the machine runs a turn through the gateway.
  model::AIVendor vendor;
  vendor.WorkspaceID = ws.ID;
  vendor.VendorKey = "openai-compatible";
  vendor.Name = node.Name;
  // This is the store's numeric id, not "nd_alpha". It is the link that sends the vendor's
  // requests to this machine.
  vendor.NodeID = node.ID;
  vendor.Status = "active";
  ASSERT_TRUE(st->Vendors().Create(ctx, vendor, {}).has_value());
  model::AIModel m;
  m.WorkspaceID = ws.ID;
  m.VendorID = vendor.ID;
  m.ModelKey = "gpt-text";
  m.Type = "chat";
  m.Status = "active";
  ASSERT_TRUE(st->AIModels().Create(ctx, m, {}).has_value());
  auto resolved = a->Gateway->Resolve(ctx, ws.ID, m.ID);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().Message();
  provider::GenerateRequest req;
  req.Messages.push_back(provider::Message{.Role = "user", .Content = "hello"});
  // Runs over real TLS against the fixture, so both sides' certificates have to be accepted for an
  // answer to come back.
  auto answer = resolved->Provider->Generate(ctx, resolved->Prepare(req));
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_FALSE(answer->Message.Content.empty());
  // An answer alone does not show which key was sent. The recorded requests do: one must be a chat
  // call carrying alpha's own key as its bearer token.
  bool saw_chat = false;
  for (const auto& ex : machine.Requests()) {
    saw_chat =
        saw_chat || (ex.Target == "/v1/chat/completions" && ex.HeaderValue("Authorization") == "Bearer " + alpha.key);
  }
  EXPECT_TRUE(saw_chat);
}

// Each case spoils one thing in a request that is otherwise valid and expects its exact sentence.
// All share one token, and the accepted join at the end shows that the refusals did not spend it.
TEST_F(MachinesTest, JoinRequestsAreCheckedBeforeAnythingIsStored) {
  if (SetUpEnded()) return;
  ASSERT_NO_FATAL_FAILURE(Build());
  auto ws = MakeWorkspace("ws");
  auto owner = MakeUser("owner@example.com", "pw", {ws.ID});
  auto token = a->Fleet->MintJoinToken(ctx, owner.ID).value();
  auto machine = nodefixture::NewMachineKey();
  const auto now = std::chrono::system_clock::now();
  auto body = [&](base::Json patch) {
    // The defaults sit on the edge where they can: a key of 24 characters is the shortest allowed.
    // The empty advertise makes the source address and port count.
    base::Json j{{"node_id", "nd_x"},
                 {"name", "x"},
                 {"advertise", ""},
                 {"port", 19443},
                 {"key", std::string(24, 'k')},
                 {"certificate_request", machine.RequestPEM},
                 {"issued_at", base::FormatRFC3339(now)}};
    // Replaces or adds only the patched keys, so an empty patch leaves the defaults as they are.
    for (auto& [k, v] : patch.items()) j[k] = v;
    return j.dump();
  };
  struct Case {
    base::Json patch;
    std::string source, want;
  } cases[] = {
      {base::Json{{"node_id", std::string(41, 'n')}}, "10.0.0.1", "the machine did not say which machine it is"},
      {base::Json{{"name", std::string(256, 'n')}}, "10.0.0.1", "the machine did not say what to call it"},
      {base::Json{{"key", std::string(23, 'k')}}, "10.0.0.1", "the machine offered a key that is too short"},
      {base::Json{{"issued_at", base::FormatRFC3339(now - std::chrono::seconds(301))}}, "10.0.0.1",
       "the machine's clock is too far from ours"},
      {base::Json::object(), "", "there is no address to reach that machine on"},
      {base::Json{{"advertise", "http://10.0.0.1:1"}}, "",
       "a machine is reached over an encrypted channel, so \"http://10.0.0.1:1\" cannot be its address"},
      {base::Json{{"advertise", "10.0.0.1"}}, "", "\"https://10.0.0.1\" does not say which port"},
  };
  for (const auto& c : cases) {
    const std::string b = body(c.patch);
    auto r = a->Fleet->JoinNode(ctx, c.source, b, Sign(b, token));
    ASSERT_FALSE(r.has_value()) << c.want;
    // The whole message is compared, prefix included, so rewording a refusal means changing it
    // here too.
    EXPECT_EQ(r.error().Message(), "that join token is not valid here: " + c.want);
  }
  // Without an advertised address: the source in brackets when IPv6.
  const std::string b = body(base::Json{{"node_id", std::string(40, 'n')}, {"name", std::string(255, 'n')}});
  // Carries the longest node id and name still allowed, 40 and 255, and so is the accepted side of
  // the limits tested above.
  auto ok = a->Fleet->JoinNode(ctx, "fd00::7", b, Sign(b, token));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->BaseURL, "https://[fd00::7]:19443/v1");
}

// A fake clock drives the renewal, while the TLS handshake itself is real. The trust has to notice
// that its own certificate has ended and offer a new one without being told.
TEST(MachineTrustTest, RenewsTheClientCertificateBeforeItEnds) {
  const auto now = std::chrono::system_clock::now();
  auto authority = nodeca::Authority::Create(now).value();
  // The certificate first issued ended a day ago.
  base::FakeClock clock(now - std::chrono::days(91));
  auto trust = MachineTrust::New(authority, clock, logging::Logger()).value();
  // Kept for comparison: this is the certificate made at the old time, 91 days back, and lasting
  // 90 days.
  auto first = trust->Ours();
  auto key = nodefixture::NewMachineKey();
  // The machine's certificate is issued at the real time, so only the client's can be out of date
  // in this handshake.
  nodefixture::Node machine({.CertPEM = authority.Issue(key.RequestDER, "nd_r", {"127.0.0.1"}, now).value(),
                             .KeyPEM = key.KeyPEM,
                             .Clients = &authority,
                             .Key = "k",
                             .OnlyTLS12 = false});
  // Moves the clock on only after the first certificate exists, so the next use meets one that has
  // already ended.
  clock.Set(now);
  provider::outbound::Request req{.Method = "GET", .URL = machine.Address() + "/models", .Header = {}, .Body = ""};
  auto resp = trust->Control("nd_r")->Do(base::Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // No refused handshake means that the ended certificate was not offered first and then replaced
  // on a retry.
  EXPECT_EQ(machine.RefusedHandshakes(), 0);
  auto renewed = trust->Ours();
  EXPECT_NE(renewed, first);
  // Certificate times hold whole seconds, so now is floored before the 90 days are added;
  // otherwise the fraction would make the two differ.
  EXPECT_EQ(renewed->NotAfter, std::chrono::floor<std::chrono::seconds>(now) + std::chrono::days(90));
  EXPECT_EQ(trust->Ours(), renewed) << "renewed once, then kept";
}

}  // namespace
}  // namespace kuv::app
