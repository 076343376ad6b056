// The pty-host codec: golden bytes for every request and reply, the lenient
// reading rules, the diagnostic form and the 16 MiB frame bound.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pty_backend/protocol.h"

namespace brinvel::pty_backend::proto {
namespace {

// "81 a6 6d" -> bytes
std::string hex(std::string_view h) {
  // Spaces only separate, so a byte's two digits must stand together. Elsewhere the step is one
  // pair at a time: "cd 01 2c" gives the three bytes 0xcd, 0x01 and 0x2c.
  std::string out;
  for (size_t k = 0; k < h.size();) {
    if (h[k] == ' ') {
      ++k;
      continue;
    }
    // std::stoi throws on a pair that does not start with a hex digit, so most typing mistakes in
    // a golden string end the test rather than compare wrongly.
    out += static_cast<char>(std::stoi(std::string(h.substr(k, 2)), nullptr, 16));
    k += 2;
  }
  return out;
}
// A fixstr: 0xa0 | length, then the text (all texts here are under 32 bytes).
std::string fs(std::string_view s) { return std::string(1, static_cast<char>(0xa0 | s.size())) + std::string(s); }

// One request with the exact payload it must encode to. The payload has no length prefix; frame()
// adds that. The name only labels failures.
struct RequestCase {
  const char* name;
  PtyRequest req;
  std::string bytes;
};

// Pins the wire form in both directions: the request must encode to the literal bytes, and those
// same bytes, not the encoder's output, are then decoded. A change made alike to encoder and
// decoder still fails here.
TEST(Codec, RequestsEncodeToGoldenBytes) {
  // The first byte is a map header, 0x80 plus the number of entries, so a new field changes it
  // too. Integers take their shortest form: 80 is 50, 200 is cc c8, 300 is cd 01 2c, and 2^32
  // needs cf with eight bytes. An unset cwd or from_offset keeps its key and carries nil (c0),
  // which is why spawn has eight entries in all three cases.
  const std::vector<RequestCase> cases = {
      {"hello", Hello{}, hex("83") + fs("method") + fs("hello") + fs("version") + hex("01") + fs("client_name") + fs("brinvel-main")},
      {"spawn", Spawn{"s1", "sh", {"-c", "x"}, 200, 300, std::nullopt, {{"A", "b"}}},
       hex("88") + fs("method") + fs("spawn") + fs("session_id") + fs("s1") + fs("file") + fs("sh") + fs("args") +
           hex("92") + fs("-c") + fs("x") + fs("cols") + hex("cc c8") + fs("rows") + hex("cd 01 2c") + fs("cwd") +
           hex("c0") + fs("env") + hex("81") + fs("A") + fs("b")},
      {"spawn, nothing optional", Spawn{"s", "sh", {}, 80, 24, std::nullopt, {}},
       hex("88") + fs("method") + fs("spawn") + fs("session_id") + fs("s") + fs("file") + fs("sh") + fs("args") +
           hex("90") + fs("cols") + hex("50") + fs("rows") + hex("18") + fs("cwd") + hex("c0") + fs("env") + hex("80")},
      {"spawn with cwd", Spawn{"s", "sh", {}, 80, 24, "/tmp", {}},
       hex("88") + fs("method") + fs("spawn") + fs("session_id") + fs("s") + fs("file") + fs("sh") + fs("args") +
           hex("90") + fs("cols") + hex("50") + fs("rows") + hex("18") + fs("cwd") + fs("/tmp") + fs("env") + hex("80")},
      {"write", Write{"s1", std::string("\0\1", 2)},
       hex("83") + fs("method") + fs("write") + fs("session_id") + fs("s1") + fs("data") + hex("c4 02 00 01")},
      {"resize", Resize{"s1", 80, 24},
       hex("84") + fs("method") + fs("resize") + fs("session_id") + fs("s1") + fs("cols") + hex("50") + fs("rows") + hex("18")},
      {"kill", Kill{"s1"}, hex("82") + fs("method") + fs("kill") + fs("session_id") + fs("s1")},
      {"subscribe from nowhere", Subscribe{"s1", std::nullopt},
       hex("83") + fs("method") + fs("subscribe") + fs("session_id") + fs("s1") + fs("from_offset") + hex("c0")},
      {"subscribe from 1024", Subscribe{"s1", 1024},
       hex("83") + fs("method") + fs("subscribe") + fs("session_id") + fs("s1") + fs("from_offset") + hex("cd 04 00")},
      {"subscribe from 2^32", Subscribe{"s1", 1ull << 32},
       hex("83") + fs("method") + fs("subscribe") + fs("session_id") + fs("s1") + fs("from_offset") +
           hex("cf 00 00 00 01 00 00 00 00")},
      {"snapshot", Snapshot{"s1", true},
       hex("83") + fs("method") + fs("snapshot") + fs("session_id") + fs("s1") + fs("include_history") + hex("c3")},
      {"reset_screen", ResetScreen{"s1"}, hex("82") + fs("method") + fs("reset_screen") + fs("session_id") + fs("s1")},
      {"list_sessions", ListSessions{}, hex("81") + fs("method") + fs("list_sessions")},
      {"ping", Ping{}, hex("81 a6 6d 65 74 68 6f 64 a4 70 69 6e 67")},
      {"shutdown", Shutdown{}, hex("81") + fs("method") + fs("shutdown")},
  };
  for (const auto& c : cases) {
    auto enc = encode_request(c.req);
    ASSERT_TRUE(enc.ok()) << c.name;
    // Compares whole strings, so the order of the keys is part of what is pinned, not just their
    // presence.
    EXPECT_EQ(enc.value(), c.bytes) << c.name;
    // The host reads them back to the same request.
    auto dec = decode_pty_request(c.bytes);
    ASSERT_TRUE(dec.ok()) << c.name << ": " << dec.error().text().shown(words_for_test());
    // Only the kind of request is compared here, through the variant's index. A field decoded to a
    // wrong value would pass this line.
    EXPECT_EQ(dec.value().index(), c.req.index()) << c.name;
  }
  // 48 is the map header (1), "method" (7), "hello" (6), "version" (8), the number 1 (1),
  // "client_name" (12) and "brinvel-main" (13), each text counted with its one-byte header.
  EXPECT_EQ(encode_request(Hello{}).value().size(), 48u);
  // A frame is a four-byte little-endian length followed by the payload. Ping's payload is 1 + 7 +
  // 5 = 13 bytes, hence 0d 00 00 00, and the length does not count itself.
  EXPECT_EQ(frame(encode_request(Ping{}).value()), hex("0d 00 00 00 81 a6 6d 65 74 68 6f 64 a4 70 69 6e 67"));
}

// Checks the data header on both sides of each size step: c4 carries a one-byte length up to 255,
// c5 two bytes up to 65535, c6 four bytes beyond. Lengths inside the payload are big-endian, so
// 256 is 01 00, unlike the frame's own length.
TEST(Codec, TerminalDataIsOneBinOfTheShortestForm) {
  struct Case {
    size_t size;
    std::string header;
  };
  for (const auto& c : std::vector<Case>{{255, hex("c4 ff")}, {256, hex("c5 01 00")}, {65535, hex("c5 ff ff")},
                                         {65536, hex("c6 00 01 00 00")}}) {
    auto enc = encode_request(Write{"s", std::string(c.size, 'x')}).value();
    std::string prefix = hex("83") + fs("method") + fs("write") + fs("session_id") + fs("s") + fs("data");
    EXPECT_EQ(enc.substr(0, prefix.size() + c.header.size()), prefix + c.header) << c.size;
    // The exact total shows that the data follows the header once, with nothing before, between or
    // after.
    EXPECT_EQ(enc.size(), prefix.size() + c.header.size() + c.size);
  }
}

// One reply with its golden payload and the text render() gives for it.
struct ResponseCase {
  const char* name;
  PtyResponse resp;
  std::string bytes;
  // This text also stands in for a field-by-field comparison, since it shows the values that were
  // decoded.
  std::string rendered;
};

// Like the request test, but stricter on the way back: the decoded reply is rendered and compared
// as text, so a wrong field fails as well as a wrong kind.
TEST(Codec, RepliesHaveGoldenBytesAndADiagnosticForm) {
  // An err without a code leaves the key out (a map of 2), while one with a code has a map of 3.
  // That differs from the optional request fields, which are sent as nil. The exit code -1 is the
  // single byte ff.
  const std::vector<ResponseCase> cases = {
      {"welcome", Welcome{1, "host"}, hex("83") + fs("type") + fs("welcome") + fs("version") + hex("01") + fs("server_name") + fs("host"),
       R"(Welcome { version: 1, server_name: "host" })"},
      {"spawn_ok", SpawnOk{"s1", 4242, false},
       hex("84") + fs("type") + fs("spawn_ok") + fs("session_id") + fs("s1") + fs("pid") + hex("cd 10 92") + fs("job_degraded") + hex("c2"),
       R"(SpawnOk { session_id: "s1", pid: 4242, job_degraded: false })"},
      {"output", Output{"s1", 1000, "hi"},
       hex("84") + fs("type") + fs("output") + fs("session_id") + fs("s1") + fs("offset") + hex("cd 03 e8") + fs("data") + hex("c4 02 68 69"),
       R"(Output { session_id: "s1", offset: 1000, data: [104, 105] })"},
      {"gap_warning", GapWarning{"s1", 5000, 12000},
       hex("84") + fs("type") + fs("gap_warning") + fs("session_id") + fs("s1") + fs("requested_offset") + hex("cd 13 88") +
           fs("actual_offset") + hex("cd 2e e0"),
       R"(GapWarning { session_id: "s1", requested_offset: 5000, actual_offset: 12000 })"},
      {"exited", Exited{"s1", -1}, hex("83") + fs("type") + fs("exited") + fs("session_id") + fs("s1") + fs("code") + hex("ff"),
       R"(Exited { session_id: "s1", code: -1 })"},
      {"sessions", Sessions{{SessionInfo{"s1", 7, 80, 24, 300, 0, true}}},
       hex("82") + fs("type") + fs("sessions") + fs("sessions") + hex("91 87") + fs("session_id") + fs("s1") + fs("pid") + hex("07") +
           fs("cols") + hex("50") + fs("rows") + hex("18") + fs("total_output_bytes") + hex("cd 01 2c") + fs("ring_oldest_offset") +
           hex("00") + fs("alive") + hex("c3"),
       R"(Sessions { sessions: [SessionInfo { session_id: "s1", pid: 7, cols: 80, rows: 24, total_output_bytes: 300, ring_oldest_offset: 0, alive: true }] })"},
      {"snapshot", SnapshotReply{"s1", 80, 24, "x"},
       hex("85") + fs("type") + fs("snapshot") + fs("session_id") + fs("s1") + fs("cols") + hex("50") + fs("rows") + hex("18") + fs("data") +
           hex("c4 01 78"),
       R"(Snapshot { session_id: "s1", cols: 80, rows: 24, data: [120] })"},
      {"pong", Pong{5}, hex("82") + fs("type") + fs("pong") + fs("uptime_secs") + hex("05"), "Pong { uptime_secs: 5 }"},
      {"ok", Ok{}, hex("81") + fs("type") + fs("ok"), "Ok"},
      {"err", Err{"say \"no\"\n"}, hex("82") + fs("type") + fs("err") + fs("message") + fs("say \"no\"\n"),
       R"(Err { message: "say \"no\"\n" })"},
      {"coded err", Err{"taken", "SESSION_EXISTS"},
       hex("83") + fs("type") + fs("err") + fs("message") + fs("taken") + fs("code") + fs("SESSION_EXISTS"),
       R"(Err { message: "taken", code: Some("SESSION_EXISTS") })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_response(c.resp).value(), c.bytes) << c.name;
    auto dec = decode_pty_response(c.bytes);
    ASSERT_TRUE(dec.ok()) << c.name << ": " << dec.error().text().shown(words_for_test());
    EXPECT_EQ(render(dec.value()), c.rendered) << c.name;
  }
  // output_frame returns a complete frame, so its first four bytes, the length, are cut off before
  // decoding. std::get throws if the reply is of another kind.
  auto out = std::get<Output>(decode_pty_response(output_frame("s1", 1000, "hi").substr(4)).value());
  EXPECT_EQ(out.offset, 1000u);
  EXPECT_EQ(out.data, "hi");
  // Log lines show terminal bytes by their count only.
  EXPECT_EQ(render(SnapshotReply{"s", 80, 24, "secret"}, true), R"(Snapshot { session_id: "s", cols: 80, rows: 24, data: [.. 6 bytes] })");
}

// One payload that differs from what the encoder writes, and how the reader must take it.
struct Lenient {
  const char* name;
  std::string bytes;
  std::string want;  // rendered reply, or "error:" followed by a part of the error text
};

// Fixes which departures from the encoder's form are accepted and which are refused, and with what
// error. Accepted are other key orders, wider integers, kinds given by index, text as bin, arrays
// in place of maps and unknown keys; wrong types, missing or repeated fields and out-of-range
// numbers are refused.
TEST(Codec, RepliesAreReadLeniently) {
  // Two map entries without the type, so a case's header must count them: hex("83") is these two
  // plus type, and 85 leaves room for two unknown keys.
  const std::string welcome_fields = fs("version") + hex("01") + fs("server_name") + fs("h");
  // Values sit just past their limits: 65536 for a u16, 256 for a u8, and ce 80 00 00 00, which is
  // 2147483648, one more than an i32 holds. In the sessions case the first entry is a full array
  // of seven values (97) and the second a map of six (86), so the error must come from the second.
  // The bytes dd ff ff ff ff announce 4294967295 elements with none following, and the answer must
  // be the end of input.
  const std::vector<Lenient> cases = {
      {"type after the fields", hex("83") + welcome_fields + fs("type") + fs("welcome"), R"(Welcome { version: 1, server_name: "h" })"},
      {"any version, wide integer form", hex("83") + fs("type") + fs("welcome") + fs("version") + hex("cf 00 00 00 00 00 00 00 09") +
           fs("server_name") + fs("h"), R"(Welcome { version: 9, server_name: "h" })"},
      {"kind by index", hex("83") + fs("type") + hex("00") + welcome_fields, R"(Welcome { version: 1, server_name: "h" })"},
      {"keys and kind as bin", hex("83 c4 04") + "type" + hex("c4 07") + "welcome" + hex("c4 07") + "version" + hex("01") +
           fs("server_name") + hex("c4 01") + "h", R"(Welcome { version: 1, server_name: "h" })"},
      {"array form", hex("93") + fs("welcome") + hex("01") + fs("h"), R"(Welcome { version: 1, server_name: "h" })"},
      {"array form, too many values", hex("94") + fs("welcome") + hex("01") + fs("h") + hex("c0"), "error:invalid length"},
      {"array form, too few", hex("92") + fs("welcome") + hex("01"), "error:missing field `server_name`"},
      {"extra keys are skipped", hex("85") + fs("type") + fs("welcome") + fs("x") + hex("92 01 81 a1 61 c0") + welcome_fields +
           fs("y") + hex("c3"), R"(Welcome { version: 1, server_name: "h" })"},
      {"spawn_ok without job_degraded", hex("83") + fs("type") + fs("spawn_ok") + fs("session_id") + fs("s") + fs("pid") + hex("07"),
       R"(SpawnOk { session_id: "s", pid: 7, job_degraded: false })"},
      {"err with a code of null", hex("83") + fs("type") + fs("err") + fs("message") + fs("taken") + fs("code") + hex("c0"),
       R"(Err { message: "taken" })"},
      {"spawn_ok without pid", hex("82") + fs("type") + fs("spawn_ok") + fs("session_id") + fs("s"), "error:missing field `pid`"},
      {"same key twice", hex("84") + fs("type") + fs("welcome") + welcome_fields + fs("version") + hex("02"),
       "error:duplicate field `version`"},
      {"type twice", hex("84") + fs("type") + fs("welcome") + welcome_fields + fs("type") + fs("ok"), "error:duplicate field `type`"},
      {"no type", hex("82") + welcome_fields, "error:missing field `type`"},
      {"kind in the wrong case", hex("83") + fs("type") + fs("Welcome") + welcome_fields, "error:unknown variant `Welcome`"},
      {"kind index out of range", hex("81") + fs("type") + hex("0a"), "error:unknown variant"},
      {"data as str", hex("84") + fs("type") + fs("output") + fs("session_id") + fs("s") + fs("offset") + hex("00") + fs("data") + fs("hi"),
       R"(Output { session_id: "s", offset: 0, data: [104, 105] })"},
      {"data as numbers", hex("84") + fs("type") + fs("output") + fs("session_id") + fs("s") + fs("offset") + hex("00") + fs("data") +
           hex("92 68 cc 69"), R"(Output { session_id: "s", offset: 0, data: [104, 105] })"},
      {"data number 256", hex("84") + fs("type") + fs("output") + fs("session_id") + fs("s") + fs("offset") + hex("00") + fs("data") +
           hex("92 68 cd 01 00"), "error:integer `256`, expected u8"},
      {"cols 65536", hex("85") + fs("type") + fs("snapshot") + fs("session_id") + fs("s") + fs("cols") + hex("ce 00 01 00 00") +
           fs("rows") + hex("18") + fs("data") + hex("c4 00"), "error:integer `65536`, expected u16"},
      {"exit code -1 as int8", hex("83") + fs("type") + fs("exited") + fs("session_id") + fs("s") + fs("code") + hex("d0 ff"),
       R"(Exited { session_id: "s", code: -1 })"},
      {"exit code beyond i32", hex("83") + fs("type") + fs("exited") + fs("session_id") + fs("s") + fs("code") + hex("ce 80 00 00 00"),
       "error:expected i32"},
      {"negative offset", hex("84") + fs("type") + fs("gap_warning") + fs("session_id") + fs("s") + fs("requested_offset") + hex("ff") +
           fs("actual_offset") + hex("00"), "error:integer `-1`, expected u64"},
      {"float for an integer", hex("82") + fs("type") + fs("pong") + fs("uptime_secs") + hex("cb 00 00 00 00 00 00 00 00"),
       "error:floating point"},
      {"string for a bool", hex("84") + fs("type") + fs("spawn_ok") + fs("session_id") + fs("s") + fs("pid") + hex("07") +
           fs("job_degraded") + fs("true"), "error:expected a boolean"},
      {"session entry without alive", hex("82") + fs("type") + fs("sessions") + fs("sessions") + hex("92 97") + fs("a") +
           hex("01 50 18 00 00 c3 86") + fs("session_id") + fs("b") + fs("pid") + hex("01") + fs("cols") + hex("50") + fs("rows") +
           hex("18") + fs("total_output_bytes") + hex("00") + fs("ring_oldest_offset") + hex("00"), "error:missing field `alive`"},
      {"ok skips everything else", hex("82") + fs("type") + fs("ok") + fs("whatever") + hex("93 01 02 03"), "Ok"},
      {"empty frame", "", "error:empty frame"},
      {"not a map", hex("a2 68 69"), "error:invalid type"},
      {"truncated", hex("83") + fs("type") + fs("welcome") + fs("version"), "error:unexpected end"},
      {"trailing bytes", hex("81") + fs("type") + fs("ok") + hex("c0"), "error:trailing bytes"},
      {"invalid UTF-8 in bin text", hex("82") + fs("type") + fs("err") + fs("message") + hex("c4 01 ff"), "error:UTF-8"},
      {"a count larger than the frame", hex("81") + fs("type") + hex("dd ff ff ff ff"), "error:unexpected end"},
  };
  for (const auto& c : cases) {
    auto dec = decode_pty_response(c.bytes);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // "error:".
    if (c.want.rfind("error:", 0) == 0) {
      // The value is rendered only when the assertion fails, which is just when a decoded value
      // exists.
      ASSERT_FALSE(dec.ok()) << c.name << " decoded to " << render(dec.value());
      // substr(6) drops "error:". The rest need only occur somewhere in the message, so wording
      // around it may change without breaking the case.
      EXPECT_NE(dec.error().text().shown(words_for_test()).find(c.want.substr(6)), std::string::npos) << c.name << ": " << dec.error().text().shown(words_for_test());
    } else {
      ASSERT_TRUE(dec.ok()) << c.name << ": " << dec.error().text().shown(words_for_test());
      EXPECT_EQ(render(dec.value()), c.want) << c.name;
    }
  }
}

TEST(Codec, NestingDeeperThan1024LevelsFails) {
  // Builds an ok reply with an unknown key "x" whose value is that many one-element arrays (0x91)
  // inside each other, with nil in the innermost. The reader has to walk through the value to skip
  // it, so the limit must hold for skipped data as well.
  auto nested = [](int levels) {
    return hex("82") + fs("type") + fs("ok") + fs("x") + std::string(static_cast<size_t>(levels), '\x91') + hex("c0");
  };
  EXPECT_TRUE(decode_pty_response(nested(1000)).ok());
  auto deep = decode_pty_response(nested(1100));
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().text().shown(words_for_test()).find("recursion limit"), std::string::npos);
  // A depth far past the limit must come back as an error too, rather than use up the stack.
  EXPECT_FALSE(decode_pty_response(nested(100000)).ok());
}

// Gives each test a connected pair of stream sockets: tests write frames into fds_[0] and read
// them from fds_[1]. A stream keeps no message boundaries, so read_frame has to find them by the
// length alone.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Takes what is waiting at the reading end without blocking and tells how much it was. The bytes
  // are consumed and the count stops at 64, so it suits only small remainders. An empty socket, an
  // error and a closed peer all give 0.
  size_t pending_bytes() {
    char buf[64];
    ssize_t n = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  int fds_[2];
};

// Tests both sides of the bound exactly: one byte over is refused with nothing sent, and the bound
// itself passes.
TEST_F(Frames, RequestsUpTo16MiBAreSentAndLargerOnesRefusedWhole) {
  // "write" with session "s": the payload is the bin32 header plus the data.
  const size_t overhead = encode_request(Write{"s", std::string(70000, 'x')}).value().size() - 70000;
  // The 70000 bytes used for measuring are above 65535, so the overhead includes the five-byte
  // bin32 header that the large request will have too. It comes to 37 bytes, so the data here is
  // 16777180 bytes and the payload 16777217. Measuring with short data would give a smaller header
  // and miss the bound.
  auto big = Write{"s", std::string(kMaxFrame + 1 - overhead, 'x')};
  auto refused = write_request_frame(fds_[0], big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text().shown(words_for_test()), "request too large: 16777217 bytes");
  // Not even the length went out; otherwise the peer would wait for a payload that never comes.
  EXPECT_EQ(pending_bytes(), 0u);

  // One byte less brings the payload to exactly kMaxFrame, with the header size unchanged.
  big.data.pop_back();
  // The reader needs its own thread because a socket buffer does not hold 16 MiB: the write would
  // wait for room that nobody makes.
  std::thread reader([&] {
    auto got = read_frame(fds_[1]);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().size(), kMaxFrame);
  });
  // EXPECT rather than ASSERT, so that a failure still reaches the join; destroying a joinable
  // std::thread ends the whole process.
  EXPECT_TRUE(write_request_frame(fds_[0], big).ok());
  reader.join();
}

