// The settings file: exact bytes, round trip, the reader's edge cases, saving safely, recent
// projects, sign-in, setting an unreadable file aside, and the account's tokens kept out of it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "ov/app/account_tokens.hpp"
#include "ov/app/config.hpp"
#include "ov/app/test_seams.hpp"
#include "ov/core/sys/files.hpp"
#include "ov/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using ov_app::auth::AccountSession;
using ov_app::auth::AppConfig;
using ov_testing::TempDir;

namespace {

// Counts seconds from midnight UTC on 1 March 2026, so at(90) is the 00:01:30Z that stands as
// last_opened_at in the expected file text.
ov_core::Instant at(int sec) {
  return ov_core::Instant{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}} + std::chrono::seconds(sec);
}

// The values match kSessionFile field by field, so a change here needs the same change there. The
// tokens are the exception: both are set here and both are null in that text.
AccountSession sample_session() {
  AccountSession s;
  s.email = "director@example.com";
  s.user_id = "user-1";
  s.signed_up_at = at(0);
  s.last_opened_at = at(90);
  s.app_version = "0.1.0";
  s.terms_accepted = true;
  s.offline_token = "ovoffln_0123456789abcdef0123456789abcdef";
  s.access_token = "secret-access";
  s.refresh_token = "secret-refresh";
  s.share_friction_signals = false;
  s.is_live_supabase = true;
  return s;
}

// The parent folders are made first because an output stream creates a file but not the folders
// above it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// value() throws when the file can't be read, so the test fails there instead of comparing empty
// text.
std::string read(const fs::path& p) { return ov_core::sys::read_file(p).value(); }

// Compared byte for byte with the writer's output, so the key order, the two-space indent and the
// absence of a final newline all count. The old-file test also edits its access_token line to make
// a file holding a token in clear.
const char* kSessionFile = R"({
  "session": {
    "email": "director@example.com",
    "user_id": "user-1",
    "signed_up_at": "2026-03-01T00:00:00Z",
    "last_opened_at": "2026-03-01T00:01:30Z",
    "app_version": "0.1.0",
    "terms_accepted": true,
    "offline_token": "ovoffln_0123456789abcdef0123456789abcdef",
    "access_token": null,
    "refresh_token": null,
    "share_friction_signals": false,
    "is_live_supabase": true
  },
  "recent_projects": [
    "/films/a",
    "/films/b"
  ]
})";

}  // namespace

// An empty list stays on one line as [], and the text ends at the brace without a newline.
TEST(SettingsFile, DefaultIsWrittenExactly) {
  EXPECT_EQ(AppConfig{}.to_file_text(), "{\n  \"session\": null,\n  \"recent_projects\": []\n}");
}

TEST(SettingsFile, SessionIsWrittenExactlyWithTokensAsNull) {
  AppConfig c;
  c.session = sample_session();
  c.recent_projects = {"/films/a", "/films/b"};
  const std::string text = c.to_file_text();
  EXPECT_EQ(text, kSessionFile);
  // Both sample token values contain this word, so one search covers the access and the refresh
  // token.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(SettingsFile, RoundTripKeepsEverythingButTheTokens) {
  TempDir dir;
  AppConfig c;
  c.session = sample_session();
  c.recent_projects = {"/films/a", "/films/Café · B"};
  // The Orvane folder doesn't exist yet in the fresh temporary folder, so the save has to create
  // it. The second project path carries non-ASCII letters through the write and the read.
  ASSERT_TRUE(c.save_to(dir / "Orvane" / "config.json"));
  AppConfig back = AppConfig::load_from(dir / "Orvane" / "config.json");
  // The file holds null for both tokens, so the expected value is the saved config with the two
  // tokens cleared.
  AppConfig expect = c;
  expect.session->access_token.reset();
  expect.session->refresh_token.reset();
  EXPECT_EQ(back, expect);
}

