// The shared credential vault: its sealed file, the cross-process write lock,
// and the expiry readers. Peer processes are this test program started again
// in a child role (see ChildRole below).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/testing.h"
#include "base/process.h"
#include "database/json_strict.h"
#include "database/secrets.h"
#include "database/vault.h"
#include "support.h"

namespace brinvel::dbtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- the child roles ----------------------------------------------------------------
// BRINVEL_VAULT_CHILD=writer: take the lock and save BRINVEL_VAULT_COUNT accounts
//   named "{id}-{n}", one lock per write.
// BRINVEL_VAULT_CHILD=holder: take the lock, create the file "held", sleep
//   BRINVEL_VAULT_HOLD_MS and exit without releasing (a writer that dies).
int run_child(const std::string& role) {
  // Exit code 3 means the child was set up wrongly (a missing variable or an unknown role); 2
  // means that the lock or the save failed.
  auto dir = std::getenv("BRINVEL_VAULT_DIR");
  auto id = std::getenv("BRINVEL_VAULT_ID");
  if (!dir || !id) return 3;
  // The id doubles as the instance number, so a child started with id 3 signs its records as
  // "prod/instance-3".
  db::set_credential_vault_dir(dir, db::vault_writer_label(static_cast<std::uint32_t>(std::atoi(id))));
  if (role == "writer") {
    int count = std::atoi(std::getenv("BRINVEL_VAULT_COUNT"));
    for (int n = 0; n < count; ++n) {
      // The lock lives for one pass of the loop and is released at its end, which lets the other
      // processes in between two writes.
      auto lock = db::acquire_vault_lock();
      if (!lock.ok()) {
        std::fprintf(stderr, "%s\n", lock.error().text().shown(words_for_test()).c_str());
        return 2;
      }
      // Id 2 and n 7 give the key "2-7" with the credential "cred-2-7". Keys of different writers
      // never collide, so a missing one means a lost write.
      std::string key = std::string(id) + "-" + std::to_string(n);
      auto s = db::save_vault_file(*lock, key, "cred-" + key, std::nullopt);
      if (!s.ok()) {
        std::fprintf(stderr, "%s\n", s.error().text().shown(words_for_test()).c_str());
        return 2;
      }
    }
    return 0;
  }
  if (role == "holder") {
    auto lock = db::acquire_vault_lock();
    if (!lock.ok()) return 2;
    // Created only once the lock is taken: a parent that sees "held" knows that the lock file is
    // already there.
    std::ofstream(std::string(dir) + "/held") << "x";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(std::getenv("BRINVEL_VAULT_HOLD_MS"))));
    // _Exit runs no destructors, so the lock object gets no chance to release.
    std::_Exit(0);  // dies holding the lock: its file stays behind
  }
  return 3;
}

// The static object below is constructed before main runs. In a child process its constructor does
// the role's work and exits, so no test is ever started there; without the variable it does
// nothing.
struct ChildRole {
  ChildRole() {
    if (const char* role = std::getenv("BRINVEL_VAULT_CHILD")) {
      int code = run_child(role);
      // _Exit need not flush the stdio buffers, so this is done by hand first.
      std::fflush(nullptr);
      std::_Exit(code);
    }
  }
} child_role;

// Builds the command that starts this same binary in a role. The caller must add the role's own
// variable, BRINVEL_VAULT_COUNT for a writer or BRINVEL_VAULT_HOLD_MS for a holder, since
// run_child converts it without checking that it is set.
process::Command child(const std::string& role, const stdfs::path& dir, int id) {
  process::Command c(stdfs::read_symlink("/proc/self/exe").string());
  c.env["BRINVEL_VAULT_CHILD"] = role;
  c.env["BRINVEL_VAULT_DIR"] = dir.string();
  c.env["BRINVEL_VAULT_ID"] = std::to_string(id);
  return c;
}

// ---- fixture ------------------------------------------------------------------------