TEST_F(Frames, ALengthAboveTheBoundIsRefusedBeforeThePayload) {
  // Little-endian: 1 + 1 * 2^24, one more than the bound.
  std::string len = hex("01 00 00 01");  // 16,777,217
  ASSERT_EQ(::write(fds_[0], len.data(), 4), 4);
  ASSERT_EQ(::write(fds_[0], "abc", 3), 3);
  auto r = read_frame(fds_[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ReadFailure::TooLarge);
  // The error carries the announced length, so a caller can report it.
  EXPECT_EQ(r.error().length, 16777217u);
  EXPECT_EQ(pending_bytes(), 3u);  // the payload was not touched
}

TEST_F(Frames, AStreamEndingInsideAFrameFails) {
  // The literal is split because a hex escape takes as many digits as follow: "\x00ab" would be
  // read as one escape. The frame announces 5 bytes and brings 2.
  ASSERT_EQ(::write(fds_[0], "\x05\x00\x00\x00" "ab", 6), 6);
  ::shutdown(fds_[0], SHUT_WR);
  auto r = read_frame(fds_[1]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ReadFailure::PayloadShort);
  // The first read used up the two bytes, so this one meets the end of the stream where a length
  // should start. The two kinds of failure tell a stream cut inside a payload from one without a
  // further length.
  auto again = read_frame(fds_[1]);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ReadFailure::LengthUnreadable);
}

