// Small OpenSSL helpers of this package: owning handles, PEM blocks,
// certificate parsing and the library's words for a failure.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/x509.h>

#include "base/clock.h"
#include "base/error.h"

namespace kuv::nodeca {

template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
template <typename T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Free<T, F>>;

// Shares what was owned, with the same release.
template <typename T, void (*F)(T*)>
std::shared_ptr<T> Share(Owned<T, F> p) {
  return std::shared_ptr<T>(p.release(), F);
}

// The library's own words for its last failure, else `fallback`.
base::Error OpenSSLError(std::string_view fallback);

std::string BioText(BIO* bio);

struct Block {
  std::string Type;
  std::string Bytes;
  size_t End = 0;  // offset in the text just past the block
};
// The first PEM block of a text, whatever its type.
base::Result<Block> FirstPEMBlock(std::string_view text);
// A PEM block of `type` holding `der`.
std::string PEMBlock(std::string_view type, std::string_view der);

base::Result<std::shared_ptr<X509>> ParseCertificate(std::string_view der);
base::Time NotAfterOf(const X509* cert);
base::Time NotBeforeOf(const X509* cert);
// The subject's common name; empty when it has none.
std::string CommonName(const X509* cert);

}  // namespace kuv::nodeca
