// The machine authority: the certificates it makes and reads back.
#include "nodeca/authority.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "node_fixture.h"
#include "nodeca/openssl.h"

namespace kuv::nodeca {
namespace {

using namespace std::chrono_literals;

const base::Time kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 12h;

std::shared_ptr<X509> ReadPEM(const std::string& pem) {
  auto block = FirstPEMBlock(pem);
  EXPECT_TRUE(block.has_value());
  return ParseCertificate(block->Bytes).value();
}

std::vector<std::string> Names(X509* cert, int type) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != type) continue;
    const ASN1_STRING* s = type == GEN_DNS ? gn->d.dNSName : gn->d.iPAddress;
    std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                    static_cast<size_t>(ASN1_STRING_length(s)));
    if (type == GEN_IPADD) {
      char text[64];
      inet_ntop(raw.size() == 4 ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
      raw = text;
    }
    out.push_back(raw);
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(Authority, CreatesAnAuthorityOfTheProfileAndReadsItBack) {
  auto a = Authority::Create(kNow);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = Authority::Create(kNow).value();
  X509* cert = a->Cert();
  EXPECT_EQ(NotBeforeOf(cert), kNow - 1h);
  EXPECT_EQ(NotAfterOf(cert), kNow + std::chrono::days(3650));
  EXPECT_EQ(CommonName(cert), "KUV machine authority");
  EXPECT_EQ(X509_check_ca(cert), 1);
  EXPECT_EQ(X509_get_pathlen(cert), 0);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_NE(X509_get0_subject_key_id(cert), nullptr);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(b.Cert())), 0);
  EXPECT_NE(a->Fingerprint(), b.Fingerprint());

  const std::string fp = a->Fingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fp, Fingerprint(DerOf(cert)));

  auto key = a->KeyPEM().value();
  EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----")) << key;
  const std::string cert_pem = a->CertPEM() + "\ntrailing words kept\n";
  auto loaded = Authority::Load(key, cert_pem);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->Fingerprint(), fp);
  EXPECT_EQ(loaded->CertPEM(), cert_pem);
}

TEST(Authority, LoadChecksOnlyThatBothRead) {
  auto a = Authority::Create(kNow).value();
  auto b = Authority::Create(kNow).value();
  EXPECT_EQ(Authority::Load("", a.CertPEM()).error().Message(), "nodeca: the authority key is not readable");
  EXPECT_EQ(Authority::Load(a.KeyPEM().value(), "").error().Message(),
            "nodeca: the authority certificate is not readable");
  auto pkcs8 = nodefixture::SelfSigned("x").KeyPEM;  // a "PRIVATE KEY" block
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto refused = Authority::Load(pkcs8, a.CertPEM());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("nodeca: parse authority key: ")) << refused.error().Message();
  EXPECT_TRUE(Authority::Load(a.KeyPEM().value(), b.CertPEM()).has_value()) << "a mismatched pair is not checked";
}

TEST(Authority, IssuesMachineCertificatesForTheRequestsKeyOnly) {
  auto a = Authority::Create(kNow).value();
  for (const std::string type : {"EC", "RSA", "ED25519"}) {
    SCOPED_TRACE(type);
    auto machine = nodefixture::NewMachineKey(type, "evil.example");
    auto pem = a.Issue(machine.RequestDER, "nd_one",
                       {"", "192.168.1.20", "fe80::1", "gpu-box", std::string(kMachineHost)}, kNow);
    ASSERT_TRUE(pem.has_value()) << pem.error().Message();
    auto cert = ReadPEM(*pem);
    EXPECT_EQ(CommonName(cert.get()), "nd_one") << "the request's subject never reaches the certificate";
    EXPECT_EQ(Names(cert.get(), GEN_DNS),
              (std::vector<std::string>{std::string(kMachineHost), "gpu-box", std::string(kMachineHost)}));
    EXPECT_EQ(Names(cert.get(), GEN_IPADD), (std::vector<std::string>{"192.168.1.20", "fe80::1"}));
    EXPECT_EQ(NotBeforeOf(cert.get()), kNow - 1h);
    EXPECT_EQ(NotAfterOf(cert.get()), kNow + std::chrono::days(90));
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_check_issued(a.Cert(), cert.get()), X509_V_OK);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(cert.get()), X509_get0_subject_key_id(a.Cert())), 0);
  }
}

TEST(Authority, RefusesRequestsInOrder) {
  auto a = Authority::Create(kNow).value();
  auto machine = nodefixture::NewMachineKey();
  std::string broken = machine.RequestDER;
  broken[broken.size() - 3] ^= 0x01;  // inside the signature
  struct Case {
    std::string der, name, want;
  } cases[] = {
      {"not der", "nd", "nodeca: that is not a certificate request: "},
      {broken, "", "nodeca: the certificate request is not signed by its own key: "},
      {machine.RequestDER, "", "nodeca: a certificate needs a machine to belong to"},
      {machine.RequestDER, "nd", "nodeca: sign certificate: "},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> addresses =
        c.want == "nodeca: sign certificate: " ? std::vector<std::string>{"bad name"} : std::vector<std::string>{};
    auto r = a.Issue(c.der, c.name, addresses, kNow);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
}

TEST(Authority, IssuesClientCertificatesForClientAuthenticationOnly) {
  auto a = Authority::Create(kNow).value();
  for (const std::string name : {"kuv-orchestrator", ""}) {
    auto client = a.IssueClient(name, kNow);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    X509* cert = client->Leaf.get();
    EXPECT_EQ(CommonName(cert), name);
    EXPECT_TRUE(Names(cert, GEN_DNS).empty());
    EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_CLIENT));
    EXPECT_EQ(client->NotAfter, kNow + std::chrono::days(90));
    EXPECT_EQ(X509_check_private_key(cert, client->Key.get()), 1);
    EXPECT_EQ(X509_check_issued(a.Cert(), cert), X509_V_OK);
  }
}

}  // namespace
}  // namespace kuv::nodeca