class VaultTest : public ::testing::Test {
 protected:
  // Creates the vault directory but does not record it with the library: a test has to call init()
  // before it can write. The test of the uninitialised vault depends on this.
  void SetUp() override {
    db::testing::reset_credential_vault_dir();
    vault = dir / "shared-credentials";
    stdfs::create_directories(vault);
  }
  // The recorded directory is process-wide and outlives the fixture; without the reset the next
  // test could start out pointing at a removed directory.
  void TearDown() override { db::testing::reset_credential_vault_dir(); }

  // Without an instance the writer label is "prod"; with 2 it is "prod/instance-2".
  void init(std::optional<std::uint32_t> instance = std::nullopt) {
    db::set_credential_vault_dir(vault, db::vault_writer_label(instance));
  }
  // Takes the lock for one write and gives it back on return. The lock is not re-entrant, so
  // calling this while the test holds it waits until the timeout and returns that error.
  Status<> save(const std::string& key, const std::string& cred, std::optional<std::string> email = std::nullopt) {
    auto lock = db::acquire_vault_lock();
    if (!lock.ok()) return lock.error();
    return db::save_vault_file(*lock, key, cred, email);
  }
  // The vault's plaintext, opened with the directory's key file.
  std::string plaintext() {
    auto sealed = fs::read_file(vault / "vault.json").value();
    return db::decrypt_with_key_at(sealed, vault).value();
  }
  // Writes a vault.json holding this plaintext, sealed under the directory's key.
  void write_plain(const std::string& json) {
    // Goes around save_vault_file and its lock, so a test can plant contents that a normal save
    // would not produce. The key file is created if it is missing, and later loads open the vault
    // with that same key. A failed ASSERT leaves only this helper, not the test that called it.
    auto keyfile = vault / ".secret_key";
    auto key = db::load_or_create_master_key(keyfile).value();
    ASSERT_TRUE(fs::write_file_atomic(vault / "vault.json", db::encrypt_field_value(json, key).value()).ok());
  }

  TempDir dir;
  stdfs::path vault;
  // Captures from the construction of the fixture on, so a test that counts the records of one
  // step calls clear() before it.
  LogCapture logs;
};

