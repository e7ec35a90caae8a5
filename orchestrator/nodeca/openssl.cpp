/*
 * Wraps the OpenSSL calls this package needs so that callers handle strings, times and Results
 * instead of raw library memory. PEM text goes through FirstPEMBlock to DER bytes,
 * ParseCertificate turns those into a shared X509, and the remaining helpers read fields from it.
 * What OpenSSL allocates is copied out and released before a function returns.
 */
#include "nodeca/openssl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

namespace kuv::nodeca {

base::Error OpenSSLError(std::string_view fallback) {
  // Takes the oldest queued error, usually nearest the cause, then empties the thread's queue so
  // leftovers cannot be blamed on a later call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied while it is still alive.
  return std::string(data, static_cast<size_t>(n));
}

base::Result<Block> FirstPEMBlock(std::string_view text) {
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return base::Fail(base::Error("no PEM block"));
  }
  Block out{.Type = name, .Bytes = std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)), .End = 0};
  // What the BIO has not consumed lies after the block: with 1000 bytes of text and 200 pending,
  // End is 800.
  out.End = text.size() - static_cast<size_t>(BIO_pending(bio.get()));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

std::string PEMBlock(std::string_view type, std::string_view der) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  const std::string name(type);
  PEM_write_bio(bio.get(), name.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return BioText(bio.get());
}

base::Result<std::shared_ptr<X509>> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail(OpenSSLError("not a certificate"));
  return Share(std::move(cert));
}

namespace {

base::Time TimeOf(const ASN1_TIME* t) {
  struct tm parts;
  std::memset(&parts, 0, sizeof parts);
  // A missing or unreadable time becomes the epoch, which a caller sees as long past.
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return {};
  // Certificate times are UTC, hence timegm; mktime would shift them by the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

base::Time NotAfterOf(const X509* cert) { return TimeOf(X509_get0_notAfter(cert)); }
base::Time NotBeforeOf(const X509* cert) { return TimeOf(X509_get0_notBefore(cert)); }

std::string CommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 finds the first common name if there are several.
  int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return "";
  // Built with the explicit length, so a NUL inside the name stays in the string and cannot
  // shorten it to match another.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace kuv::nodeca
