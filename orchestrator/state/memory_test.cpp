#include "state/memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace kuv::state {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();
const base::Time kStart = sys_days(2026y / 1 / 2) + 3h;

std::optional<std::string> Get(Memory& m, std::string_view key) {
  auto r = m.Get(kCtx, key);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::nullopt);
}

void Set(Memory& m, std::string_view key, std::string value, base::Duration ttl) {
  EXPECT_TRUE(m.Set(kCtx, key, std::move(value), ttl).has_value());
}

TEST(Memory, ExpiresJustAfterItsInstant) {
  base::FakeClock clock(kStart);
  Memory m(10'000, clock);
  Set(m, "k", "v", 1s);
  clock.Set(kStart + 1s);
  EXPECT_EQ(Get(m, "k"), "v") << "found at exactly the expiry instant";
  clock.Set(kStart + 1s + 1ns);
  EXPECT_EQ(Get(m, "k"), std::nullopt);
  // Reading it expired deleted it: turning the clock back does not revive it.
  clock.Set(kStart);
  EXPECT_EQ(Get(m, "k"), std::nullopt);
}

TEST(Memory, ZeroOrNegativeTimeToLiveNeverExpires) {
  base::FakeClock clock(kStart);
  Memory m(10'000, clock);
  Set(m, "zero", "a", 0s);
  Set(m, "negative", "b", -5s);
  Set(m, "huge", "c", base::Duration::max());
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(Get(m, "zero"), "a");
  EXPECT_EQ(Get(m, "negative"), "b");
  EXPECT_EQ(Get(m, "huge"), "c");
}

TEST(Memory, SetReplacesValueAndExpiry) {
  base::FakeClock clock(kStart);
  Memory m(10'000, clock);
  Set(m, "k", "first", 1s);
  Set(m, "k", "second", 0s);
  clock.Advance(1h);
  EXPECT_EQ(Get(m, "k"), "second");
  Set(m, "k", "third", 10s);
  clock.Advance(11s);
  EXPECT_EQ(Get(m, "k"), std::nullopt);
  Set(m, "gone", "x", 0s);
  EXPECT_TRUE(m.Delete(kCtx, "gone").has_value());
  EXPECT_TRUE(m.Delete(kCtx, "never there").has_value());
  EXPECT_EQ(Get(m, "gone"), std::nullopt);
}

// Turning the fake clock back shows whether an expired entry was removed or
// merely not read.
TEST(Memory, WritesPastTheLimitSweepExpiredEntries) {
  base::FakeClock clock(kStart);
  Memory m(3, clock);
  Set(m, "a", "1", 1s);
  Set(m, "b", "2", 1s);
  Set(m, "c", "3", 0s);
  clock.Advance(2s);
  Set(m, "d", "4", 0s);  // the fourth entry: above the limit, so a sweep
  clock.Set(kStart);
  EXPECT_EQ(Get(m, "a"), std::nullopt);
  EXPECT_EQ(Get(m, "b"), std::nullopt);
  EXPECT_EQ(Get(m, "c"), "3");
  EXPECT_EQ(Get(m, "d"), "4");

  // Nothing expired: the map grows past the limit and keeps everything...
  Set(m, "e", "5", 0s);
  Set(m, "f", "6", 0s);
  for (const char* k : {"c", "d", "e", "f"}) EXPECT_TRUE(Get(m, k).has_value()) << k;
  // ...and every later write sweeps again.
  Set(m, "short", "x", 1s);
  clock.Advance(2s);
  Set(m, "g", "7", 0s);
  clock.Set(kStart);
  EXPECT_EQ(Get(m, "short"), std::nullopt);

  // At or below the limit a write does not sweep.
  Memory small(3, clock);
  Set(small, "a", "1", 1s);
  clock.Advance(2s);
  Set(small, "b", "2", 0s);
  clock.Set(kStart);
  EXPECT_EQ(Get(small, "a"), "1");
}

struct Tracked {
  std::string name;
  int64_t size = 0;
  std::vector<int64_t> members;
  friend void to_json(base::Json& j, const Tracked& t) {
    j = {{"name", t.name}, {"size", t.size}, {"members", t.members}};
  }
  friend void from_json(const base::Json& j, Tracked& t) {
    j.at("name").get_to(t.name);
    j.at("size").get_to(t.size);
    j.at("members").get_to(t.members);
  }
  bool operator==(const Tracked&) const = default;
};

TEST(Memory, TypedValuesAsJson) {
  base::FakeClock clock(kStart);
  Memory m(10'000, clock);
  Tracked fleet{"fleet", 3, {7, 8}};
  ASSERT_TRUE(Write(kCtx, m, "fleet:1", fleet, 1min).has_value());
  EXPECT_EQ(Get(m, "fleet:1"), R"({"name":"fleet","size":3,"members":[7,8]})");
  auto back = Read<Tracked>(kCtx, m, "fleet:1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, fleet);

  auto missing = Read<Tracked>(kCtx, m, "nobody");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  Set(m, "list \"x\"", "[1,2]", 0s);
  auto wrong = Read<Tracked>(kCtx, m, "list \"x\"");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Message().starts_with(R"(read "list \"x\"": )")) << wrong.error().Message();

  auto bad = Write(kCtx, m, "bad", std::string("\xff\xfe"), 0s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with(R"(write "bad": )")) << bad.error().Message();
  EXPECT_EQ(Get(m, "bad"), std::nullopt);

  clock.Advance(1min + 1ns);
  auto expired = Read<Tracked>(kCtx, m, "fleet:1");
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(*expired, std::nullopt);
}

}  // namespace
}  // namespace kuv::state