TEST_F(VaultTest, SaveSealsTheWholeVaultInKeyOrder) {
  init();
  EXPECT_TRUE(db::load_vault_file().empty());
  EXPECT_TRUE(logs.lines().empty());  // a missing vault is no news
  // Saved in the reverse of key order, so the order expected below differs from the order of the
  // saves.
  ASSERT_TRUE(save("codex:b@x.io", "{\"tokens\":{}}", "b@x.io").ok());
  ASSERT_TRUE(save("claude-code:a@x.io", "cred-a").ok());

  struct stat st {};
  ASSERT_EQ(::stat((vault / ".secret_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((vault / "vault.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto sealed = fs::read_file(vault / "vault.json").value();
  EXPECT_THAT(sealed, StartsWith("enc:v1:"));
  EXPECT_EQ(sealed.find('\n'), std::string::npos);
  // save() never calls release() itself: the lock object's destruction removes the file.
  EXPECT_FALSE(stdfs::exists(vault / "vault.lock"));  // released

  auto json = parse_json(plaintext()).value();
  EXPECT_EQ(json["v"], 1);
  std::vector<std::string> keys;
  for (auto it = json["accounts"].begin(); it != json["accounts"].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("claude-code:a@x.io", "codex:b@x.io"));
  auto a = json["accounts"]["claude-code:a@x.io"];
  std::vector<std::string> fields;
  for (auto it = a.begin(); it != a.end(); ++it) fields.push_back(it.key());
  EXPECT_THAT(fields, ElementsAre("credentials", "email", "updated_at", "updated_by"));
  // The second save gave no email. The field is still written, as null, so each record has the
  // same four fields.
  EXPECT_TRUE(a["email"].is_null());
  EXPECT_EQ(a["updated_by"], "prod");
  // The fraction may be absent or have 3, 6 or 9 digits, and the offset must be numeric:
  // "2025-01-01T00:00:00.123+00:00" matches, a trailing "Z" does not.
  EXPECT_TRUE(std::regex_match(a["updated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?[+-]\d\d:\d\d)")));

  auto loaded = db::load_vault_file();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded["codex:b@x.io"].email, std::optional<std::string>("b@x.io"));

  // Replacing one account keeps the other.
  ASSERT_TRUE(save("codex:b@x.io", "fresher").ok());
  loaded = db::load_vault_file();
  EXPECT_EQ(loaded["codex:b@x.io"].credentials, "fresher");
  EXPECT_EQ(loaded["claude-code:a@x.io"].credentials, "cred-a");
  // A credential must not reach the log, at any level.
  for (const auto& l : logs.lines()) EXPECT_THAT(l.message, ::testing::Not(HasSubstr("cred-a")));
}

TEST_F(VaultTest, ReadingToleratesMissingFieldsAndRefusesBadRecords) {
  init();
  // "v", the email and both update fields are missing and "extra" is unknown. Missing update
  // fields read as empty strings, a missing email as absent.
  write_plain(R"({"accounts": {"k": {"credentials": "c", "extra": 1}}})");
  auto loaded = db::load_vault_file();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded["k"].credentials, "c");
  EXPECT_EQ(loaded["k"].updated_at, "");
  EXPECT_EQ(loaded["k"].updated_by, "");
  EXPECT_EQ(loaded["k"].email, std::nullopt);

  // In turn: a record without credentials, a repeated top-level key, a repeated key inside a
  // record, an array in place of the object, and text after the end. Each makes the whole vault
  // read as empty, not just the faulty record.
  for (const char* bad : {R"({"accounts": {"k": {"email": "e"}}})", R"({"v": 1, "v": 1, "accounts": {}})",
                          R"({"accounts": {"k": {"credentials": "a", "credentials": "b"}}})", "[1, 2]",
                          R"({"accounts": {}} trailing)"}) {
    SCOPED_TRACE(bad);
    write_plain(bad);
    // Drops the records of the previous round, so that the count below is exactly one each time.
    logs.clear();
    EXPECT_TRUE(db::load_vault_file().empty());
    EXPECT_EQ(logs.count("[凭据共享库] 内容不是合法 JSON，按空库处理: "), 1);
  }
}

// A vault that cannot be opened reads as empty and is never overwritten: the
// next write moves it aside under a time-stamped name first.
TEST_F(VaultTest, UnreadableVaultIsSetAsideNotOverwritten) {
  init();
  // Not the key in the directory's key file, so a vault sealed with it is well formed but cannot
  // be opened here.
  db::MasterKey foreign;
  foreign.data()[5] = 9;
  auto other = db::encrypt_field_value(R"({"v":1,"accounts":{"gemini:c@x.io":{"credentials":"keep me"}}})", foreign)
                   .value();
  ASSERT_TRUE(fs::write_file_atomic(vault / "vault.json", other).ok());
  // Makes sure a key file exists, so the load fails because the key does not fit and not because
  // there is none.
  ASSERT_TRUE(db::load_or_create_master_key(vault / ".secret_key").ok());

  EXPECT_TRUE(db::load_vault_file().empty());
  EXPECT_EQ(logs.count("[凭据共享库] 解密失败，本次按空库处理（不会改动文件）: "), 1);
  // Loading alone leaves the file byte for byte as it was; only the save below moves it.
  EXPECT_EQ(fs::read_file(vault / "vault.json").value(), other);

  ASSERT_TRUE(save("claude-code:a@x.io", "new").ok());
  std::vector<stdfs::path> aside;
  for (const auto& e : stdfs::directory_iterator(vault))
    if (e.path().filename().string().rfind("vault.json.unreadable-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The stamp is eight digits of date and six of time, as in
  // "vault.json.unreadable-20250101-120000".
  EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(vault\.json\.unreadable-\d{8}-\d{6})")));
  // The old bytes survive unchanged, so whoever has the right key can still open them.
  EXPECT_EQ(fs::read_file(aside[0]).value(), other);
  auto loaded = db::load_vault_file();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.begin()->first, "claude-code:a@x.io");

  // Damaged bytes likewise, and a second set-aside in the same second gets its own name.
  ASSERT_TRUE(fs::write_file_atomic(vault / "vault.json", "enc:v1:!!!").ok());
  // The file starts like a sealed value, but "!!!" is not base64, so nothing can be decoded from
  // it.
  ASSERT_TRUE(save("codex:b@x.io", "n2").ok());
  // Counts by prefix only, because a second file from the same second cannot carry the plain time
  // stamp as its whole name.
  int count = 0;
  for (const auto& e : stdfs::directory_iterator(vault))
    if (e.path().filename().string().rfind("vault.json.unreadable-", 0) == 0) ++count;
  EXPECT_EQ(count, 2);
}

TEST_F(VaultTest, UninitialisedVaultHoldsNothingAndRefusesWrites) {
  // No directory recorded.
  auto lock = db::acquire_vault_lock();
  // Without a directory, acquiring succeeds with a lock that holds nothing. The refusal comes from
  // the save, so callers must check that result too.
  ASSERT_TRUE(lock.ok());
  EXPECT_FALSE(lock->held());
  auto s = db::save_vault_file(*lock, "k", "c", std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().shown(words_for_test()), "凭据共享库未初始化");
  EXPECT_TRUE(db::load_vault_file().empty());
  // Neither a lock file, a key file nor a vault was left behind by the attempts.
  EXPECT_TRUE(stdfs::is_empty(vault));
}

TEST_F(VaultTest, LockFileNamesItsWriter) {
  for (std::optional<std::uint32_t> instance : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
    // Forgets the label of the round before, so that init() records the new one from a clean
    // state.
    db::testing::reset_credential_vault_dir();
    init(instance);
    auto lock = db::acquire_vault_lock();
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(lock->held());
    // For instance 2 and process 1234 the file reads "prod/instance-2 pid=1234" and a newline.
    std::string expected = (instance ? "prod/instance-2" : "prod") + std::string(" pid=") +
                           std::to_string(::getpid()) + "\n";
    EXPECT_EQ(fs::read_file(vault / "vault.lock").value(), expected);
    // Not re-entrant: a second taker waits and gives up.
    auto second = db::acquire_vault_lock(std::chrono::milliseconds(300));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text().shown(words_for_test()), "等待共享凭据库写锁超时（另一个实例正在写入）");
    // Released by hand so that the removal can be checked while the lock object still exists.
    lock->release();
    EXPECT_FALSE(stdfs::exists(vault / "vault.lock"));
  }
}

TEST_F(VaultTest, WritersInSeveralProcessesLoseNothing) {
  init();
  constexpr int kChildren = 3, kEach = 12;
  std::vector<std::future<bool>> runs;
  for (int id = 1; id <= kChildren; ++id) {
    // Each thread only starts one child and waits for it. The id is captured by value because the
    // loop variable changes before the thread may read it.
    runs.push_back(std::async(std::launch::async, [&, id] {
      auto cmd = child("writer", vault, id);
      cmd.env["BRINVEL_VAULT_COUNT"] = std::to_string(kEach);
      process::RunOptions o;
      // Bounds the wait for a child that never finishes, so the test fails instead of hanging.
      o.timeout = std::chrono::seconds(60);
      auto r = process::run(cmd, o);
      if (!r.ok() || !r->status.success()) {
        // The ASSERT macros need a function that returns void. This lambda returns bool, so it
        // records the failure and returns false.
        ADD_FAILURE() << "writer " << id << ": " << (r.ok() ? r->err : r.error().message);
        return false;
      }
      return true;
    }));
  }
  // This process writes at the same time.
  for (int n = 0; n < kEach; ++n) ASSERT_TRUE(save("0-" + std::to_string(n), "cred-0-" + std::to_string(n)).ok());
  // Waits for every child before the vault is read, so no write is still under way.
  for (auto& r : runs) EXPECT_TRUE(r.get());
  auto loaded = db::load_vault_file();
  // Three children and this process write 12 accounts each, 48 in all. A writer that saved over a
  // stale copy would drop accounts of another and leave fewer.
  EXPECT_EQ(loaded.size(), static_cast<size_t>((kChildren + 1) * kEach));
  EXPECT_EQ(loaded["2-7"].credentials, "cred-2-7");
  EXPECT_EQ(loaded["3-0"].updated_by, "prod/instance-3");
  EXPECT_FALSE(stdfs::exists(vault / "vault.lock"));
}

// A writer that dies holding the lock leaves its file behind; while it lives
// nobody else gets in, and once it is gone the next writer takes over at once.
TEST_F(VaultTest, LockOfADeadWriterIsTakenOver) {
  init();
  auto holder = std::async(std::launch::async, [&] {
    auto cmd = child("holder", vault, 7);
    // The hold must outlast the 250 ms attempt below, or that attempt could find the holder
    // already dead and take over.
    cmd.env["BRINVEL_VAULT_HOLD_MS"] = "1500";
    process::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    return process::run(cmd, o);
  });
  // Waits for the child's signal that it has the lock; going by a fixed sleep, the test could look
  // before the child has started.
  ASSERT_TRUE(testing::wait_until([&] { return stdfs::exists(vault / "held"); }, std::chrono::seconds(120)));
  EXPECT_THAT(fs::read_file(vault / "vault.lock").value(), StartsWith("prod/instance-7 pid="));

  auto blocked = db::acquire_vault_lock(std::chrono::milliseconds(250));
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().text().shown(words_for_test()), "等待共享凭据库写锁超时（另一个实例正在写入）");

  // Returns once the child has exited, so from here on the process named in the lock file is gone.
  auto r = holder.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(stdfs::exists(vault / "vault.lock"));  // left behind by the dead writer
  logs.clear();
  // With no time to wait, this succeeds only if the dead holder is recognised on the first try.
  auto taken = db::acquire_vault_lock(std::chrono::milliseconds(0));
  ASSERT_TRUE(taken.ok()) << taken.error().text().shown(words_for_test());
  EXPECT_EQ(logs.count("[凭据共享库] 接管陈旧写锁（持有者疑似已退出）"), 1);
  // The file was rewritten for the new holder, so the next process to check it sees a living one.
  EXPECT_EQ(fs::read_file(vault / "vault.lock").value(), "prod pid=" + std::to_string(::getpid()) + "\n");
}

