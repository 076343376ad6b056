// The gateway's rules on their own: lockout counting, pairing challenges and
// the QR payload, key names, paste markers, base paths, address classes and
// the reading of a phone's requests.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/testing.h"

#include "gateway/addresses.h"
#include "gateway/failure_tracker.h"
#include "gateway/pairing.h"
#include "gateway/requests.h"
#include "gateway/server.h"
#include "gateway/terminals.h"
#include "gateway/uploads.h"

using namespace brinvel;
using namespace brinvel::gateway;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1000h);
  auto fn() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(FailureTracker, TenFailuresWithinAMinuteLockForFiveMinutes) {
  FakeClock c;
  FailureTracker t(c.fn());
  for (int i = 1; i <= 9; ++i) {
    auto f = t.record_failure("10.0.0.5");
    EXPECT_EQ(f.outcome, FailureTracker::Outcome::Counted);
    EXPECT_EQ(f.count, static_cast<std::uint32_t>(i));
    c.now += 5s;
  }
  EXPECT_FALSE(t.is_locked("10.0.0.5").locked);
  auto tenth = t.record_failure("10.0.0.5");
  EXPECT_EQ(tenth.outcome, FailureTracker::Outcome::LockedNow);
  auto lock = t.is_locked("10.0.0.5");
  EXPECT_TRUE(lock.locked);
  EXPECT_EQ(lock.remaining_secs, 300u);
  EXPECT_EQ(t.record_failure("10.0.0.5").outcome, FailureTracker::Outcome::StillLocked);
  EXPECT_FALSE(t.is_locked("10.0.0.6").locked);
  c.now += 299s + 500ms;
  EXPECT_EQ(t.is_locked("10.0.0.5").remaining_secs, 1u);
  c.now += 1s;
  EXPECT_FALSE(t.is_locked("10.0.0.5").locked);
  // The first failure after a lockout starts a fresh count.
  auto after = t.record_failure("10.0.0.5");
  EXPECT_EQ(after.outcome, FailureTracker::Outcome::Counted);
  EXPECT_EQ(after.count, 1u);
}

TEST(FailureTracker, SlowFailuresNeverLock) {
  FakeClock c;
  FailureTracker t(c.fn());
  for (int i = 0; i < 30; ++i) {
    auto f = t.record_failure("192.168.1.9");
    EXPECT_EQ(f.outcome, FailureTracker::Outcome::Counted);
    EXPECT_EQ(f.count, 1u);
    c.now += 61s;
  }
}

// Guesses spread over many addresses (here twenty IPv6 /64s, each far below
// its own limit) spend one budget of the static token.
TEST(FailureTracker, TheStaticTokenHasOneBudgetAcrossAddresses) {
  FakeClock c;
  FailureTracker t(c.fn());
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) c.now += 20s;
    const std::string from = "2001:db8:" + std::to_string(i) + "::1";
    EXPECT_EQ(t.record_failure(from).outcome, FailureTracker::Outcome::Counted) << from;
    auto spent = t.record_token_failure();
    EXPECT_EQ(spent.outcome, i < 20 ? FailureTracker::Outcome::Counted : FailureTracker::Outcome::LockedNow) << i;
    EXPECT_FALSE(t.is_locked(from).locked) << "one guess never locks its own address";
  }
  auto lock = t.static_token_locked();
  EXPECT_TRUE(lock.locked);
  EXPECT_EQ(lock.remaining_secs, 900u);
  EXPECT_EQ(t.record_token_failure().outcome, FailureTracker::Outcome::StillLocked);
  c.now += 900s;
  EXPECT_FALSE(t.static_token_locked().locked);
  // A trickle slower than the budget (20 in 600 s) never spends it.
  FailureTracker slow(c.fn());
  for (int i = 0; i < 40; ++i) {
    EXPECT_NE(slow.record_token_failure().outcome, FailureTracker::Outcome::LockedNow) << i;
    c.now += 32s;
  }
}

