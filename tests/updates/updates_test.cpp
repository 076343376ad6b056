// The minisign verifier against signatures made by the real minisign, and the
// source rules of pending updates (mirrors, labels, failure texts).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/http_server.h"
#include "base/testing.h"
#include "base/fs.h"
#include "base/process.h"
#include "updates/download.h"
#include "updates/minisign.h"
#include "updates/sources.h"
#include "updates/updater.h"
#include "platform/settings_store.h"

namespace stdfs = std::filesystem;
using namespace brinvel;
using namespace brinvel::updates;

namespace {

// Checks the update code from signature to download without leaving this machine. Signature tests
// run the minisign program in a temporary folder and feed its keys and signatures to the parser
// and verifier. Feed and download tests start a local HTTP server, point an updater or a download
// state at it, and then look at both the error text and the folder on disk. The remaining tests
// compare plain functions (mirrors, labels, version order, snapshot JSON) with fixed answers.
std::string slurp(const stdfs::path& p) { return brinvel::fs::read_file(p).value(); }

// Gives each test two fresh key pairs, a and b, and one small file to sign, so a signature by b is
// a well-formed signature by the wrong key.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and a string must not be built from null, hence
    // the empty text instead.
    if (!process::find_in_path("minisign", std::getenv("PATH") ? std::getenv("PATH") : "")) {
      // The variable is searched for the word, so it can list several programs with any separator.
      // Without it a missing program fails the test rather than passing unnoticed; either way the
      // test body does not run.
      const char* skip = std::getenv("BRINVEL_SKIP_PEERS");
      if (skip && std::string(skip).find("minisign") != std::string::npos) GTEST_SKIP() << "minisign skipped on request";
      FAIL() << "minisign is missing (scripts/install-deps installs it)";
    }
    // The process id keeps test programs running at the same time out of each other's folder.
    // Tests within one process reuse the name, which works because TearDown removes the folder in
    // between.
    dir = stdfs::temp_directory_path() / ("upd-test-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    // -W makes a key without a password; otherwise the program would ask for one and the test
    // could not run unattended.
    run({"-G", "-W", "-p", (dir / "a.pub").string(), "-s", (dir / "a.key").string()});
    run({"-G", "-W", "-p", (dir / "b.pub").string(), "-s", (dir / "b.key").string()});
    std::ofstream(dir / "data") << "the package bytes\n";
  }
  // Also runs after a skipped or failed SetUp, when dir may still be an empty path; remove_all
  // then finds nothing to remove.
  void TearDown() override { stdfs::remove_all(dir); }
  // Returns void because ASSERT_TRUE leaves the function with a plain return; sign, which returns
  // a string, therefore calls this instead of asserting itself.
  void run(std::vector<std::string> args) {
    process::Command cmd("minisign", std::move(args));
    auto r = process::run(cmd, {});
    ASSERT_TRUE(r.ok() && r.value().status.success()) << (r.ok() ? r.value().err : r.error().message);
  }
  // Signs `data` with a key; legacy signs the whole file instead of its digest.
  std::string sign(const std::string& key, bool legacy, const std::string& comment = "release") {
    // Key and mode are both in the name, as in a.legacy.minisig, so signatures of different kinds
    // do not overwrite each other.
    auto out = dir / (key + (legacy ? ".legacy" : ".hashed") + ".minisig");
    std::vector<std::string> args{"-S", "-s", (dir / (key + ".key")).string(), "-m", (dir / "data").string(), "-x",
                                  out.string(), "-t", comment};
    if (legacy) args.push_back("-l");
    run(args);
    return slurp(out);
  }
  stdfs::path dir;
};

}  // namespace