TEST_F(VaultTest, AsynchronousAcquireWaitsWithoutAThread) {
  init();
  auto held = db::acquire_vault_lock().value();
  // The callback hands its result over through a promise captured by reference, which must live
  // until the future has delivered.
  std::promise<Result<db::VaultLock>> got;
  db::acquire_vault_lock_async([&](Result<db::VaultLock> r) { got.set_value(std::move(r)); },
                               std::chrono::milliseconds(5000));
  // Leaves the request time to meet the held lock, so that it has to wait for the release and not
  // find the lock free.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.release();
  auto r = got.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(r->held());

  std::promise<Result<db::VaultLock>> timed_out;
  // The lock received above is still held by r, so this request can only run out of time.
  db::acquire_vault_lock_async([&](Result<db::VaultLock> x) { timed_out.set_value(std::move(x)); },
                               std::chrono::milliseconds(200));
  auto t = timed_out.get_future().get();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text().shown(words_for_test()), "等待共享凭据库写锁超时（另一个实例正在写入）");
}

TEST(VaultExpiry, ReadersByTool) {
  // A JWT whose payload is {"exp":1700000000,"email":"a@x.io"} (unsigned; only the payload is read).
  std::string payload = encoding::base64_encode(R"({"exp":1700000000,"email":"a@x.io"})");
  // A JWT uses the URL-safe base64 alphabet without padding: "+" becomes "-", "/" becomes "_", and
  // the trailing "=" signs go.
  for (auto& ch : payload) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!payload.empty() && payload.back() == '=') payload.pop_back();
  std::string codex = R"({"tokens":{"id_token":"eyJhbGciOiJub25lIn0.)" + payload + R"(.sig"}})";
  EXPECT_EQ(db::codex_token_summary(codex), 1700000000);
  // With no dots there is no payload part to read, and the answer is absent, not an error.
  EXPECT_EQ(db::codex_token_summary(R"({"tokens":{"id_token":"not-a-jwt"}})"), std::nullopt);
  EXPECT_EQ(db::codex_token_summary(""), std::nullopt);
  // The thirteen-digit number comes back as stored, just as "exp" did above: neither reader
  // converts units, so callers must not mix the two.
  EXPECT_EQ(db::claude_oauth_summary(R"({"claudeAiOauth":{"expiresAt":1750000000123,"subscriptionType":"max"}})"),
            1750000000123);
  EXPECT_EQ(db::claude_oauth_summary(R"({"claudeAiOauth":{}})"), std::nullopt);
  EXPECT_EQ(db::claude_oauth_summary("  "), std::nullopt);
  EXPECT_EQ(db::claude_oauth_summary("{not json"), std::nullopt);
  // Gives nothing even for a text in which codex_token_summary finds an expiry.
  EXPECT_EQ(db::no_token_summary(codex), std::nullopt);
}

