#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>

#include "ov/core/sys/files.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"

using namespace ov_providers::keychain;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(ProviderKeys, Rules) {
  MemoryKeyStore store;
  struct Step {
    std::string name;
    std::optional<std::string> save;    // set_provider_key with this text
    std::optional<std::string> raw;     // or put this raw item in the store
    bool remove = false;                // or delete_provider_key
    std::optional<std::string> reads;   // then get_provider_key gives this
  };
  const Step steps[] = {
      {"nothing stored reads as none", {}, {}, false, std::nullopt},
      {"deleting a missing key succeeds", {}, {}, true, std::nullopt},
      {"blank key with nothing stored", std::string(" \t\n"), {}, false, std::nullopt},
      {"saved trimmed", std::string("  sk-123\u00a0\n"), {}, false, std::string("sk-123")},
      {"inner blanks kept", std::string("a b"), {}, false, std::string("a b")},
      {"saving replaces", std::string("sk-456"), {}, false, std::string("sk-456")},
      {"blank key deletes", std::string("\u3000 "), {}, false, std::nullopt},
      {"stored blank reads as none", {}, std::string(" \r\n"), false, std::nullopt},
      {"stored empty reads as none", {}, std::string(""), false, std::nullopt},
      {"stored with blanks reads trimmed", {}, std::string("\nkey\n"), false, std::string("key")},
      {"stored invalid UTF-8 is replaced", {}, std::string("k\xff"), false, std::string("k\xEF\xBF\xBD")},
      {"delete", {}, {}, true, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.save) {
      EXPECT_TRUE(set_provider_key(store, "fal", *s.save));
    }
    if (s.raw) {
      ASSERT_TRUE(store.store("fal", *s.raw));
    }
    if (s.remove) {
      EXPECT_TRUE(delete_provider_key(store, "fal"));
    }
    EXPECT_EQ(get_provider_key(store, "fal"), s.reads);
    EXPECT_EQ(get_provider_key(store, "sunra"), std::nullopt);  // one item per provider id
  }
}

TEST(SecretToolStore, MissingToolReadsNoneAndSavingSaysWhy) {
  SecretServiceKeyStore store(SecretToolOptions{.program = "/nonexistent/secret-tool"});
  EXPECT_EQ(get_provider_key(store, "fal"), std::nullopt);
  auto saved = set_provider_key(store, "fal", "sk-1");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("The key was not saved: ")) << saved.error();
  EXPECT_NE(saved.error().find("/nonexistent/secret-tool"), std::string::npos) << saved.error();
  EXPECT_EQ(saved.error().find("sk-1"), std::string::npos);
  auto removed = delete_provider_key(store, "fal");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("The key was not removed: ")) << removed.error();
  EXPECT_NE(removed.error().find("/nonexistent/secret-tool"), std::string::npos) << removed.error();
}

// A stand-in secret-tool that records its arguments and its standard input.
class FakeSecretTool : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_ / "secret-tool";
    std::ofstream(program_) << R"(#!/bin/sh
d="$FAKE_DIR"
: > "$d/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$d/argv"; done
cat > "$d/stdin"
case "$FAKE_MODE" in
  print) cat "$d/out" ;;
  fail_message) echo "Cannot autolaunch D-Bus without X11 \$DISPLAY" >&2; exit 1 ;;
  fail_silent) exit 1 ;;
  hang) echo $$ > "$d/pid.part"; mv "$d/pid.part" "$d/pid"; exec sleep 30 ;;
esac
exit 0
)";
    ::chmod(program_.c_str(), 0755);
  }

  SecretServiceKeyStore store(std::string mode) {
    return SecretServiceKeyStore(SecretToolOptions{
        .program = program_.string(),
        .service = "test.service",
        .env = {{"FAKE_DIR", dir_.path().string()}, {"FAKE_MODE", std::move(mode)}},
    });
  }
  std::vector<std::string> argv() {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_ / "argv"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ov_testing::TempDir dir_;
  std::filesystem::path program_;
};

TEST_F(FakeSecretTool, KeyGoesOnStdinNeverInArguments) {
  auto s = store("ok");
  ASSERT_TRUE(set_provider_key(s, "--label=x", "  sk-secret-value \n"));
  EXPECT_EQ(slurp(dir_ / "stdin"), "sk-secret-value");  // no line break added
  EXPECT_EQ(argv(), (std::vector<std::string>{"store", "--label=Orvane provider key (--label=x)", "--", "service",
                                              "test.service", "account", "--label=x"}));
  for (const auto& a : argv()) EXPECT_EQ(a.find("sk-secret"), std::string::npos);

  EXPECT_TRUE(delete_provider_key(s, "fal"));
  EXPECT_EQ(argv(), (std::vector<std::string>{"clear", "--", "service", "test.service", "account", "fal"}));
  EXPECT_EQ(slurp(dir_ / "stdin"), "");
}

TEST_F(FakeSecretTool, LookupOutputIsTrimmed) {
  std::ofstream(dir_ / "out") << "\n sk-abc \n";
  auto s = store("print");
  EXPECT_EQ(get_provider_key(s, "sunra"), "sk-abc");
  EXPECT_EQ(argv(), (std::vector<std::string>{"lookup", "--", "service", "test.service", "account", "sunra"}));
}