// Runs the same checks for both signature modes. Each refusal starts from a signature or file that
// verifies and changes one thing, so the failure can be put down to that change.
TEST_F(Minisign, AcceptsOwnKeyRefusesTamperingAndOtherKeys) {
  auto key = parse_minisign_public_key(slurp(dir / "a.pub"));
  ASSERT_TRUE(key.ok()) << key.error().text().shown(words_for_test());
  const std::string data = slurp(dir / "data");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto sig = parse_minisign_signature(sign("a", legacy));
    ASSERT_TRUE(sig.ok()) << sig.error().text().shown(words_for_test());
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(verify_minisign(key.value(), sig.value(), data).ok());

    auto changed = data;
    // Flips the lowest bit of the blank after "the", turning 0x20 into 0x21, an exclamation mark.
    // The length stays the same, so only the content can give it away; the shortened copy below
    // covers the length.
    changed[3] ^= 1;
    auto bad = verify_minisign(key.value(), sig.value(), changed);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text().shown(words_for_test()), "the signature does not match the file");
    EXPECT_FALSE(verify_minisign(key.value(), sig.value(), data.substr(0, data.size() - 1)).ok());

    // The trusted comment is covered by the global signature.
    auto swapped = sig.value();
    // The file and its own signature are untouched here, so the refusal has to come from the
    // global signature, and the message must say so.
    swapped.trusted_comment = "release (swapped)";
    auto g = verify_minisign(key.value(), swapped, data);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().text().shown(words_for_test()), "the global signature over the trusted comment is not valid");

    // A signature by b parses well; it is refused only when compared with a's key, and the message
    // speaks of the key instead of a damaged file.
    auto other = parse_minisign_signature(sign("b", legacy));
    ASSERT_TRUE(other.ok());
    auto o = verify_minisign(key.value(), other.value(), data);
    ASSERT_FALSE(o.ok());
    EXPECT_NE(o.error().text().shown(words_for_test()).find("the signature was made by key"), std::string::npos);
    // Another key's signature with this key's id still fails on the signature itself.
    auto forged = other.value();
    forged.key_id = key->key_id;
    EXPECT_FALSE(verify_minisign(key.value(), forged, data).ok());
  }
}

TEST_F(Minisign, PackageCheckAcceptsTrimmedTextsAndNamesTheBrokenOne) {
  const auto key = slurp(dir / "a.pub");
  const auto sig = sign("a", false);
  auto enc = [](const std::string& s) { return encoding::base64_encode(s); };
  // Blanks, tabs and line ends around either base64 text are accepted. On success the result holds
  // the package's bytes, which the next check compares with the file.
  auto ok = verify_update_package_signature(dir / "data", " \n" + enc(sig) + "\n", "\t" + enc(key) + " ");
  ASSERT_TRUE(ok.ok()) << ok.error().text().shown(words_for_test());
  EXPECT_EQ(ok.value(), slurp(dir / "data"));

  struct Case {
    std::string sig, key, prefix;
  };
  // Each row spoils one input at one stage: base64 (@ is not in its alphabet), UTF-8 (the bytes ff
  // and fe cannot occur in it), format, and last the signature itself. The prefix must name the
  // key or the signature, whichever was spoiled.
  const Case cases[] = {
      {enc(sig), "@@@", "更新公钥 base64 解码失败："},
      {"@@@", enc(key), "更新包签名 base64 解码失败："},
      {enc(sig), enc("\xff\xfe"), "更新公钥 不是合法 UTF-8 文本："},
      {enc(sig), enc("untrusted comment: x\nnot a key\n"), "更新公钥格式非法："},
      {enc("untrusted comment: x\n"), enc(key), "更新包签名格式非法："},
      {enc(sign("b", false)), enc(key), "更新包签名校验不通过（文件可能损坏或被篡改）："},
  };
  for (const auto& c : cases) {
    auto r = verify_update_package_signature(dir / "data", c.sig, c.key);
    ASSERT_FALSE(r.ok()) << c.prefix;
    // Only the beginning is compared; the detail after the colon is left open.
    EXPECT_TRUE(r.error().text().shown(words_for_test()).starts_with(c.prefix)) << r.error().text().shown(words_for_test());
  }
  // Key and signature are both good here, so the unreadable package is the only thing left to
  // report.
  auto missing = verify_update_package_signature(dir / "nope", enc(sig), enc(key));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().text().shown(words_for_test()).starts_with("读取更新包失败（")) << missing.error().text().shown(words_for_test());
}