TEST(VaultJson, ReadsAccountsAndNamesTheFirstProblem) {
  auto ok = db::parse_vault_json(R"({"v":1,"accounts":{"claude:a@b":{"credentials":"{}","email":"a@b",
      "updated_at":"2025-01-01T00:00:00Z","updated_by":"prod"},"codex:x":{"credentials":"c","email":null}}})");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok->at("claude:a@b").email, std::optional<std::string>("a@b"));
  EXPECT_EQ(ok->at("claude:a@b").updated_by, "prod");
  EXPECT_EQ(ok->at("codex:x").credentials, "c");
  // An explicit null reads the same as a missing email.
  EXPECT_FALSE(ok->at("codex:x").email);
  // A missing or null "accounts" is an empty vault, not an error, and a "v" of 3 is accepted as
  // well as 1.
  for (const char* empty : {"{}", R"({"accounts":null})", R"({"v":3,"accounts":{}})"}) {
    auto r = db::parse_vault_json(empty);
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_TRUE(r->empty()) << empty;
  }
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text has one problem, and the message names the field or the type that was expected. Near
  // the end, 1e400 lies beyond the largest double, about 1.8e308, and the byte FF never occurs in
  // UTF-8.
  for (auto c : {Case{"[]", "invalid type: expected struct VaultFile"},
                 Case{R"({"accounts":[]})", "invalid type: expected a map for field `accounts`"},
                 Case{R"({"accounts":{"k":1}})", "invalid type: expected struct VaultEntry"},
                 Case{R"({"accounts":{"k":{}}})", "missing field `credentials`"},
                 Case{R"({"accounts":{"k":{"credentials":2}}})", "invalid type: expected a string for field `credentials`"},
                 Case{R"({"accounts":{"k":{"credentials":"c","email":[]}}})",
                      "invalid type: expected a string for field `email`"},
                 Case{R"({"accounts":{"k":{"credentials":"c","updated_by":0}}})",
                      "invalid type: expected a string for field `updated_by`"},
                 Case{R"({"accounts":{"k":{"credentials":"a","credentials":"b"}}})", "duplicate field `credentials`"},
                 // The strict parse words what it cannot read as parse_json does.
                 Case{R"({"v":1e400})", "不是有效的 JSON：数字 1e400 超出了能表示的范围"},
                 Case{"{\"accounts\":\"\xff\"}", "字符串里有不是 UTF-8 的字节"}}) {
    auto r = db::parse_vault_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // Matched as a part of the message, so words around it, such as a position, do not matter.
    EXPECT_THAT(r.error().text().shown(words_for_test()), ::testing::HasSubstr(c.error)) << c.text;
  }
  // A version may be higher than 1 but not negative; the wording of this failure is left open.
  EXPECT_FALSE(db::parse_vault_json(R"({"v":-1})").ok());
  EXPECT_FALSE(db::parse_vault_json("{").ok());
}

}  // namespace
}  // namespace brinvel::dbtest
