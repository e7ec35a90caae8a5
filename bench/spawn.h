// Starting and stopping the programs a benchmark measures.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kuv::bench {

// Starts the program args[0] in a process group of its own, its standard
// input and output on /dev/null and its standard error appended to `err`.
// Its environment is `env`, and with `inherit` also this process's own for
// every name `env` does not set.
inline pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::filesystem::path& err, bool inherit = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  for (char** e = inherit ? environ : nullptr; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kept(*e);
    const bool replaced = std::ranges::any_of(
        env, [&](const std::string& v) { return v.substr(0, v.find('=') + 1) == kept.substr(0, kept.find('=') + 1); });
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(e < 0 ? null : e, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Asks the program to end and waits until it has.
inline void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace kuv::bench