TEST(FailureTracker, IPv6CountsPerSlash64AndMappedIPv4AsItself) {
  FakeClock c;
  FailureTracker t(c.fn());
  for (int i = 0; i < 10; ++i) t.record_failure("2001:db8:1:2::" + std::to_string(i + 1));
  EXPECT_TRUE(t.is_locked("2001:db8:1:2:ffff::1").locked);
  EXPECT_FALSE(t.is_locked("2001:db8:1:3::1").locked);
  for (int i = 0; i < 10; ++i) t.record_failure("::ffff:192.168.1.5");
  EXPECT_TRUE(t.is_locked("192.168.1.5").locked);
  EXPECT_FALSE(t.is_locked("192.168.1.6").locked);
  EXPECT_EQ(FailureTracker::key_of("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(FailureTracker::key_of("::ffff:10.1.2.3"), "10.1.2.3");
}

TEST(Pairing, PinsHaveSixDigitsAndOnlyTheNewestChallengePairsOnce) {
  FakeClock c;
  PairCoordinator coord(c.fn());
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto info = coord.start(std::nullopt, kDefaultPairPayloadKey);
    ASSERT_EQ(info.pin.size(), 6u);
    EXPECT_EQ(info.pin.find_first_not_of("0123456789"), std::string::npos) << info.pin;
    EXPECT_EQ(info.challenge_id.size(), 36u);
    EXPECT_EQ(info.expires_in_secs, 60u);
    seen.insert(info.pin);
  }
  EXPECT_GT(seen.size(), 150u);
  auto older = coord.start(std::nullopt, kDefaultPairPayloadKey);
  auto newer = coord.start(std::nullopt, kDefaultPairPayloadKey);
  if (older.pin != newer.pin) {
    EXPECT_FALSE(coord.take_by_pin(older.pin));
  }
  EXPECT_FALSE(coord.take_by_pin(" " + newer.pin));
  EXPECT_TRUE(coord.take_by_pin(newer.pin));
  EXPECT_FALSE(coord.take_by_pin(newer.pin));
}

TEST(Pairing, ChallengesExpireDieAfterAFewMissesAndCancel) {
  FakeClock c;
  PairCoordinator coord(c.fn());
  auto info = coord.start(std::nullopt, kDefaultPairPayloadKey);
  c.now += 61s;
  EXPECT_FALSE(coord.take_by_pin(info.pin));

  info = coord.start(std::nullopt, kDefaultPairPayloadKey);
  std::string wrong = info.pin == "000000" ? "000001" : "000000";
  for (std::uint32_t i = 0; i < kPairAttemptsPerChallenge; ++i) EXPECT_FALSE(coord.take_by_pin(wrong));
  EXPECT_FALSE(coord.take_by_pin(info.pin)) << "a challenge guessed at too often must be gone";

  info = coord.start(std::nullopt, kDefaultPairPayloadKey);
  coord.cancel();
  EXPECT_FALSE(coord.take_by_pin(info.pin));
}

TEST(Pairing, TheQrPayloadOpensWithTheKeyAndCarriesTheTicket) {
  FakeClock c;
  PairCoordinator coord(c.fn());
  struct Case {
    std::optional<std::string> url;
    std::string expected;
  };
  for (const auto& k : {Case{std::nullopt, ""}, Case{"  http://192.168.1.2:8765/gw/// ", "http://192.168.1.2:8765/gw"}}) {
    auto info = coord.start(k.url, kDefaultPairPayloadKey);
    auto plain = open_qr_payload(info.qr_payload, kDefaultPairPayloadKey);
    ASSERT_TRUE(plain) << info.qr_payload;
    auto j = Json::parse(*plain);
    EXPECT_EQ(j["url"], k.expected);
    EXPECT_EQ(j["v"], 2);
    const std::string ticket = j["ticket"];
    EXPECT_EQ(ticket.size(), 43u);
    EXPECT_EQ(plain->find("{\"ticket\":"), 0u);
    EXPECT_FALSE(open_qr_payload(info.qr_payload, std::string(64, 'a')));
    EXPECT_TRUE(coord.take_by_ticket(ticket));
    EXPECT_FALSE(coord.take_by_ticket(ticket));
  }
  // A key that is not 64 hex digits seals nothing.
  EXPECT_EQ(coord.start(std::nullopt, "abc").qr_payload, "");
}

TEST(Pairing, DeviceTokensAre64HexDigits) {
  auto a = generate_device_token(), b = generate_device_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Terminals, KeyNamesAreTrimmedAndFoldedAndPasteMarkersStripped) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
  };
  for (const auto& k : {Case{" Enter ", "\r"}, Case{"esc", "\x1b"}, Case{"UP", "\x1b[A"}, Case{"left", "\x1b[D"},
                        Case{"space", " "}, Case{"tab", "\t"}, Case{"ctrl-c", std::nullopt}, Case{"", std::nullopt}})
    EXPECT_EQ(key_name_to_sequence(k.name), k.bytes) << k.name;
  auto names = supported_key_names();
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "enter");
  EXPECT_EQ(names.back(), "space");

  EXPECT_EQ(strip_paste_markers("ab\x1b[201~rm -rf x\x1b[200~c"), "abrm -rf xc");
  // Removing one marker must not leave another made of its halves.
  EXPECT_EQ(strip_paste_markers("\x1b[20\x1b[201~1~x"), "x");
  EXPECT_EQ(strip_paste_markers("plain 中文"), "plain 中文");
}