TEST_F(Frames, AFrameArrivingInUnevenPiecesIsReadWhole) {
  // Longer than the first read, so the buffer grows while the bytes come.
  std::string payload(300001, '\0');
  // The value depends on the position, so lost, repeated or swapped pieces show up. The i / 7 term
  // is there because i * 131 alone repeats after 256 bytes and would hide a shift by a multiple of
  // that.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  auto n = static_cast<std::uint32_t>(payload.size());
  // The length by hand, low byte first: 300001 is 0x493e1, which gives e1 93 04 00. Building it
  // without frame() keeps this test independent of the encoder.
  std::string whole = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                       static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  whole += payload;
  whole += std::string("\x02\x00\x00\x00" "ok", 6);  // the next frame stays for the next read
  std::thread writer([&] {
    size_t at = 0;
    // The first piece ends inside the four-byte length, and the second brings its last byte
    // together with 69999 bytes of payload. These five make 225540 bytes.
    for (size_t piece : {3u, 70000u, 1u, 65536u, 90000u}) {
      ASSERT_EQ(::write(fds_[0], whole.data() + at, piece), static_cast<ssize_t>(piece));
      at += piece;
      // The pause makes it likely that the reader sees the pieces separately instead of finding
      // them already joined in the socket buffer.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The remaining 74471 bytes hold the end of the payload and the whole second frame, so a
    // reader that takes all it can get would swallow the 6 bytes that follow.
    ASSERT_EQ(::write(fds_[0], whole.data() + at, whole.size() - at), static_cast<ssize_t>(whole.size() - at));
  });
  auto got = read_frame(fds_[1]);
  // Joined before the first ASSERT, which returns from the test on failure and would otherwise
  // destroy a running thread.
  writer.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), payload);
  auto next = read_frame(fds_[1]);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), "ok");
}

