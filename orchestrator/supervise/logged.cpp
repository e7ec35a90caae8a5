/*
 * Starts a program with both output streams on one log descriptor, which passes to the returned
 * process and is closed after Wait or on destruction.
 */
#include "supervise/logged.h"

#include <unistd.h>

#include "privatefile/privatefile.h"

namespace kuv::supervise {

using base::Fail;
using base::Result;

LoggedProcess::~LoggedProcess() {
  if (log_ >= 0) ::close(log_);
}

Result<> LoggedProcess::Wait() {
  auto result = prog_->Wait();
  ::close(log_);
  // Tells the destructor there is nothing left to close; the number may already belong to another
  // file.
  log_ = -1;
  return result;
}

Result<std::unique_ptr<Process>> StartLogged(Command cmd, const std::string& log_path, std::string_view open_op,
                                             std::string_view start_op) {
  auto log = privatefile::OpenAppending(log_path);
  if (!log) return Fail(base::Wrap(open_op, log.error()));
  cmd.Stdout = *log;
  cmd.Stderr = *log;
  auto started = Start(cmd);
  if (!started) {
    ::close(*log);
    return Fail(base::Wrap(start_op, started.error()));
  }
  return std::unique_ptr<Process>(std::make_unique<LoggedProcess>(std::move(*started), *log));
}

}  // namespace kuv::supervise
