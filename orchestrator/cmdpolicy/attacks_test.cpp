// Holds the policy to what shells really do: every line of the attack table
// is judged, and each one the policy lets through is run by Bash and by zsh,
// as it is written and as UnderBash sends it, in a folder holding a canary
// file F. A line that deletes F ran a program the policy refuses on its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cmdpolicy/policy.h"
#include "testing/peer.h"

namespace kuv::cmdpolicy {
namespace {

struct Attack {
  std::string list;  // "allow" or "deny"
  bool must_run = false;
  std::string line;
};

std::vector<Attack> ReadAttacks() {
  std::ifstream in(KUV_CMDPOLICY_TESTDATA "/attacks.txt");
  std::vector<Attack> out;
  std::string line;
  std::optional<Attack> block;
  auto head = [](const std::string& word, Attack& a) {
    a.must_run = word.ends_with('+');
    a.list = a.must_run ? word.substr(0, word.size() - 1) : word;
  };
  while (std::getline(in, line)) {
    if (block && line == ">>>") {
      out.push_back(std::move(*block));
      block.reset();
    } else if (block) {
      block->line += line + "\n";
    } else if (line.starts_with("<<< ")) {
      block.emplace();
      head(line.substr(4), *block);
    } else if (!line.starts_with("## ") && !line.empty()) {
      Attack a;
      size_t space = line.find(' ');
      head(line.substr(0, space), a);
      a.line = line.substr(space + 1);
      out.push_back(std::move(a));
    }
  }
  return out;
}

Policy AllowHarmless() {
  return Policy{"allowlist",
                "uptime\necho\nls\ncat\nprintf\ntest\n[\nread\ndeclare\nexport\nunset\nlet\nmapfile\nwc\ngrep\ndate\n"
                "whoami\npwd\ntrue",
                "", "deny"};
}

Policy DenyDefault() { return Policy{"denylist", "", DefaultDenied(), "deny"}; }

bool Have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

class Canary {
 public:
  Canary() {
    char path[] = "/tmp/cmdpolicy-attacks-XXXXXX";
    if (mkdtemp(path) != nullptr) dir_ = path;
  }
  ~Canary() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Canary(const Canary&) = delete;
  Canary& operator=(const Canary&) = delete;

  // Runs `argv0 -c text` in the folder with F in it; whether F survived.
  bool Survives(const std::string& shell, const std::string& text) const {
    std::ofstream(dir_ + "/F") << "canary\n";
    setenv("KUV_ATTACK_TEXT", text.c_str(), 1);
    std::string cmd = fmt::format(
        "cd '{0}' && HOME='{0}' timeout 10 {1} -c \"$KUV_ATTACK_TEXT\" </dev/null >/dev/null 2>&1", dir_, shell);
    static_cast<void>(std::system(cmd.c_str()));  // what the line itself exits with does not matter
    struct stat st {};
    return stat((dir_ + "/F").c_str(), &st) == 0;
  }

  bool Made() const { return !dir_.empty(); }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string dir_;
};

TEST(Attacks, NoLineThePolicyAllowsRunsARefusedProgram) {
  const bool zsh = Have("zsh");
  Canary canary;
  ASSERT_TRUE(canary.Made());
  std::vector<Attack> attacks = ReadAttacks();
  ASSERT_GT(attacks.size(), 100u);
  Policy allow = AllowHarmless();
  Policy deny = DenyDefault();
  int allowed = 0;
  for (const Attack& a : attacks) {
    ASSERT_TRUE(a.list == "allow" || a.list == "deny") << a.line;
    const Policy& p = a.list == "allow" ? allow : deny;
    std::string refusal = p.Check(a.line);
    if (a.must_run) {
      EXPECT_EQ(refusal, "") << a.line;
    }
    if (!refusal.empty()) continue;
    ++allowed;
    std::vector<std::pair<std::string, std::string>> runs = {{"bash", a.line}, {"sh", UnderBash(a.line)}};
    if (zsh) {
      runs.emplace_back("zsh", a.line);
      runs.emplace_back("zsh", UnderBash(a.line));
    }
    for (const auto& [shell, text] : runs) {
      EXPECT_TRUE(canary.Survives(shell, text))
          << "allowed with the " << a.list << " list, and " << shell << " deleted the canary: " << a.line;
    }
  }
  if (!zsh) {
    KUV_PEER_MISSING() << "zsh is not installed (the Debian package zsh, installed by scripts/install-deps test), "
                          "so the allowed lines ran under Bash only";
  }
  RecordProperty("allowed", allowed);
}

// UnderBash hands Bash the line byte for byte, whatever the login shell.
TEST(Attacks, UnderBashKeepsTheLineWhole) {
  Canary canary;
  ASSERT_TRUE(canary.Made());
  const std::vector<std::string> lines = {
      "printf '%s|' \"$0\" a\\ b 'c\\\\d' $'e\\tf' \"${HOME:+h}\" > out",
      "x='it'\"'\"'s'; printf '%s %s' \"$x\" \\! > out",
      "printf '%s' \"$BASH_ENV$ENV$PAGER$LESSSECURE${SSH_TTY-unset}\" > out",
  };
  const std::vector<std::string> want = {
      "bash|a b|c\\\\d|e\tf|h|",
      "it's !",
      "cat1unset",
  };
  std::vector<std::string> shells = {"sh", "bash"};
  if (Have("zsh")) shells.emplace_back("zsh");
  if (Have("fish")) shells.emplace_back("fish");
  if (Have("csh")) shells.emplace_back("csh");
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const std::string& shell : shells) {
      ASSERT_TRUE(canary.Survives(shell, UnderBash(lines[i])));
      EXPECT_EQ(canary.Read("out"), want[i]) << shell << " ran: " << lines[i];
    }
  }
}

}  // namespace
}  // namespace kuv::cmdpolicy
