// What the package's tests read of the files the engines write, and how
// they show an effect.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "dbserver/dbserver.h"

namespace kuv::dbserver {

// An effect as a failing comparison shows it.
inline void PrintTo(const Effect& e, std::ostream* os) {
  *os << "{" << e.Kind << " " << e.Table << "." << e.Field << " " << e.From << "->" << e.To << " " << e.Count << "/"
      << e.Total << " " << e.Verb << "}";
}

}  // namespace kuv::dbserver

namespace kuv::dbserver::testfiles {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The permission bits of a file or folder.
inline unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace kuv::dbserver::testfiles