TEST(SettingsFile, SavedWithMode0600AndFoldersCreated) {
  TempDir dir;
  const fs::path p = dir / "deep" / "er" / "Orvane" / "config.json";
  ASSERT_TRUE(AppConfig{}.save_to(p));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // an existing file of a looser mode is replaced by one of mode 0600
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(AppConfig{}.save_to(p));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsFile, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  const fs::path p = dir / "config.json";
  AppConfig old;
  old.recent_projects = {"/films/kept"};
  ASSERT_TRUE(old.save_to(p));
  const std::string before = read(p);

  // In a child with a file-size limit of 16 bytes, the write of the new file fails midway.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the file-size limit raises SIGXFSZ, which by default kills the process. With the
    // signal ignored, the write returns an error instead, and save_to can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 16 bytes. They are set in the child after the fork, so the
    // parent running the other tests keeps its own limits.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    AppConfig bigger;
    // Twelve paths of at least 12 characters each make the text far longer than 16 bytes, so the
    // write can't finish within the limit.
    for (int i = 0; i < 12; ++i) bigger.recent_projects.push_back("/films/new/" + std::to_string(i));
    // The result leaves the child as its exit code, 7 for the expected failure. _exit ends it
    // without running destructors or the remaining tests, which belong to the parent.
    auto r = bigger.save_to(p);
    ::_exit(r ? 0 : 7);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal stops the test here, since its status would carry no exit code to
  // compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "the save should have failed";
  EXPECT_EQ(read(p), before);
  // A partly written file left under another name in the folder would fail this.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "config.json");
}

TEST(SettingsFile, ReaderEdgeCases) {
  // The session object is left open on purpose: the case that uses it adds the closing brace, and
  // could add further keys before it.
  const std::string session_prefix = R"({"session": {"email": "a@b.c", "signed_up_at": "2026-03-01T00:00:00Z", "last_opened_at": "2026-03-01T00:00:00Z", "app_version": "0.1.0", "terms_accepted": true, "offline_token": "ovoffln_x")";
  struct Case {
    const char* name;
    std::string text;
    bool loads;  // false: the default
  } cases[] = {
      {"minimal", R"({"recent_projects": []})", true},
      {"unknown key", R"({"session": null, "recent_projects": ["/a"], "theme": "dark"})", true},
      {"session twice", R"({"session": null, "session": null, "recent_projects": []})", false},
      {"recent missing", R"({"session": null})", false},
      {"trailing text", R"({"session": null, "recent_projects": []} x)", false},
      {"not json", "hello", false},
      {"wrong shape", R"({"session": 5, "recent_projects": []})", false},
      {"array", "[]", false},
      {"empty", "", false},
      {"not utf-8", std::string("{\"session\": null, \"recent_projects\": [\"/a\xff\"]}"), false},
      {"session without offline_token",
       R"({"session": {"email": "a@b.c", "signed_up_at": "2026-03-01T00:00:00Z", "last_opened_at": "2026-03-01T00:00:00Z", "app_version": "0.1.0", "terms_accepted": true}, "recent_projects": []})",
       false},
      {"session with defaults", session_prefix + R"(}, "recent_projects": []})", true},
  };
  TempDir dir;
  // Each case gets a file named after it. The checks after the loop read "session with
  // defaults.json" again, so renaming that case means changing them too.
  for (const auto& c : cases) {
    const fs::path p = dir / (std::string(c.name) + ".json");
    write(p, c.text);
    auto r = AppConfig::read(p);
    EXPECT_EQ(r.has_value(), c.loads) << c.name;
    if (!c.loads) {
      // Bad JSON, a wrong shape, a repeated key and bad UTF-8 all give the same kind of error from
      // read, while load_from turns that error into the default config.
      EXPECT_EQ(r.error().kind, ov_app::auth::ConfigReadError::Kind::Unreadable) << c.name;
      EXPECT_EQ(AppConfig::load_from(p), AppConfig{}) << c.name;
    }
  }
  // Absent optional keys take their defaults.
  auto with_defaults = AppConfig::read(dir / "session with defaults.json");
  ASSERT_TRUE(with_defaults && with_defaults->session);
  // The share flag defaults to true when its key is absent, unlike the live flag, which defaults
  // to false.
  EXPECT_TRUE(with_defaults->session->share_friction_signals);
  EXPECT_FALSE(with_defaults->session->is_live_supabase);
  EXPECT_FALSE(with_defaults->session->user_id);
  EXPECT_FALSE(with_defaults->session->access_token);
  EXPECT_FALSE(with_defaults->session->refresh_token);
  // No file at all.
  auto missing = AppConfig::read(dir / "nothing.json");
  ASSERT_FALSE(missing);
  // Missing is kept apart from Unreadable, so a first start without a file can be told from a
  // damaged file.
  EXPECT_EQ(missing.error().kind, ov_app::auth::ConfigReadError::Kind::Missing);
}