TEST(Gateway, BasePathsAreNormalised) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  for (const auto& k : {Case{std::nullopt, ""}, Case{"/", ""}, Case{"   ", ""}, Case{" gw/ ", "/gw"},
                        Case{"/a/b//", "/a/b"}})
    EXPECT_EQ(normalise_base_path(k.in), k.out) << k.in.value_or("(none)");
}

TEST(Gateway, AddressesAreClassifiedAndLoopbackLeftOut) {
  struct Case {
    const char* ip;
    const char* scope;  // nullptr: left out
    const char* family;
  };
  for (const auto& k : {Case{"127.0.0.1", nullptr, ""}, Case{"169.254.3.4", nullptr, ""}, Case{"::1", nullptr, ""},
                        Case{"fe80::1", nullptr, ""}, Case{"10.1.2.3", "private", "ipv4"},
                        Case{"172.31.0.1", "private", "ipv4"}, Case{"172.32.0.1", "public", "ipv4"},
                        Case{"192.168.0.10", "private", "ipv4"}, Case{"100.64.0.1", "cgnat", "ipv4"},
                        Case{"100.128.0.1", "public", "ipv4"}, Case{"fd12::1", "private", "ipv6"},
                        Case{"2001:db8::1", "public", "ipv6"}}) {
    auto e = classify_address("eth0", k.ip);
    if (!k.scope) {
      EXPECT_FALSE(e) << k.ip;
      continue;
    }
    ASSERT_TRUE(e) << k.ip;
    EXPECT_EQ(e->scope, k.scope) << k.ip;
    EXPECT_EQ(e->family, k.family) << k.ip;
  }
  auto all = list_local_addresses();
  ASSERT_TRUE(all.ok());
  for (const auto& e : all.value()) EXPECT_NE(e.ip, "127.0.0.1");
}

