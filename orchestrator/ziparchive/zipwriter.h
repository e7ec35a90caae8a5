// Writes ZIP archives in memory for tests, including the malformed ones an
// attacker would send: links, entries whose header understates their size,
// and entries that unpack to far more than they take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kuv::ziparchive::testkit {

struct File {
  std::string Name;
  std::string Content;
  bool Symlink = false;  // recorded as a UNIX symbolic link
};

// A deflated archive of the files, in order.
std::string Zip(const std::vector<File>& files);

// An archive of one entry named `name` that unpacks to `size` spaces after
// `head`, compressed as it is made (so a gigabyte costs a megabyte), with
// the uncompressed size recorded as `declared`.
std::string Bomb(const std::string& name, const std::string& head, uint64_t size, uint64_t declared);

// Rewrites the uncompressed size of every entry, in the local headers and
// the central directory, to `declared`.
std::string Declare(std::string zip, uint32_t declared);

}  // namespace kuv::ziparchive::testkit
