// The take-over of Claude Code's settings: what enable writes, that disable
// puts the settings and the active profile back exactly, and the refusals that
// protect a settings file the program cannot read.
#include "proxies/takeover.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "api_profiles/support.h"
#include "base/encoding.h"

namespace brinvel::proxies {
namespace {

using ::testing::HasSubstr;

// Stands in for the proxy's server: remembers what it was started with.
class FakeProxy : public ClaudeProxyControl {
 public:
  Result<std::uint16_t> start(const std::string& model, const std::optional<std::string>&,
                              const std::optional<std::string>& token) override {
    if (refuse) return err(std::string("Claude 代理绑定 127.0.0.1:15800 失败: in use"));
    std::string m = trim_model(model);
    status_ = {true, 15800, m};
    if (token) this->token = *token;
    ++starts;
    return std::uint16_t{15800};
  }
  Status<> stop() override {
    status_.running = false;
    return ok_unit();
  }
  ClaudeProxyStatus status() const override { return status_; }
  static std::string trim_model(const std::string& m) {
    auto b = m.find_first_not_of(' ');
    return b == std::string::npos ? kDefaultClaudeProxyModel : m.substr(b, m.find_last_not_of(' ') - b + 1);
  }
  bool refuse = false;
  int starts = 0;
  std::string token;
  ClaudeProxyStatus status_{false, 15800, kDefaultClaudeProxyModel};
};

class TakeoverTest : public brinvel::testing::ProfilesFixture {
 protected:
  void SetUp() override {
    ProfilesFixture::SetUp();
    env.set("CODEX_HOME", (dir / "codex").string());
  }
  stdfs::path settings_path() { return claude() / "settings.json"; }
  stdfs::path marker() { return claude() / kClaudeReuseMarkerName; }
  Json settings() { return Json::parse(brinvel::testing::read_text(settings_path())); }
  api_profiles::ApiProfile add_active(const std::string& name) {
    auto p = api_profiles::create_api_profile(database, {name, "deepseek", "sk-a", "https://x.test", "m", {}, {}},
                                              std::nullopt);
    EXPECT_TRUE(p.ok());
    EXPECT_TRUE(api_profiles::activate_claude_code_profile_local(database, p->id).ok());
    return *p;
  }
  FakeProxy proxy;
};

TEST_F(TakeoverTest, EnableThenDisableRestoresSettingsAndProfileExactly) {
  const std::string before =
      R"({"theme":"dark","env":{"KEEP":"1","ANTHROPIC_API_KEY":"k","ANTHROPIC_BASE_URL":"u"},"model":"x"})";
  brinvel::testing::write_text(settings_path(), before);
  auto profile = add_active("p");

  auto on = enable_claude_codex_reuse(database, proxy, std::string("  gpt-x  "));
  ASSERT_TRUE(on.ok()) << on.error().text().shown(words_for_test());
  EXPECT_TRUE(on->active);
  EXPECT_TRUE(on->proxyRunning);
  EXPECT_EQ(on->model, "gpt-x");
  Json s = settings();
  EXPECT_EQ(s["env"]["ANTHROPIC_BASE_URL"], "http://127.0.0.1:15800");
  EXPECT_FALSE(s["env"].contains("ANTHROPIC_API_KEY"));
  // A random token of this installation, never a fixed placeholder, and the proxy knows it.
  std::string token = s["env"]["ANTHROPIC_AUTH_TOKEN"];
  EXPECT_NE(token, "PROXY_MANAGED");
  EXPECT_GE(token.size(), 64u);
  EXPECT_EQ(proxy.token, token);
  EXPECT_EQ(takeover_client_token(), token);
  // The marker holds credentials: private to the user.
  struct stat st{};
  ASSERT_EQ(::stat(marker().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(stdfs::exists(marker().string() + ".bak"));
  Json m = Json::parse(brinvel::testing::read_text(marker()));
  EXPECT_EQ(m["prevApiKey"], "k");
  EXPECT_EQ(m["prevBaseUrl"], "u");
  EXPECT_TRUE(m["prevAuthToken"].is_null());
  EXPECT_EQ(m["prevActiveProfileId"], profile.id);
  auto active = api_profiles::active_claude_code_profile(database);
  ASSERT_TRUE(active.ok());
  EXPECT_FALSE(active->has_value()) << "profiles stay off while the take-over is on";

  auto off = disable_claude_codex_reuse(database, proxy);
  ASSERT_TRUE(off.ok()) << off.error().text().shown(words_for_test());
  EXPECT_FALSE(off->active);
  EXPECT_FALSE(off->proxyRunning);
  EXPECT_EQ(settings(), Json::parse(before));
  EXPECT_FALSE(stdfs::exists(marker()));
  active = api_profiles::active_claude_code_profile(database);
  ASSERT_TRUE(active.ok() && active->has_value());
  EXPECT_EQ((*active)->id, profile.id);
}

TEST_F(TakeoverTest, WithoutSettingsTheFileComesBackWithoutEnv) {
  auto on = enable_claude_codex_reuse(database, proxy, std::string("   "));
  ASSERT_TRUE(on.ok()) << on.error().text().shown(words_for_test());
  EXPECT_EQ(on->model, kDefaultClaudeProxyModel);
  Json m = Json::parse(brinvel::testing::read_text(marker()));
  EXPECT_EQ(m["model"], kDefaultClaudeProxyModel);
  for (const char* k : {"prevBaseUrl", "prevAuthToken", "prevApiKey", "prevActiveProfileId"}) EXPECT_TRUE(m[k].is_null()) << k;
  EXPECT_EQ(settings()["env"].size(), 2u);
  ASSERT_TRUE(disable_claude_codex_reuse(database, proxy).ok());
  EXPECT_EQ(settings(), Json::object());
}

TEST_F(TakeoverTest, SecondEnableKeepsTheFirstSavedValuesAndToken) {
  brinvel::testing::write_text(settings_path(), R"({"env":{"ANTHROPIC_AUTH_TOKEN":"mine"}})");
  ASSERT_TRUE(enable_claude_codex_reuse(database, proxy, std::string("a")).ok());
  std::string token = settings()["env"]["ANTHROPIC_AUTH_TOKEN"];
  auto again = enable_claude_codex_reuse(database, proxy, std::string("b"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->model, "b");
  Json m = Json::parse(brinvel::testing::read_text(marker()));
  EXPECT_EQ(m["prevAuthToken"], "mine");
  EXPECT_EQ(m["model"], "b");
  EXPECT_EQ(settings()["env"]["ANTHROPIC_AUTH_TOKEN"], token);
  ASSERT_TRUE(disable_claude_codex_reuse(database, proxy).ok());
  EXPECT_EQ(settings()["env"]["ANTHROPIC_AUTH_TOKEN"], "mine");
}

TEST_F(TakeoverTest, RefusalsLeaveFilesAlone) {
  struct Case {
    const char* name;
    const char* settings;
    const char* error;
  } cases[] = {
      {"array", "[1]", "settings.json 顶层不是 JSON 对象，拒绝写入"},
      {"broken", "{not json", "解析 settings.json 失败（拒绝覆盖以保护配置）: "},
      {"env not an object", R"({"env":"x"})", "settings.json 的 env 不是对象，拒绝写入"},
  };
  for (const auto& c : cases) {
    brinvel::testing::write_text(settings_path(), c.settings);
    auto r = enable_claude_codex_reuse(database, proxy, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(brinvel::testing::read_text(settings_path()), c.settings) << c.name;
    std::error_code ec;
    stdfs::remove(marker(), ec);
  }
  // A proxy that cannot start: nothing is written.
  stdfs::remove(settings_path());
  proxy.refuse = true;
  auto r = enable_claude_codex_reuse(database, proxy, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("Claude 代理绑定"));
  EXPECT_FALSE(stdfs::exists(marker()));
  EXPECT_FALSE(stdfs::exists(settings_path()));
}

TEST_F(TakeoverTest, DisableWithBrokenSettingsKeepsTheMarker) {
  ASSERT_TRUE(enable_claude_codex_reuse(database, proxy, std::nullopt).ok());
  brinvel::testing::write_text(settings_path(), "{broken");
  auto r = disable_claude_codex_reuse(database, proxy);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text().shown(words_for_test()), HasSubstr("解析 settings.json 失败（拒绝覆盖以保护配置）"));
  EXPECT_TRUE(stdfs::exists(marker()));
  EXPECT_EQ(brinvel::testing::read_text(settings_path()), "{broken");
  // A settings file that is no object: only the profile and the marker change.
  brinvel::testing::write_text(settings_path(), "[1]");
  ASSERT_TRUE(disable_claude_codex_reuse(database, proxy).ok());
  EXPECT_FALSE(stdfs::exists(marker()));
  EXPECT_EQ(brinvel::testing::read_text(settings_path()), "[1]");
}

TEST_F(TakeoverTest, StatusRestoreAndDisableWithoutMarker) {
  brinvel::testing::write_text(settings_path(), R"({"a":1})");
  auto off = disable_claude_codex_reuse(database, proxy);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->active);
  EXPECT_FALSE(off->email.has_value());
  EXPECT_EQ(brinvel::testing::read_text(settings_path()), R"({"a":1})");
  restore_claude_codex_reuse(proxy);
  EXPECT_EQ(proxy.starts, 0) << "no marker, no proxy";

  // A Codex login gives the status its account.
  Json claims = {{"email", "me@x.test"}, {"chatgpt_plan_type", "plus"}};
  std::string payload = encoding::base64url_encode(claims.dump());
  stdfs::create_directories(dir / "codex");
  brinvel::testing::write_text(dir / "codex" / "auth.json",
                      Json{{"tokens", {{"id_token", "h." + payload + ".s"}}}}.dump());
  brinvel::testing::write_text(marker(), R"({"active":true,"model":"gpt-y","clientToken":"t"})");
  restore_claude_codex_reuse(proxy);
  EXPECT_EQ(proxy.starts, 1);
  EXPECT_EQ(proxy.token, "t");
  ReuseStatus s = claude_codex_reuse_status(proxy);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.model, "gpt-y");
  EXPECT_EQ(s.email, "me@x.test");
  EXPECT_EQ(s.plan, "plus");
  // An unreadable marker restarts with the default model.
  brinvel::testing::write_text(marker(), "garbage");
  restore_claude_codex_reuse(proxy);
  EXPECT_EQ(proxy.status().model, kDefaultClaudeProxyModel);
}

// The proxy asks for the token on each request's head and again with its
// body: the marker is read once per change, and every change is seen.
TEST_F(TakeoverTest, TheTokenCacheReadsTheMarkerOncePerChange) {
  // Settled as soon as its times are older than the read (the rule for a
  // rewrite within a tick of the file system has its own test below).
  TakeoverTokenCache cache{std::chrono::nanoseconds(0)};
  EXPECT_EQ(cache.current(), std::nullopt);
  EXPECT_EQ(cache.reads(), 0u) << "no marker, nothing read";
  auto replace = [&](const std::string& text) {
    brinvel::testing::write_text(marker().string() + ".new", text);
    stdfs::rename(marker().string() + ".new", marker());
  };
  replace(R"({"clientToken":"first"})");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cache.current(), "first");
  EXPECT_EQ(cache.reads(), 1u);
  replace(R"({"clientToken":"other"})");  // the same size, another file
  EXPECT_EQ(cache.current(), "other");
  EXPECT_EQ(cache.current(), "other");
  EXPECT_EQ(cache.reads(), 2u);
  replace(R"({"clientToken":""})");
  EXPECT_EQ(cache.current(), std::nullopt) << "an empty token admits nobody";
  stdfs::remove(marker());
  EXPECT_EQ(cache.current(), std::nullopt);
  EXPECT_EQ(cache.reads(), 3u);
  // Another Claude configuration folder is another marker.
  env.set("CLAUDE_CONFIG_DIR", (dir / "elsewhere").string());
  brinvel::testing::write_text(dir / "elsewhere" / kClaudeReuseMarkerName, R"({"clientToken":"there"})");
  EXPECT_EQ(cache.current(), "there");
}

// A file system keeps times to a tick: a rewrite in place of the same size
// within the tick of the read leaves the entry as it was. An entry whose
// times are not older than the read (here a time ahead of the clock, which a
// rewrite in that tick has as well) is read again at each request until a
// read sees it settled; then it is trusted again.
TEST_F(TakeoverTest, AMarkerChangedInTheTickOfTheReadIsReadAgainUntilSettled) {
  TakeoverTokenCache cache{std::chrono::nanoseconds(0)};
  brinvel::testing::write_text(marker(), R"({"clientToken":"first"})");
  auto stamp_ahead = [&](std::chrono::seconds by) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += by.count();
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, marker().c_str(), times, 0), 0);
  };
  stamp_ahead(std::chrono::hours(1));
  EXPECT_EQ(cache.current(), "first");
  // Rewritten in place, the same size, its modification time put back (its
  // change time moves here; within a tick of the file system it would not).
  struct stat before {};
  ASSERT_EQ(::stat(marker().c_str(), &before), 0);
  {
    std::FILE* f = std::fopen(marker().c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"clientToken":"other"})", f);
    std::fclose(f);
  }
  timespec back[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker().c_str(), back, 0), 0);
  EXPECT_EQ(cache.current(), "other") << "an unsettled entry is read again";
  const auto reads = cache.reads();
  EXPECT_EQ(cache.current(), "other");
  EXPECT_EQ(cache.reads(), reads + 1) << "still ahead of the clock: read again";
  // Its times behind the clock: one more read sees it settled, and the
  // requests after it read nothing.
  stamp_ahead(-std::chrono::hours(1));
  EXPECT_EQ(cache.current(), "other");
  const auto settled = cache.reads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache.current(), "other");
  EXPECT_EQ(cache.reads(), settled);
}