TEST_F(FakeSecretTool, Failures) {
  {
    auto s = store("fail_message");
    EXPECT_EQ(get_provider_key(s, "fal"), std::nullopt);
    auto saved = set_provider_key(s, "fal", "sk-1");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "The key was not saved: no Secret Service keyring accepted it (Cannot autolaunch D-Bus without X11 "
              "$DISPLAY)");
    // A removal the keyring did not carry out is said, never passed off as done; so is a blank
    // save, which is a removal.
    const std::string not_removed =
        "The key was not removed: no Secret Service keyring answered (Cannot autolaunch D-Bus without X11 $DISPLAY)";
    auto removed = delete_provider_key(s, "fal");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), not_removed);
    auto blank = set_provider_key(s, "fal", "  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), not_removed);
  }
  {
    auto s = store("fail_silent");
    auto saved = set_provider_key(s, "fal", "sk-1");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "The key was not saved: no Secret Service keyring accepted it (secret-tool exited with status 1)");
    // Exit 1 with nothing said is secret-tool's "nothing to clear": the key is not there, as asked.
    EXPECT_TRUE(set_provider_key(s, "fal", "  "));
    EXPECT_EQ(argv().front(), "clear");
    EXPECT_TRUE(delete_provider_key(s, "fal"));
  }
}

TEST_F(FakeSecretTool, ItemsAreLabelledAsTheOptionsSay) {
  auto s = SecretServiceKeyStore(SecretToolOptions{
      .program = program_.string(),
      .service = "test.account",
      .label = "Orvane account token ({})",
      .env = {{"FAKE_DIR", dir_.path().string()}, {"FAKE_MODE", "ok"}},
  });
  ASSERT_TRUE(s.store("ana@example.com/access_token", "t"));
  EXPECT_EQ(argv()[1], "--label=Orvane account token (ana@example.com/access_token)");
}

// Writes that must not hold their caller either (a locked keyring asks its owner first): they
// give up at their limit or at a stop request, say so, and leave no secret-tool behind.
TEST_F(FakeSecretTool, CarefulWritesGiveUpAtTheirLimitOrAStop) {
  using namespace std::chrono_literals;
  auto reaped = [this] {
    // On a loaded machine the limit can pass before the script has said who it is: then it was
    // killed before it ran, and there is no process of it to look for.
    const std::string said = slurp(dir_ / "pid");
    if (said.empty()) return true;
    const int pid = std::stoi(said);
    return ::kill(pid, 0) == -1 && errno == ESRCH;
  };
  auto slow = store("hang");
  auto saved = set_provider_key(slow, "fal", "sk-1", {}, 300ms);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "The key was not saved: no Secret Service keyring accepted it (no answer within 300 ms (is it "
                           "locked?))");
  EXPECT_TRUE(reaped());
  auto removed = delete_provider_key(slow, "fal", {}, 300ms);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "The key was not removed: no Secret Service keyring answered (no answer within 300 ms (is "
                             "it locked?))");
  EXPECT_TRUE(reaped());

  std::filesystem::remove(dir_ / "pid");
  std::stop_source closing;
  std::jthread closer([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "pid"); ++i) std::this_thread::sleep_for(5ms);
    closing.request_stop();
  });
  auto stopped = set_provider_key(slow, "fal", "sk-1", closing.get_token(), 60s);
  closer.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "The key was not saved: no Secret Service keyring accepted it (stopped)");
  EXPECT_TRUE(reaped());

  auto ok = store("ok");
  EXPECT_TRUE(set_provider_key(ok, "fal", "sk-1", {}, 10s));
  EXPECT_EQ(slurp(dir_ / "stdin"), "sk-1");
  EXPECT_TRUE(delete_provider_key(ok, "fal", {}, 10s));
  EXPECT_EQ(argv().front(), "clear");
}

// The careful read, for callers that must not wait on the keyring: a stored secret, no item, an
// unreadable keyring (a message on stderr), and a keyring that does not answer (a locked one
// whose unlock prompt nobody answers) within the limit or before a stop request. The waiting
// secret-tool is killed and reaped either way.
TEST_F(FakeSecretTool, CarefulLookupTellsMissingFromUnreadableAndNeverWaitsLong) {
  using namespace std::chrono_literals;
  std::ofstream(dir_ / "out") << "sk-abc";
  auto printing = store("print");
  auto found = printing.lookup("fal", {}, 10s);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "sk-abc");
  EXPECT_EQ(has_provider_key(printing, "fal", {}, 10s), true);
  auto silent = store("fail_silent");
  auto none = silent.lookup("fal", {}, 10s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(has_provider_key(silent, "fal", {}, 10s), false);
  auto failing = store("fail_message");
  auto broken = failing.lookup("fal", {}, 10s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "no Secret Service keyring could be read (Cannot autolaunch D-Bus without X11 $DISPLAY)");

  auto reaped = [this] {
    // On a loaded machine the limit can pass before the script has said who it is: then it was
    // killed before it ran, and there is no process of it to look for.
    const std::string said = slurp(dir_ / "pid");
    if (said.empty()) return true;
    const int pid = std::stoi(said);
    return ::kill(pid, 0) == -1 && errno == ESRCH;
  };
  auto slow = store("hang");
  const auto began = std::chrono::steady_clock::now();
  auto late = slow.lookup("fal", {}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "no answer within 300 ms (is it locked?)");
  EXPECT_TRUE(reaped());
  EXPECT_FALSE(has_provider_key(slow, "fal", {}, 300ms));

  std::filesystem::remove(dir_ / "pid");
  std::stop_source closing;
  std::jthread closer([&] {
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir_ / "pid"); ++i) std::this_thread::sleep_for(5ms);
    closing.request_stop();
  });
  auto stopped = slow.lookup("fal", closing.get_token(), 60s);
  closer.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the read was stopped");
  EXPECT_TRUE(reaped());
}