TEST(UpdateSources, MirrorsAreDedupedAndLookedUpByUrlThenTarget) {
  struct Case {
    const char* name;
    const char* feed;
    std::vector<std::string> mirrors;
  };
  // In the second row the list a, b, 1, b, c loses the update's own address a, the number and the
  // repeated b, leaving b and c. In the last row platforms a and b share the address; a has no
  // mirrors, so b's list is used although the target is linux.
  const Case cases[] = {
      {"no mirrors", R"({"platforms":{"linux":{"url":"https://a/p"}}})", {}},
      {"dedupe and skip non-strings",
       R"({"platforms":{"linux":{"url":"https://a/p"}},"mirrors":{"linux":["https://a/p","https://b/p",1,"https://b/p","https://c/p"]}})",
       {"https://b/p", "https://c/p"}},
      {"only non-strings is no list; the target's list is used",
       R"({"platforms":{"x":{"url":"https://a/p"}},"mirrors":{"x":[1,2],"linux":["https://t/p"]}})",
       {"https://t/p"}},
      {"a later entry with the same url supplies the list",
       R"({"platforms":{"a":{"url":"https://a/p"},"b":{"url":"https://a/p"}},"mirrors":{"b":["https://m/p"]}})",
       {"https://m/p"}},
  };
  for (const auto& c : cases) {
    PendingUpdate u{"1.0.0", "linux", "https://a/p", "", Json::parse(c.feed)};
    EXPECT_EQ(pending_update_mirrors(u), c.mirrors) << c.name;
    // The sources are one more than the mirrors: a feed without mirrors still gives one, and two
    // mirrors give three.
    EXPECT_EQ(update_sources(u).size(), c.mirrors.size() + 1) << c.name;
  }
}

TEST(UpdateSources, LabelsSnippetsAndMessages) {
  EXPECT_EQ(update_source_label("https://pub-1.r2.dev/x"), "R2 CDN");
  EXPECT_EQ(update_source_label("https://github.com/o/r/releases/x"), "GitHub");
  EXPECT_EQ(update_source_label("https://raw.githubusercontent.com/x"), "GitHub");
  EXPECT_EQ(update_source_label("https://gitee.com/o/r"), "Gitee");
  // An address without a known name is labelled by its host, port included; one with no scheme or
  // an empty host gets the label for unknown.
  EXPECT_EQ(update_source_label("http://127.0.0.1:8080/p"), "127.0.0.1:8080");
  EXPECT_EQ(update_source_label("no-scheme/p"), "未知源");
  EXPECT_EQ(update_source_label("https:///p"), "未知源");

  // Blank lines are passed over and the first line with text is trimmed. HTML gives an empty
  // snippet, and a leading session tag in brackets is dropped.
  EXPECT_EQ(http_error_snippet("\n  \n  first line  \nsecond"), "first line");
  EXPECT_EQ(http_error_snippet("<html>x</html>"), "");
  EXPECT_EQ(http_error_snippet("[session-abc] the reason"), "the reason");
  EXPECT_EQ(http_error_snippet(std::string(300, 'x')), std::string(100, 'x'));
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so 150 of them are 450 bytes. The
  // expected 300 bytes are 100 whole characters: the limit counts characters, not bytes.
  for (int i = 0; i < 150; ++i) wide += "字";
  EXPECT_EQ(http_error_snippet(wide).size(), 300u);
  EXPECT_EQ(http_error_snippet("\n \n"), "");

  // The snippet follows a colon only when there is one: "denied" is appended without its line end,
  // while the HTML body of the 500 adds nothing, not even the colon.
  EXPECT_EQ(describe_http_failure(403, "denied\n").shown(words_for_test()), "该源拒绝匿名下载（HTTP 403）：denied");
  EXPECT_EQ(describe_http_failure(410, "").shown(words_for_test()), "该源上没有这个版本的安装包（可能已被清理）");
  EXPECT_EQ(describe_http_failure(500, "<html>oops</html>").shown(words_for_test()), "下载源返回 HTTP 500");
}

// Parts compare as numbers, so 6.0.10 is above 6.0.9 although plain text order would put it below.
// A leading v is ignored, a pre-release ranks below its release, and 6.0 ranks below 6.0.1.
TEST(UpdateVersions, NumericPartsAndPreReleases) {
  EXPECT_GT(compare_versions("6.0.10", "6.0.9"), 0);
  EXPECT_EQ(compare_versions("v6.0.3", "6.0.3"), 0);
  EXPECT_LT(compare_versions("6.1.0-beta.1", "6.1.0"), 0);
  EXPECT_LT(compare_versions("6.0", "6.0.1"), 0);
}

namespace {

// A feed served on this machine whose version the test sets.
struct Feed {
  std::string version = "99.0.0";
  // Declared after version and so destroyed before it, because the handler reads version.
  std::unique_ptr<http_server::Server> server;
  // The handler keeps a pointer to this object and reads version at each request, so a test can
  // change the version between checks, but the Feed must not be moved. If the server cannot start,
  // server stays null, which a test has to check before calling url().
  Feed() {
    auto s = http_server::Server::start({}, [this](const http_server::Request&, http_server::Responder& out) {
      Json feed{{"version", version},
                {"platforms", {{current_target(), {{"url", "http://127.0.0.1:9/pkg"}, {"signature", "sig"}}}}}};
      out.reply(200, "application/json", feed.dump());
    });
    if (s.ok()) server = std::move(*s);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/update.json"; }
};

// Counts folders as well as files. A folder that cannot be opened sets ec and gives 0.
std::size_t files_under(const stdfs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator(); ++it)
    ++n;
  return n;
}

}  // namespace

// A feed's version names the package's file: one that is not a plain version
// text is refused before anything is written, by the check and by the download.
TEST(UpdateFeeds, AVersionThatNamesAFileWritesNothing) {
  brinvel::testing::TempDir dir;
  Feed feed;
  ASSERT_TRUE(feed.server);
  auto settings = std::make_shared<platform::MemorySettingsStore>();
  ASSERT_TRUE(settings->set(kEndpointsKey, Json::array({feed.url()}).dump()).ok());
  Updater updater(settings, dir / "cache", [](const DlSnapshot&) {}, nullptr);
  // Covers absolute paths, climbing out with dots, empty parts, stray blanks and line ends, and a
  // dangling hyphen. The 65 nines are digits throughout, so only their length can be the reason
  // for refusing them.
  for (const std::string& bad : std::vector<std::string>{"/tmp/x/evil", "../../evil", "99.0.0/../../x", "99.0.0-../x",
                                                         "99..0", "99.0.0 ", "99.0.0\n", "", std::string(65, '9'), ".99",
                                                         "99.0.0-"}) {
    feed.version = bad;
    auto r = updater.check("1.0.0");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().shown(words_for_test()).find("版本号不是合法的版本文本"), std::string::npos) << r.error().text().shown(words_for_test());
  }
  for (const std::string good : {"99.0.0", "v99.1", "99.0.0-beta.1", "99.0.0+build-7"}) {
    feed.version = good;
    auto r = updater.check("1.0.0");
    ASSERT_TRUE(r.ok()) << good << ": " << r.error().text().shown(words_for_test());
    // The version comes back as the feed wrote it: v99.1 keeps its v.
    EXPECT_EQ((*r)["version"], good);
  }
  UpdaterDownloadState download(dir / "cache", [](const DlSnapshot&) {});
  for (const std::string bad : {"../../evil", "/tmp/x/evil"}) {
    // Built by hand, this update has not passed through check, so start must refuse the version by
    // itself.
    PendingUpdate u{bad, current_target(), "http://127.0.0.1:9/pkg", "sig"};
    auto started = download.start(u, 0, false);
    ASSERT_FALSE(started.ok()) << bad;
    EXPECT_NE(started.error().text().shown(words_for_test()).find("版本号不是合法的版本文本"), std::string::npos) << started.error().text().shown(words_for_test());
  }
  // Folders count too, so not even the cache folder may exist, and that holds after the accepted
  // checks above as well.
  EXPECT_EQ(files_under(dir.path()), 0u) << "nothing written";

  // A feed over plain http to another machine is not even asked.
  ASSERT_TRUE(settings->set(kEndpointsKey, Json::array({"http://192.0.2.1/update.json"}).dump()).ok());
  // The updater is the one built earlier; the new address takes effect because check reads the
  // setting again.
  auto network = updater.check("1.0.0");
  ASSERT_FALSE(network.ok());
  EXPECT_NE(network.error().text().shown(words_for_test()).find("明文 http 仅限本机地址"), std::string::npos) << network.error().text().shown(words_for_test());
}