// What a person can put in the marker's place: a link (followed, as the
// reader follows it), a folder or a name no longer there; each is seen by
// the next request, and two caches (two proxies) each see it.
TEST_F(TakeoverTest, WhatIsPutInTheMarkersPlaceIsSeenByEachCache) {
  TakeoverTokenCache one{std::chrono::nanoseconds(0)}, two{std::chrono::nanoseconds(0)};
  auto both = [&] {
    auto a = one.current();
    EXPECT_EQ(a, two.current());
    return a;
  };
  brinvel::testing::write_text(dir / "a.json", R"({"clientToken":"by-link-a"})");
  brinvel::testing::write_text(dir / "b.json", R"({"clientToken":"by-link-b"})");
  brinvel::testing::write_text(marker(), R"({"clientToken":"plain"})");
  EXPECT_EQ(both(), "plain");
  stdfs::remove(marker());
  stdfs::create_symlink(dir / "a.json", marker());
  EXPECT_EQ(both(), "by-link-a");
  // The link pointed elsewhere: another file behind the same name.
  stdfs::remove(marker());
  stdfs::create_symlink(dir / "b.json", marker());
  EXPECT_EQ(both(), "by-link-b");
  // A dangling link, then a folder: no token.
  stdfs::remove(marker());
  stdfs::create_symlink(dir / "gone.json", marker());
  EXPECT_EQ(both(), std::nullopt);
  stdfs::remove(marker());
  stdfs::create_directory(marker());
  EXPECT_EQ(both(), std::nullopt);
  stdfs::remove(marker());
  brinvel::testing::write_text(marker(), R"({"clientToken":"plain"})");
  EXPECT_EQ(both(), "plain");
  // Made unreadable: the change time moves; the reader decides (root still reads it).
  stdfs::permissions(marker(), stdfs::perms::none);
  EXPECT_EQ(both(), ::geteuid() == 0 ? std::optional<std::string>("plain") : std::nullopt);
  stdfs::permissions(marker(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(both(), "plain");
}

}  // namespace
}  // namespace brinvel::proxies