TEST(SettingsFile, ConfigPathUnderXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before setenv, which may invalidate the text getenv pointed to. Afterwards
  // the old pointer is just tested for null, so that an unset variable is unset again rather than
  // left empty.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/ov-xdg", 1);
  EXPECT_EQ(AppConfig::config_path(), fs::path("/tmp/ov-xdg/Orvane/config.json"));
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(RecentProjects, NewestFirstNoDuplicatesAtMostTwelve) {
  AppConfig c;
  // Thirteen entries go into a list that holds twelve: p13 ends up in front, and p1 falls off the
  // back, leaving p2 last.
  for (int i = 1; i <= 13; ++i) c.record_recent_project("/films/p" + std::to_string(i));
  ASSERT_EQ(c.recent_projects.size(), 12u);
  EXPECT_EQ(c.recent_projects.front(), "/films/p13");
  EXPECT_EQ(c.recent_projects.back(), "/films/p2");  // p1, the oldest, dropped
  // p5 is already in the list, so it moves to the front instead of being added: p5, p13 down to
  // p6, then p4, p3 and p2, still twelve.
  c.record_recent_project("/films/p5");
  EXPECT_EQ(c.recent_projects.front(), "/films/p5");
  EXPECT_EQ(std::count(c.recent_projects.begin(), c.recent_projects.end(), "/films/p5"), 1);
  EXPECT_EQ(c.recent_projects.size(), 12u);
}

TEST(RecentProjects, ComparedComponentByComponent) {
  AppConfig c;
  c.record_recent_project("/films/a");
  c.record_recent_project("/films/a/");
  c.record_recent_project("/films//a");
  ASSERT_EQ(c.recent_projects.size(), 1u);
  EXPECT_EQ(c.recent_projects.front(), "/films//a");  // stored as it was opened
  c.record_recent_project("/links/a");                // a link to the same folder is another entry
  EXPECT_EQ(c.recent_projects.size(), 2u);
  // The comparison works on the path text: a "." component is ignored, but ".." is not folded,
  // because /a/b may be a link whose parent is not /a. A relative path differs from an absolute
  // one.
  EXPECT_TRUE(ov_app::auth::same_path_components("/a/./b", "/a/b"));
  EXPECT_FALSE(ov_app::auth::same_path_components("/a", "a"));
  EXPECT_FALSE(ov_app::auth::same_path_components("/a/b/..", "/a"));
}

TEST(SignIn, NewSessionAndTheShareFlag) {
  AppConfig c;
  c.sign_in_supabase_session("a@b.c", "u1", "tok", std::nullopt, true);
  ASSERT_TRUE(c.session);
  EXPECT_TRUE(c.session->share_friction_signals);
  EXPECT_TRUE(c.session->is_live_supabase);
  EXPECT_EQ(c.session->app_version, "0.1.0");
  EXPECT_EQ(c.session->signed_up_at, c.session->last_opened_at);
  // 40 characters are the 8 of the prefix plus 32 lowercase hex digits, which the search from
  // position 8 checks.
  EXPECT_EQ(c.session->offline_token.size(), 40u);
  EXPECT_EQ(c.session->offline_token.substr(0, 8), ov_app::auth::kOfflineTokenPrefix);
  EXPECT_EQ(c.session->offline_token.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  const std::string first_token = c.session->offline_token;
  // signing in over a session keeps its share flag
  c.session->share_friction_signals = false;
  // The flag comes from the session being replaced, so a user who turned sharing off stays opted
  // out, while the offline token is made anew.
  c.sign_in_supabase_session("a@b.c", "u1", "tok2", "ref", true);
  EXPECT_FALSE(c.session->share_friction_signals);
  EXPECT_NE(c.session->offline_token, first_token);
  // after Sign Out it starts true again
  c.session.reset();
  c.sign_in_supabase_session("a@b.c", std::nullopt, "tok3", std::nullopt, true);
  EXPECT_TRUE(c.session->share_friction_signals);
}

TEST(UnreadableSettings, AreSetAsideNotLost) {
  TempDir dir;
  const fs::path p = dir / "config.json";
  write(p, "{ this is not json");
  // The damaged file is moved, not copied: its exact bytes turn up under the .bad name and the
  // original path is free for a new file.
  auto loaded = ov_app::auth::load_config_keeping_bad(p);
  EXPECT_EQ(loaded.config, AppConfig{});
  ASSERT_TRUE(loaded.set_aside);
  EXPECT_EQ(*loaded.set_aside, dir / "config.json.bad");
  EXPECT_EQ(read(dir / "config.json.bad"), "{ this is not json");
  EXPECT_FALSE(fs::exists(p));
  ASSERT_TRUE(loaded.notice);
  // The notice has to name the file set aside, so the user can find the old settings.
  EXPECT_NE(loaded.notice->find("config.json.bad"), std::string::npos);
  EXPECT_FALSE(loaded.keep_file);

  // a missing file is no news
  auto fresh = ov_app::auth::load_config_keeping_bad(dir / "other.json");
  EXPECT_FALSE(fresh.notice);
  EXPECT_FALSE(fresh.set_aside);
}

TEST(AccountTokens, KeptInTheKeyStoreNotTheFile) {
  ov_providers::keychain::MemoryKeyStore store;
  AccountSession s = sample_session();
  EXPECT_EQ(ov_app::auth::keep_session_tokens(store, s), ov_app::auth::TokenKeeping::SecretService);
  // Stands for a session read back from the settings file, where both tokens are null, so what
  // restore fills in can only come from the store.
  AccountSession reloaded = s;
  reloaded.access_token.reset();
  reloaded.refresh_token.reset();
  EXPECT_EQ(ov_app::auth::restore_session_tokens(store, reloaded), ov_app::auth::TokenKeeping::SecretService);
  EXPECT_EQ(reloaded.access_token, "secret-access");
  EXPECT_EQ(reloaded.refresh_token, "secret-refresh");
  ov_app::auth::forget_session_tokens(store, s.email);
  // With its tokens cleared again and the store's entries forgotten, the session has nowhere left
  // to get them from, which is reported as NoTokens.
  AccountSession gone = reloaded;
  gone.access_token.reset();
  gone.refresh_token.reset();
  EXPECT_EQ(ov_app::auth::restore_session_tokens(store, gone), ov_app::auth::TokenKeeping::NoTokens);
  EXPECT_FALSE(gone.access_token);
}

TEST(AccountTokens, WithoutASecretServiceTheyStayInMemory) {
  ov_app::RefusingKeyStore store;
  AccountSession s = sample_session();
  // A store that refuses is not an error for the caller: the session keeps its tokens for this
  // run, and the result tells that they were not stored.
  EXPECT_EQ(ov_app::auth::keep_session_tokens(store, s), ov_app::auth::TokenKeeping::MemoryOnly);
  EXPECT_EQ(s.access_token, "secret-access");
}

TEST(AccountTokens, TokensInAnOldFileMoveIntoTheStore) {
  TempDir dir;
  std::string text = kSessionFile;
  // 20 is the length of the text "access_token": null with its quotes, so exactly that pair is
  // replaced and the comma after it stays.
  text.replace(text.find("\"access_token\": null"), 20, "\"access_token\": \"clear-token\"");
  write(dir / "config.json", text);
  AppConfig c = AppConfig::load_from(dir / "config.json");
  ASSERT_TRUE(c.session);
  ov_providers::keychain::MemoryKeyStore store;
  // The session already holds a token from the file, so here restore puts it into the store, under
  // the email and the token's name, instead of fetching one.
  EXPECT_EQ(ov_app::auth::restore_session_tokens(store, *c.session), ov_app::auth::TokenKeeping::SecretService);
  EXPECT_EQ(store.find("director@example.com/access_token"), "clear-token");
  // The reader accepts a token in the file but the writer puts null, so the next save is what
  // removes the clear text from disk.
  ASSERT_TRUE(c.save_to(dir / "config.json"));
  EXPECT_EQ(read(dir / "config.json").find("clear-token"), std::string::npos);
}