// A package the server announces as larger than the bound is refused before
// a byte is kept: no part file stays behind for the next start to resume.
TEST(UpdateDownload, APackageRefusedAsTooLargeLeavesNoPartFile) {
  auto server = http_server::Server::start({}, [](const http_server::Request&, http_server::Responder& w) {
    w.reply(200, "application/octet-stream", std::string(64 * 1024, 'p'));
  });
  ASSERT_TRUE(server.ok());
  brinvel::testing::TempDir dir;
  DlLimits limits;
  // The reply is 64 * 1024 = 65536 bytes, far above this bound of 1024. No retries and a delay of
  // one millisecond keep the failure quick.
  limits.max_bytes = 1024;
  limits.retries_in_place = 0;
  limits.retry_delay = std::chrono::milliseconds(1);
  UpdaterDownloadState state(dir.path(), [](const DlSnapshot&) {}, limits);
  PendingUpdate update;
  update.version = "9.9.9";
  update.target = current_target();
  update.download_url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/pkg";
  // Starting succeeds even though the download will fail: the refusal shows up later, in the
  // state. join must come before reading it and the folder, or both could still change.
  ASSERT_TRUE(state.start(update, 0, true).ok());
  state.join();
  auto snap = state.state();
  ASSERT_TRUE(snap.error.has_value());
  EXPECT_NE(snap.error->shown(words_for_test()).find("过大"), std::string::npos) << *snap.error;
  for (const auto& e : stdfs::directory_iterator(dir.path())) ADD_FAILURE() << "left behind: " << e.path();
}