// The announced size is allowed, so the failure must come from the missing bytes and not from the
// bound. The amounts sent include none at all and both sides of 64 KiB.
TEST_F(Frames, APeerAnnouncingTheBoundAndSendingLittleGetsAShortPayload) {
  for (size_t sent : {0u, 3u, 65536u, 65537u, 200000u}) {
    std::string head = hex("00 00 00 01");  // exactly 16 MiB, allowed
    std::string bytes(sent, 'z');
    std::thread writer([&] {
      ASSERT_EQ(::write(fds_[0], head.data(), 4), 4);
      size_t at = 0;
      // A write may take only a part, so this goes on from where the last one stopped.
      while (at < bytes.size()) {
        ssize_t w = ::write(fds_[0], bytes.data() + at, bytes.size() - at);
        ASSERT_GT(w, 0);
        at += static_cast<size_t>(w);
      }
      ::shutdown(fds_[0], SHUT_WR);
    });
    auto r = read_frame(fds_[1]);
    writer.join();
    ASSERT_FALSE(r.ok()) << sent;
    // With 0 bytes sent this is still PayloadShort, since the length itself arrived whole.
    EXPECT_EQ(r.error().kind, ReadFailure::PayloadShort) << sent;
    EXPECT_EQ(r.error().detail.shown(words_for_test()), "failed to fill whole buffer") << sent;
    // Shutting down the sending side cannot be undone, so each round needs a new pair. The writer
    // is joined by then, so no thread still uses the old descriptors, and the fixture closes the
    // last pair itself.
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace brinvel::pty_backend::proto