TEST(MobileUploads, FilesOlderThanAWeekGoAndThenTheFoldersLeftEmpty) {
  namespace fs = std::filesystem;
  brinvel::testing::TempDir dir;
  const auto root = dir.path() / "mobile-uploads";
  fs::create_directories(root / "2026-12-01" / "nested");
  fs::create_directories(root / "2026-12-14");
  auto write = [](const fs::path& p, std::chrono::hours age) {
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  write(root / "2026-12-01" / "old.jpg", std::chrono::hours(24 * 8));
  write(root / "2026-12-01" / "nested" / "old.m4a", std::chrono::hours(24 * 9));
  write(root / "2026-12-14" / "new.jpg", std::chrono::hours(1));
  write(root / "2026-12-14" / "six-days.jpg", std::chrono::hours(24 * 6));
  // A link out of the folder is never followed.
  fs::create_directories(dir.path() / "elsewhere");
  write(dir.path() / "elsewhere" / "keep.txt", std::chrono::hours(24 * 30));
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "2026-12-14" / "link");

  auto done = cleanup_mobile_uploads(root);
  EXPECT_EQ(done.files, 2u);
  EXPECT_EQ(done.dirs, 2u);
  EXPECT_FALSE(fs::exists(root / "2026-12-01"));
  EXPECT_TRUE(fs::exists(root / "2026-12-14" / "new.jpg"));
  EXPECT_TRUE(fs::exists(root / "2026-12-14" / "six-days.jpg"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root));
  EXPECT_EQ(cleanup_mobile_uploads(dir.path() / "missing").files, 0u);
}

