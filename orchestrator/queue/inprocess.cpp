#include "queue/inprocess.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "queue/subject.h"

namespace kuv::queue {
namespace detail {

// Grouped subscriptions hand a task only to a reader waiting at that moment;
// broadcast ones keep up to this many for a reader that is busy.
constexpr size_t kBroadcastRoom = 8;

struct GroupKey {
  std::string subject;
  std::string group;
  auto operator<=>(const GroupKey&) const = default;
};

struct InProcSub;

struct DeliveryGroup {
  // In the order they joined.
  std::vector<std::shared_ptr<InProcSub>> members;
  // The member offered the next task first.
  size_t next = 0;
};

struct InProcessCore {
  std::mutex mu;  // guards everything below
  std::map<GroupKey, DeliveryGroup> groups;
  std::set<std::shared_ptr<InProcSub>> casts;
  bool closed = false;
};

struct InProcSub : std::enable_shared_from_this<InProcSub> {
  InProcSub(std::weak_ptr<InProcessCore> core, std::string subject_name, GroupKey group_key, bool in_group)
      : q(std::move(core)),
        subject(std::move(subject_name)),
        key(std::move(group_key)),
        grouped(in_group),
        tasks(in_group ? 0 : kBroadcastRoom) {}

  const std::weak_ptr<InProcessCore> q;
  const std::string subject;
  const GroupKey key;  // empty for a broadcast subscription
  const bool grouped;
  TaskQueue tasks;

  std::mutex watch_mu;
  base::CancelRegistration watch;

  void Close() {
    Detach();
    // Closing after leaving the maps means no publisher can meet a closed
    // queue; TaskQueue::Close may run more than once.
    tasks.Close();
    base::CancelRegistration done;
    {
      std::lock_guard lock(watch_mu);
      done = std::move(watch);
    }
  }

  void Detach() {
    auto core = q.lock();
    if (!core) return;
    std::lock_guard lock(core->mu);
    auto self = shared_from_this();
    if (!grouped) {
      core->casts.erase(self);
      return;
    }
    auto it = core->groups.find(key);
    if (it == core->groups.end()) return;
    auto& g = it->second;
    auto pos = std::find(g.members.begin(), g.members.end(), self);
    if (pos == g.members.end()) return;
    g.members.erase(pos);
    if (g.members.empty()) {
      core->groups.erase(it);
      return;
    }
    if (g.next >= g.members.size()) g.next = 0;
  }

  // Closes the subscription when the context it was made with ends. The
  // callback runs on the cancelling thread and only takes short locks.
  void Watch(const base::Context& ctx) {
    std::weak_ptr<InProcSub> weak = shared_from_this();
    auto reg = ctx.OnCancel([weak] {
      if (auto s = weak.lock()) s->Close();
    });
    std::lock_guard lock(watch_mu);
    watch = std::move(reg);
  }
};

class InProcSubscription final : public Subscription {
 public:
  explicit InProcSubscription(std::shared_ptr<InProcSub> s) : s_(std::move(s)) {}
  ~InProcSubscription() override { s_->Close(); }

  base::Result<> Close() override {
    s_->Close();
    return {};
  }
  TaskQueue& Tasks() override { return s_->tasks; }
  void Want() override {}

 private:
  std::shared_ptr<InProcSub> s_;
};

}  // namespace detail

using detail::DeliveryGroup;
using detail::GroupKey;
using detail::InProcessCore;
using detail::InProcSub;

InProcess::InProcess() : core_(std::make_shared<InProcessCore>()) {}

InProcess::~InProcess() { End(); }

base::Result<> InProcess::Enqueue(const base::Context&, std::string_view subject, const Task& task) {
  std::lock_guard lock(core_->mu);
  if (core_->closed) return base::Fail(ErrClosed);
  for (auto& [key, g] : core_->groups) {
    if (!SubjectMatches(key.subject, subject)) continue;
    const size_t n = g.members.size();
    for (size_t k = 0; k < n; ++k) {
      size_t i = (g.next + k) % n;
      if (g.members[i]->tasks.TrySend(task)) {
        g.next = (i + 1) % n;
        break;
      }
    }
  }
  for (const auto& s : core_->casts) {
    if (SubjectMatches(s->subject, subject)) s->tasks.TrySend(task);
  }
  return {};
}

namespace {

base::Result<std::unique_ptr<Subscription>> Join(const std::shared_ptr<InProcessCore>& core, const base::Context& ctx,
                                                 std::string_view pattern, std::string_view group) {
  std::shared_ptr<InProcSub> sub;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) return base::Fail(ErrClosed);
    GroupKey key{std::string(pattern), std::string(group)};
    sub = std::make_shared<InProcSub>(core, std::string(pattern), key, true);
    core->groups[key].members.push_back(sub);
  }
  // Outside the lock: a context that has already ended closes the
  // subscription at once, which takes the lock again.
  sub->Watch(ctx);
  return std::make_unique<detail::InProcSubscription>(std::move(sub));
}

}  // namespace

base::Result<std::unique_ptr<Subscription>> InProcess::Subscribe(const base::Context& ctx, std::string_view pattern,
                                                                 std::string_view group) {
  return Join(core_, ctx, pattern, group);
}

base::Result<std::unique_ptr<Subscription>> InProcess::SubscribeAll(const base::Context& ctx, std::string_view pattern,
                                                                    std::string_view group) {
  return Join(core_, ctx, pattern, group);
}

base::Result<std::unique_ptr<Subscription>> InProcess::Broadcast(const base::Context& ctx, std::string_view pattern) {
  std::shared_ptr<InProcSub> sub;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return base::Fail(ErrClosed);
    sub = std::make_shared<InProcSub>(core_, std::string(pattern), GroupKey{}, false);
    core_->casts.insert(sub);
  }
  sub->Watch(ctx);
  return std::make_unique<detail::InProcSubscription>(std::move(sub));
}

base::Result<> InProcess::Close() {
  End();
  return {};
}

void InProcess::End() {
  std::vector<std::shared_ptr<InProcSub>> ending;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    for (auto& [key, g] : core_->groups) {
      ending.insert(ending.end(), g.members.begin(), g.members.end());
    }
    ending.insert(ending.end(), core_->casts.begin(), core_->casts.end());
    core_->groups.clear();
    core_->casts.clear();
  }
  for (const auto& s : ending) s->tasks.Close();
}

}  // namespace kuv::queue