// The snapshot is the progress event's payload and the download rows' answer:
// its bytes are the ones the interface has always read, the status as a word.
TEST(UpdateDownload, TheSnapshotTravelsAsTheProgressEventAlwaysDid) {
  DlSnapshot paused;
  paused.status = DlStatus::Paused;
  paused.version = "1.4.0";
  paused.downloaded = 5120;
  paused.total = 10240;
  paused.source_index = 1;
  paused.source_label = "mirror";
  paused.url = "http://127.0.0.1:1/p.tar.gz";
  DlSnapshot failed;
  failed.status = DlStatus::Failed;
  failed.error = "connection refused";
  // The idle row pins the defaults: an unknown total and an absent error are written as null, not
  // left out.
  const std::pair<DlSnapshot, const char*> cases[] = {
      {DlSnapshot{},
       R"({"status":"idle","version":"","downloaded":0,"total":null,"speed":0,"sourceIndex":0,"sourceLabel":"","url":"","error":null})"},
      {paused,
       R"({"status":"paused","version":"1.4.0","downloaded":5120,"total":10240,"speed":0,"sourceIndex":1,"sourceLabel":"mirror","url":"http://127.0.0.1:1/p.tar.gz","error":null})"},
      {failed,
       R"({"status":"failed","version":"","downloaded":0,"total":null,"speed":0,"sourceIndex":0,"sourceLabel":"","url":"","error":"connection refused"})"},
  };
  for (const auto& [snapshot, wire] : cases) {
    // Comparing text rather than parsed JSON also fixes the order of the fields and their
    // spelling, such as sourceIndex. Decoding and encoding again must then give the same bytes, so
    // no field is lost on the way back.
    EXPECT_EQ(Json(snapshot).dump(), wire);
    auto back = decode<DlSnapshot>(Json::parse(wire));
    ASSERT_TRUE(back.ok()) << back.error().text().shown(words_for_test());
    EXPECT_EQ(back->status, snapshot.status);
    EXPECT_EQ(Json(*back).dump(), wire);
  }
}