TEST(Gateway, ApiKeysAreMaskedToTheirLastFourCharacters) {
  struct Case {
    const char* key;
    const char* masked;
  };
  const Case cases[] = {
      {"", ""}, {"   ", ""}, {"abcdef", "***"}, {" abcdefg ", "***defg"},
      {"sk-ant-0123456789", "***6789"}, {"ключ-секрет", "***крет"}, {"éééééé", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
}

TEST(PhoneRequests, RoutesAreChosenByPathAndMethod) {
  struct Case {
    const char* method;
    const char* rest;
    std::optional<RouteId> route;
    const char* id;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/sessions/search", RouteId::SessionSearch, "search", "GET,HEAD,DELETE"},  // the literal path wins
      {"GET", "/sessions/abc", RouteId::SessionGet, "abc", "GET,HEAD,DELETE"},
      {"PUT", "/pty", std::nullopt, "", "GET,HEAD"},
      {"POST", "/pty/7/key", RouteId::PtyKey, "7", "POST"},
      {"GET", "/pty//stream", std::nullopt, "", ""},  // an empty id names no route
      {"GET", "/nothing", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.rest);
    auto found = find_routes(c.rest);
    std::string allow;
    const Route* route = choose_route(found, c.method, allow);
    EXPECT_EQ(route ? std::optional(route->id) : std::nullopt, c.route);
    if (route) {
      EXPECT_EQ(found.id, c.id);
    }
    EXPECT_EQ(allow, c.allow);
  }
  EXPECT_EQ(parse_pty_id("0042"), 42u);
  EXPECT_EQ(parse_pty_id("4294967295"), 4294967295u);
  for (const char* bad : {"", "4294967296", "12345678901", "-1", "1a", " 1"}) EXPECT_EQ(parse_pty_id(bad), std::nullopt) << bad;
}

TEST(PhoneRequests, QueryMembersAndTokensAreReadAsTheServerReadsThem) {
  EXPECT_EQ(query_member("/s?q=fix+the%20bug&q=second", "q"), "fix the bug");
  EXPECT_EQ(query_member("/s?%71=x", "q"), "x");  // the name is decoded too
  EXPECT_EQ(query_member("/s?flag", "flag"), "");
  EXPECT_EQ(query_member("/s", "q"), std::nullopt);
  // A NUL in any member's name or value refuses the request, naming it.
  EXPECT_EQ(nul_in_query("/fs/list?path=%2Ftmp&workspace=local"), std::nullopt);
  for (const auto& [target, member] : {std::pair{"/fs/list?path=%2Ftmp%00tail", "query string: path: "},
                                       std::pair{"/fs/list?wo%00rk=x", "query string: wo"}}) {
    const auto refusal = nul_in_query(target);
    ASSERT_TRUE(refusal.has_value()) << target;
    EXPECT_NE(refusal->find(member), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("NUL"), std::string::npos) << *refusal;
  }
  http_server::Request r;
  r.target = "/api/v1/pty/1/stream?a=b&token=from-query";
  EXPECT_EQ(presented_token(r, true), "from-query");
  EXPECT_EQ(presented_token(r, false), std::nullopt);
  r.headers = {{"Authorization", "Bearer  from-header "}};
  EXPECT_EQ(presented_token(r, true), "from-header");
  r.headers = {{"Authorization", "Bearer t\xc3\xa9"}};  // not printable ASCII: no token at all
  EXPECT_EQ(bearer_of(r), std::nullopt);
  r.headers = {{"Content-Length", "2097153"}};
  EXPECT_TRUE(over_usual_limit(r));
  r.headers = {{"Content-Length", " 2097152 "}};
  EXPECT_FALSE(over_usual_limit(r));
  for (const char* bad : {"1e3", "", " ", "-1", "99999999999999999999"}) {
    r.headers = {{"Content-Length", bad}};
    EXPECT_TRUE(over_usual_limit(r)) << "'" << bad << "'";  // refused, never a thrown conversion
  }
}

// The terminal stream opens only on a WebSocket handshake a conforming client
// sends; anything else is refused before a terminal is subscribed to.
TEST(PhoneRequests, OnlyAWholeWebSocketHandshakeOpensTheStream) {
  const http_server::Headers good = {{"Connection", "Upgrade"},
                                     {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Version", "13"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  // The handshake with one header replaced (an empty value: left out).
  auto with = [&](const std::string& name, const std::string& value) {
    http_server::Headers out;
    for (const auto& [k, v] : good)
      if (k != name) out.emplace_back(k, v);
    if (!value.empty()) out.emplace_back(name, value);
    return out;
  };
  struct Case {
    const char* what;
    http_server::Headers headers;
    int status;         // 0: taken
    const char* says;   // in the refusal
  };
  const Case cases[] = {
      {"the handshake", good, 0, ""},
      {"tokens of lists, in any case", with("Connection", "keep-alive, UPGRADE"), 0, ""},
      {"the upgrade among others", with("Upgrade", "h2c , WebSocket"), 0, ""},
      {"the connection's list in two fields", [&] {
         auto h = with("Connection", "keep-alive");
         h.emplace_back("connection", "upgrade");
         return h;
       }(), 0, ""},
      {"no connection", with("Connection", ""), 400, "Connection header did not include 'upgrade'"},
      {"upgrade only inside a word", with("Connection", "keep-alive, noupgrade"), 400, "'upgrade'"},
      {"no upgrade", with("Upgrade", ""), 400, "`Upgrade` header did not include 'websocket'"},
      {"another protocol", with("Upgrade", "websocketx"), 400, "'websocket'"},
      {"no version", with("Sec-WebSocket-Version", ""), 400, "did not include '13'"},
      {"another version", with("Sec-WebSocket-Version", "8"), 400, "did not include '13'"},
      {"no key", with("Sec-WebSocket-Key", ""), 400, "`Sec-WebSocket-Key` header missing"},
      {"a key that is no base64", with("Sec-WebSocket-Key", "not base64 at all!!!!!!!"), 400, "base64 of 16 bytes"},
      {"a key of 15 bytes", with("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"), 400, "base64 of 16 bytes"},
      {"a key of 17 bytes", with("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="), 400, "base64 of 16 bytes"},
      {"a key without its padding", with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"), 400, "base64 of 16 bytes"},
      // One of each: a second could be the one another reader takes.
      {"the key in two fields", [&] {
         auto h = good;
         h.emplace_back("sec-websocket-key", "AAAAAAAAAAAAAAAAAAAAAA==");
         return h;
       }(), 400, "`Sec-WebSocket-Key` header given more than once"},
      {"the key twice, the same", [&] {
         auto h = good;
         for (const auto& [k, v] : good)
           if (k == "Sec-WebSocket-Key") h.emplace_back(k, v);
         return h;
       }(), 400, "given more than once"},
      {"the version in two fields", [&] {
         auto h = good;
         h.emplace_back("SEC-WEBSOCKET-VERSION", "13");
         return h;
       }(), 400, "`Sec-WebSocket-Version` header given more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http_server::Request r;
    r.method = "GET";
    r.headers = c.headers;
    auto refused = refuse_websocket_upgrade(r);
    if (c.status == 0) {
      EXPECT_FALSE(refused.has_value()) << refused->answer.text;
      continue;
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->answer.status, c.status);
    const std::string& says = refused->answer.text.shown(words_for_test());
    EXPECT_NE(says.find(c.says), std::string::npos) << says;
    // A client of another version is told the one spoken here.
    const bool versioned = std::string(c.what).find("version") != std::string::npos;
    EXPECT_EQ(refused->headers == http_server::Headers({{"sec-websocket-version", "13"}}), versioned);
  }
  http_server::Request head;
  head.method = "HEAD";
  head.headers = good;
  ASSERT_TRUE(refuse_websocket_upgrade(head).has_value());
  EXPECT_EQ(refuse_websocket_upgrade(head)->answer.status, 405);
}

TEST(PhoneRequests, BodiesGiveEachRouteItsMembersOrSayWhyNot) {
  struct Case {
    RouteId route;
    const char* content_type;
    const char* body;
    int status;  // 0: read
    const char* says;  // in the refusal, or the first text read
  };
  const Case cases[] = {
      {RouteId::PtyKey, "text/plain", R"({"key":"Enter"})", 415, "Content-Type: application/json"},
      {RouteId::PtyKey, "application/json", R"({"key":)", 400, "Failed to parse the request body as JSON"},
      {RouteId::PtyKey, "Application/Problem+JSON; charset=utf-8", R"({"key":"Enter"})", 0, "Enter"},
      {RouteId::PairConfirm, "application/json", R"({"pin":"123456"})", 422, "missing field `device_name`"},
      {RouteId::PairQrConfirm, "application/json", R"(["ticket","Phone"])", 0, "ticket"},
      {RouteId::Upload, "application/json", R"({"filename":"a","mime":5,"content_base64":""})", 422,
       "mime: invalid type: integer `5`, expected a string"},
      {RouteId::PtyPrompt, "application/json", R"(["ls", "yes"])", 422, "append_newline: invalid type"},
      {RouteId::SessionPrompt, "application/json", R"({"text":"go","append_newline":1})", 422, "append_newline:"},
      {RouteId::FsMkdir, "application/json", R"({"parent":"/p","name":"n","workspace":7})", 422, "workspace:"},
      {RouteId::Transcribe, "application/json", R"("audio")", 422, "expected a struct"},
      // A folder is absolute on the workspace's machine, and no text holds a NUL
      // but a terminal's or a session's input.
      {RouteId::FsMkdir, "application/json", R"({"parent":"../..","name":"x"})", 422,
       "parent: 路径必须是绝对路径（或以 ~/ 开头），相对路径不会被解析: 「../..」"},
      {RouteId::FsMkdir, "application/json", R"({"parent":"/tmp\u0000x","name":"x"})", 422, "parent: 路径中含有 NUL"},
      {RouteId::FsMkdir, "application/json", R"({"parent":"~/p","name":"x"})", 0, "~/p"},
      {RouteId::PtyKey, "application/json", R"({"key":"Enter\u0000x"})", 422, "key: 文本中含有 NUL"},
      {RouteId::Upload, "application/json", R"({"filename":"","mime":"m","content_base64":"eA=="})", 422,
       "filename: 文件名不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http_server::Request r;
    r.headers = {{"Content-Type", c.content_type}};
    r.body = c.body;
    auto body = json_body(r);
    if (!body.ok()) {
      EXPECT_EQ(body.error().status, c.status);
      const std::string& says = body.error().text.shown(words_for_test());
      EXPECT_NE(says.find(c.says), std::string::npos) << says;
      continue;
    }
    auto in = phone_members(c.route, body.value());
    if (c.status == 0) {
      ASSERT_TRUE(in.ok()) << in.error().text;
      EXPECT_EQ(in.value().texts.at(0), c.says);
    } else {
      ASSERT_FALSE(in.ok());
      EXPECT_EQ(in.error().status, c.status);
      const std::string& says = in.error().text.shown(words_for_test());
      EXPECT_NE(says.find(c.says), std::string::npos) << says;
    }
  }
  auto prompt = phone_members(RouteId::PtyPrompt, Json::parse(R"(["ls", false])"));
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(prompt.value().append_newline, false);
  auto mkdir = phone_members(RouteId::FsMkdir, Json::parse(R"({"parent":"/p","name":"n","workspace":"host:a"})"));
  ASSERT_TRUE(mkdir.ok());
  EXPECT_EQ(mkdir.value().texts, (std::vector<std::string>{"/p", "n"}));
  EXPECT_EQ(mkdir.value().option, "host:a");
  // A terminal's input is content: any character reaches the terminal.
  auto nul = phone_members(RouteId::PtyPrompt, Json::parse(R"({"text":"a\u0000b"})"));
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(nul.value().texts.at(0), std::string("a\0b", 3));
}

// A query's members are read as the route declares them: a folder absolute
// (or blank: the home), never cut at a NUL; a required one missing is named.
TEST(PhoneRequests, QueriesGiveEachRouteItsDeclaredMembersOrSayWhyNot) {
  struct Case {
    RouteId route;
    const char* target;
    const char* says;  // in the refusal; empty: read
  };
  const Case cases[] = {
      {RouteId::FsList, "/fs/list?path=..%2F..", "path: 路径必须是绝对路径"},
      {RouteId::FsList, "/fs/list?path=%2Ftmp%00tail", "path: 路径中含有 NUL"},
      {RouteId::FsList, "/fs/list?path=&workspace=local", ""},
      {RouteId::FsList, "/fs/list?path=%2Ftmp", ""},
      {RouteId::FsRecent, "/fs/recent?workspace=a%00b", "workspace: 文本中含有 NUL"},
      {RouteId::ApiProfiles, "/api-profiles", "missing field `tool`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto in = query_members(c.route, c.target);
    if (!*c.says) {
      EXPECT_TRUE(in.ok()) << in.error().text;
      continue;
    }
    ASSERT_FALSE(in.ok());
    EXPECT_EQ(in.error().status, 400);
    const std::string& says = in.error().text.shown(words_for_test());
    EXPECT_NE(says.find(c.says), std::string::npos) << says;
  }
  auto listed = query_members(RouteId::FsList, "/fs/list?path=%2Ftmp&workspace=host%3Aa");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), (QueryMembers{{"path", "/tmp"}, {"workspace", "host:a"}}));
}

// The route list publishes every member a route reads with its declared
// type, so that a check of the names can read what each is declared as.
TEST(PhoneRequests, TheRouteListPublishesEachMembersDeclaredType) {
  const Json routes = route_fields();
  auto field = [&](const std::string& path, const std::string& name) {
    for (const auto& r : routes)
      if (r["path"] == path)
        for (const auto& f : r["fields"])
          if (f["name"] == name) return f;
    return Json();
  };
  EXPECT_EQ(field("/fs/mkdir", "parent").dump(),
            R"({"name":"parent","in":"body","type":{"kind":"path","of":"folder","home":true,"machine":"workspace"},"required":true})");
  EXPECT_EQ(field("/fs/list", "path")["type"]["blank"], true);
  EXPECT_EQ(field("/fs/list", "path")["in"], "query");
  EXPECT_EQ(field("/pty/:id/prompt", "text")["type"]["kind"], "content");
  EXPECT_EQ(field("/upload", "filename")["type"]["kind"], "file_name");
  // A body read as a record lists the record's fields.
  EXPECT_EQ(field("/sessions", "project_path")["in"], "body");
}
