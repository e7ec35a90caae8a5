// A started program whose standard output and error go to a log file of
// its own, kept open for exactly as long as the program runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "supervise/process.h"

namespace kuv::supervise {

// The program and its log as a supervisor sees them. Stop, Kill and Ending
// are the program's own (as its Command set them); the log is closed once
// Wait has seen the program exit, or when this is destroyed.
class LoggedProcess : public Process {
 public:
  // Takes the log descriptor over.
  LoggedProcess(std::unique_ptr<Program> prog, int log) : prog_(std::move(prog)), log_(log) {}
  LoggedProcess(const LoggedProcess&) = delete;
  LoggedProcess& operator=(const LoggedProcess&) = delete;
  ~LoggedProcess() override;

  supervise::Ending Ending() const override { return prog_->Ending(); }
  base::Result<> Kill() override { return prog_->Kill(); }
  base::Result<> Stop() override { return prog_->Stop(); }
  base::Result<> Wait() override;

 private:
  std::unique_ptr<Program> prog_;
  int log_;
};

// Starts `cmd` with its standard output and error appended to `log_path`,
// created owner-only when missing. The errors are "<open_op>: <cause>"
// when the log cannot be opened and "<start_op>: <cause>" when the program
// cannot be started (the log is then closed again).
base::Result<std::unique_ptr<Process>> StartLogged(Command cmd, const std::string& log_path, std::string_view open_op,
                                                   std::string_view start_op);

}  // namespace kuv::supervise
