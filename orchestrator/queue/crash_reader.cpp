// A report reader that dies, for the queue's tests: it reads through a
// buffered group subscription, takes one task, waits until the given number
// of further tasks sit in its buffer and then kills itself with SIGKILL, so
// nothing of it can hand them back.
//
//   crash_reader <nats url> <stream> <subject root> <ack wait ms> <buffered>
#include <signal.h>

#include <cstdio>
#include <string>

#include "queue/natsqueue.h"
#include "testing/eventually.h"

using namespace kuv;

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string root = argv[3];
  queue::NatsOptions options;
  options.Stream = argv[2];
  options.Subjects = {root + ".>"};
  options.AckWait = std::chrono::milliseconds(std::stol(argv[4]));
  const size_t buffered = std::stoul(argv[5]);

  auto ctx = base::Context::Background();
  auto q = queue::Connect(ctx, argv[1], options);
  if (!q) return 3;
  auto sub = (*q)->SubscribeAll(ctx, root + ".reports.>", "fleet-reports");
  if (!sub) return 4;
  auto taken = (*sub)->Tasks().Recv(ctx);
  if (!taken) return 5;
  std::printf("took %s\n", taken->ID.c_str());
  std::fflush(stdout);
  if (!testing::Eventually([&] { return (*sub)->Tasks().Size() == buffered; })) return 6;
  std::printf("buffered %zu\n", buffered);
  std::fflush(stdout);
  ::raise(SIGKILL);
  return 7;
}
