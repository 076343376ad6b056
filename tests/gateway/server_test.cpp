// The gateway served for real: HTTP and WebSocket clients on loopback against
// terminals of the in-process backend (real pseudo-terminals).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <atomic>
#include <future>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

#include "base/testing.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time_text.h"
#include "database/settings.h"
#include "database/api_profiles.h"
#include "gateway/server.h"
#include "gateway/store.h"
#include "platform/app_state.h"
#include "providers/registry.h"
#include "providers/tool_store.h"
#include "proxies/standin_upstream.h"
#include "pty_backend/in_process.h"
#include "remote/local_shell.h"
#include "ssh/hosts.h"
#include "providers/claude_code/transcript_store.h"
#include "sessions/records.h"
#include "sessions/remote.h"
#include "sessions/remote_library.h"
#include "database/setting_rows.h"

using namespace brinvel;
using namespace brinvel::gateway;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Reply {
  // Status stays 0 until http() fills in a real reply, so a default Reply cannot pass for an HTTP
  // answer.
  int status = 0;
  std::string body;
  bhttp::fields headers;
  // Bare refusals such as the 401 have no body, so an empty one gives a default Json instead of
  // being parsed. Some refusals are plain text; tests compare those through body and leave json()
  // alone.
  Json json() const { return body.empty() ? Json() : Json::parse(body); }
};

// Splits the duration into the two fields of a timeval: 1500 ms becomes 1 second and 500000
// microseconds. The remainder has to be taken before the scaling, because tv_usec must stay below
// one million.
void set_timeout(tcp::socket& s, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Gives each test its own database, in-process terminals, pairing coordinator and gateway, wired
// together through GatewayDeps. Tests reach the gateway from two sides: over loopback with http()
// or Stream, and from inside through the same shared objects (storage, backend, bridge, shells).
// The callbacks capture the fixture by pointer, so the gateway has to be stopped while the
// fixture's members are still alive.
class GatewayServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = platform::open_app_database(dir.path() / "data");
    ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
    storage = *s;
    backend = std::make_shared<pty_backend::InProcessBackend>();
    // The coordinator counts failures by the fixture's clock, the same one the gateway gets below.
    // Setting skew therefore moves lockouts forward on both sides at once.
    coord = std::make_shared<PairCoordinator>(FailureTracker::Clock([this] { return now(); }));
    GatewayDeps deps;
    deps.storage = storage;
    // The gateway's events arrive here, possibly on its own threads, while the test thread reads
    // the list. The event is stored before the hook runs, so a hook that looks at the recorded
    // events finds its own among them.
    deps.emit = [this](const shell::SentEvent& sent) {
      const std::string event(sent.name());
      const Json& payload = sent.payload();
      std::function<void(const std::string&, const Json&)> hook;
      {
        // The lock covers the append and the copy of the hook, and is released before the hook is
        // called. A hook that used count_events() or payloads() under this lock would block on
        // itself, as std::mutex is not recursive.
        std::lock_guard lock(mu);
        events.emplace_back(event, payload);
        hook = on_emit;
      }
      if (hook) hook(event, payload);
    };
    deps.bridge = bridge;
    // The gateway gets a function, not the object, and the function reads the fixture's member
    // when called. A test can thus connect a host after start() and have later requests see it.
    deps.shells = [this] { return shells; };
    deps.registry = [] { return providers::build_provider_registry(); };
    deps.tools = [this] { return providers::make_tool_store(storage->db); };
    // Kept short so that the cases where no window answers end quickly. It must still be well
    // above the 20 ms that the prompt test's hook waits before answering, or delivered prompts
    // would time out too.
    deps.prompt_ack_timeout = 400ms;
    deps.interrupt_ack_timeout = 250ms;
    // The call is recorded before the failure is considered, so switched shows that the gateway
    // got as far as applying a profile even when switch_failure makes the attempt fail.
    deps.switch_profile = [this](const std::string& tool, const std::optional<std::string>& id) -> Status<> {
      switched.emplace_back(tool, id);
      if (switch_failure) return err(*switch_failure);
      return ok_unit();
    };
    deps.backend = [this] { return std::static_pointer_cast<pty_backend::PtyBackend>(backend); };
    deps.pairing = coord;
    deps.clock = [this] { return now(); };
    // Passed in the order of PromptTiming's fields; the values belong to this fixture, and a field
    // added in the middle of that struct would shift them silently.
    deps.timing = PromptTiming{0, 400, 100, 20, 10};
    gateway = std::make_shared<Gateway>(std::move(deps));
  }
  // GoogleTest runs TearDown even when an ASSERT in SetUp ended it early, so gateway may still be
  // null here. Stopping now matters because members declared after gateway, such as mu and events,
  // are destroyed before it and its callbacks use them.
  void TearDown() override {
    if (gateway) gateway->stop();
  }

  // Real steady time plus the test's offset. With skew at 301 seconds a five-minute lockout is
  // over at once, and real time keeps running underneath, so waits that depend on progress still
  // progress.
  std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now() + skew.load(); }

  // Port 0 lets the system pick a free port, which is read back from the returned status; tests
  // can run side by side and a restart gets a new port. An ASSERT in here leaves only this helper,
  // so the calling test goes on after a failed start.
  void start(std::optional<std::string> token = std::nullopt, std::optional<std::string> base = std::nullopt) {
    auto st = gateway->start(StartArgs{0, base, token, std::nullopt});
    ASSERT_TRUE(st.ok()) << st.error().text().shown(words_for_test());
    port = *st.value().port;
  }

  // Sends one request on a fresh blocking connection and returns the whole reply. Nothing is
  // reused between calls, so a gateway restart or a change of source takes effect with the next
  // call. Connection and read failures are thrown, which GoogleTest reports as a failed test.
  Reply http(const std::string& method, const std::string& target, const std::string& bearer = "",
             const std::string& body = "", const std::string& content_type = "application/json") {
    net::io_context ioc;
    tcp::socket sock(ioc);
    // The socket must be open before it can be bound, and bound before connect picks a local
    // address for it. Port 0 leaves the local port to the system. An empty source skips this, and
    // the kernel then uses 127.0.0.1.
    if (!source.empty()) {
      sock.open(tcp::v4());
      sock.bind({net::ip::make_address(source), 0});
    }
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    set_timeout(sock, 10s);
    bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
    req.set(bhttp::field::host, "phone.example");
    if (!bearer.empty()) req.set(bhttp::field::authorization, "Bearer " + bearer);
    // Without a body no content type is sent either, so a bodiless POST such as an interrupt
    // reaches the route with neither.
    if (!body.empty()) {
      req.set(bhttp::field::content_type, content_type);
      req.body() = body;
    }
    // Sets Content-Length from the body. It has to come after the body is assigned, or the length
    // sent would not match the bytes that follow.
    req.prepare_payload();
    bhttp::write(sock, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    // A reply to HEAD may announce a length and yet carry no body. Without skip the parser would
    // go on waiting for bytes that are not coming.
    parser.skip(method == "HEAD");
    // A child of the routes (a host's stand-in shell) ending may interrupt the wait.
    beast::error_code ec;
    // The retry keeps the same buffer and parser, so whatever part of the reply was read before
    // the interruption is kept and reading continues from there.
    do bhttp::read(sock, buf, parser, ec);
    while (ec == net::error::interrupted);
    if (ec) throw beast::system_error(ec);
    auto res = parser.release();
    return Reply{static_cast<int>(res.result_int()), res.body(), res.base()};
  }

  // Pairs by PIN through the route; gives {device_id, token}.
  std::pair<std::string, std::string> pair_by_pin(const std::string& name = "Pixel") {
    // The pairing is opened directly on the database and coordinator, as the desktop side would,
    // and only the confirmation goes over HTTP. The coordinator is the one the gateway was built
    // with, which is how the route knows this PIN.
    auto info = start_pair_session(storage->db, *coord, std::nullopt);
    Json body = {{"pin", info.pin}, {"device_name", name}};
    auto r = http("POST", "/api/v1/pair/confirm", "", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    return {j.value("device_id", ""), j.value("token", "")};
  }

  // A plain shell; tests write commands to it and look for their output in the stream.
  pty_backend::SpawnParams sh() {
    pty_backend::SpawnParams p;
    p.file = "sh";
    return p;
  }

  // Adds up comparisons, each worth 0 or 1. The lock is needed because the gateway may be emitting
  // while the test counts.
  size_t count_events(const std::string& name) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& [e, p] : events) n += e == name;
    return n;
  }

  // Reads the newest state of the audit table, up to 1000 rows, well above what a test here
  // writes. A failed read marks the test as failed and gives an empty list, so loops over the
  // result need no check of their own.
  std::vector<RemoteAuditLog> audit() {
    auto rows = db_list_remote_audit_log(storage->db, 1000);
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows.value() : std::vector<RemoteAuditLog>{};
  }

  // Declared first and so destroyed last: the folder outlives the database and the uploads kept
  // below it.
  brinvel::testing::TempDir dir;
  std::shared_ptr<platform::AppState> storage;
  std::shared_ptr<pty_backend::InProcessBackend> backend;
  std::shared_ptr<PairCoordinator> coord;
  std::shared_ptr<Gateway> gateway;
  // Atomic because the test thread changes it while gateway threads read the time through now().
  std::atomic<std::chrono::steady_clock::duration> skew{std::chrono::steady_clock::duration::zero()};
  std::uint16_t port = 0;
  // The loopback address requests come from (127.0.0.1 when empty): other
  // addresses of 127.0.0.0/8 stand for other machines.
  std::string source;
  // Guards events between the emit callback and the readers below. Hooks are run outside it.
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  // Called after an event is recorded (the main window's side of the bridge).
  std::function<void(const std::string&, const Json&)> on_emit;
  // Made together with the fixture, before SetUp copies the pointer into the dependencies, so a
  // test answers on the same bridge the routes wait on.
  std::shared_ptr<ChatBridge> bridge = std::make_shared<ChatBridge>();
  std::shared_ptr<remote::RemoteShells> shells = std::make_shared<remote::RemoteShells>();
  // Arguments of the switch_profile calls in order; a missing id stands for the return to the
  // tool's default.
  std::vector<std::pair<std::string, std::optional<std::string>>> switched;
  std::optional<std::string> switch_failure;

  // Returns copies, so a caller can inspect the payloads at leisure after the lock is released,
  // even while further events are appended.
  std::vector<Json> payloads(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (const auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
  // Inserts a session straight into the database, without the creation route, so it leaves no
  // create_session audit row and no remote:session-created event that a test would have to
  // subtract.
  std::string session(const std::string& title = "chat") {
    sessions::CreateSessionInput in;
    in.title = title;
    in.provider_id = "claude-code";
    in.project_path = "/tmp";
    auto s = sessions::create_session(storage->db, in);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value().id : std::string();
  }
};

// A phone's terminal stream.
struct Stream {
  // Must be declared before ws, which is constructed from it and must be destroyed first.
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  // A refused upgrade comes back as an error code, so tests can expect one; a failure to connect
  // at all is thrown instead. The token goes either into the header through bearer or into target
  // as a query, which lets tests try both ways.
  beast::error_code open(std::uint16_t port, const std::string& target, const std::string& bearer) {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    set_timeout(ws.next_layer(), 5s);
    // The decorator edits the upgrade request before it is sent, the only point where a header can
    // be added. It holds its own copy of bearer, since it runs later, inside handshake().
    ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& r) {
      if (!bearer.empty()) r.set(bhttp::field::authorization, "Bearer " + bearer);
    }));
    beast::error_code ec;
    ws.handshake("127.0.0.1", target, ec);
    return ec;
  }
  // The next frame's text; nullopt when the connection ended.
  std::optional<std::string> next() {
    // read() collects one whole message, however many fragments it came in. A close from the other
    // side and a broken connection are both errors here, so the two look alike to the caller.
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }
  // Frames until one contains `needle` (all of them joined); nullopt at the end.
  std::optional<std::string> until(const std::string& needle) {
    // The search runs over all the text joined so far, not just the latest frame, because a
    // terminal's output can be cut into frames at any point. Frames after the matching one stay
    // unread for the next call.
    std::string all;
    while (auto f = next()) {
      all += *f;
      if (all.find(needle) != std::string::npos) return all;
    }
    return std::nullopt;
  }
};

}  // namespace

// Walks a table of routes and asks for each one first without a token and then with the static
// one. Routes marked public may fail for other reasons, since "{}" is no valid pairing body, but
// not with 401.
TEST_F(GatewayServer, OnlyThePublicThreeAnswerWithoutAToken) {
  start("static-secret");
  struct Route {
    const char* method;
    const char* path;
    bool is_public;
  };
  // A new route belongs in this table with its flag; the loop is driven by the table alone and
  // does not notice a route that is absent from it.
  const Route routes[] = {
      {"GET", "/ping", true}, {"POST", "/pair/confirm", true}, {"POST", "/pair/qr-confirm", true},
      {"DELETE", "/pair/devices/me", false}, {"GET", "/sessions", false}, {"POST", "/sessions", false},
      {"GET", "/sessions/search", false}, {"GET", "/sessions/x", false}, {"DELETE", "/sessions/x", false},
      {"GET", "/sessions/x/messages", false}, {"POST", "/sessions/x/favorite", false},
      {"POST", "/sessions/x/activate", false}, {"POST", "/sessions/x/prompt", false},
      {"POST", "/sessions/x/interrupt", false}, {"GET", "/pty", false}, {"GET", "/pty/0/stream", false},
      {"POST", "/pty/0/prompt", false}, {"POST", "/pty/0/interrupt", false}, {"POST", "/pty/0/kill", false},
      {"GET", "/pty/0/screen", false}, {"POST", "/pty/0/key", false}, {"POST", "/asr/transcribe", false},
      {"POST", "/upload", false}, {"GET", "/api-profiles", false}, {"POST", "/api-profiles/active", false},
      {"GET", "/snippets", false}, {"GET", "/providers", false}, {"GET", "/fs/workspaces", false},
      {"GET", "/fs/list", false}, {"GET", "/fs/recent", false}, {"POST", "/fs/mkdir", false},
  };
  for (const auto& r : routes) {
    const std::string path = std::string("/api/v1") + r.path;
    auto without = http(r.method, path, "", "{}");
    if (r.is_public) {
      EXPECT_NE(without.status, 401) << r.method << " " << path;
    } else {
      EXPECT_EQ(without.status, 401) << r.method << " " << path;
      EXPECT_EQ(without.body, "") << path;
      // A wrong method on a token route is refused before it is judged.
      EXPECT_EQ(http("PUT", path).status, 401) << path;
    }
    gateway->stop();  // forget the failures counted so far
    // start() also refreshes port, as the restarted gateway listens on a new one. Without the
    // restart, the two refused requests per protected route would soon reach the ten failures that
    // lock this address, and the expected 401s would turn into 429s.
    start("static-secret");
    auto with = http(r.method, path, "static-secret", "{}");
    EXPECT_NE(with.status, 401) << r.method << " " << path << " " << with.body;
    EXPECT_NE(with.status, 429) << path;
  }
  auto ping = http("GET", "/api/v1/ping");
  // Compared as text, so the order of the members is fixed as well as their values.
  EXPECT_EQ(ping.body, R"({"ok":true,"version":"6.0.3","service":"orvane-remote"})");
  EXPECT_EQ(ping.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(http("GET", "/api/v1/nothing").status, 404);
  // A browser's preflight request carries no Authorization header, so OPTIONS has to be answered
  // without a token even on a protected route.
  EXPECT_EQ(http("OPTIONS", "/api/v1/pty").status, 200);
  auto wrong = http("PUT", "/api/v1/pty", "static-secret");
  EXPECT_EQ(wrong.status, 405);
  // HEAD is offered wherever GET is, as the ping below shows, with the exception of the stream
  // route, where it gets 405.
  EXPECT_EQ(wrong.headers["allow"], "GET,HEAD");
  auto head = http("HEAD", "/api/v1/ping");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(http("HEAD", "/api/v1/pty/0/stream", "static-secret").status, 405);
}

// Sends hand-written requests, because http() can only produce a well-formed "Bearer " header and
// these cases need other schemes, other letter case and none at all.
TEST_F(GatewayServer, TokensAreTakenFromTheBearerHeaderOrTheQueryOnly) {
  start("static-secret");
  auto [device, token] = pair_by_pin();
  ASSERT_EQ(token.size(), 64u);
  struct Case {
    std::string target;
    std::string header;  // the whole authorization value
    int status;
  };
  // The stream route answers 400 to a request without the upgrade headers
  // once it is past authentication.
  const std::string stream = "/api/v1/pty/0/stream";
  // Status 400 on the stream route means the token was accepted, 401 that it was not. Five rows
  // expect 401, which keeps the run below the ten failures that would lock the address and answer
  // the later rows with 429.
  const Case cases[] = {
      {"/api/v1/pty", "Bearer " + token, 200},
      {"/api/v1/pty", "Bearer static-secret", 200},
      {"/api/v1/pty?token=" + token, "", 401},  // a token in the URL counts on the stream route only
      {stream + "?token=" + token, "", 400},
      {stream + "?x=1&token=static-secret", "", 400},
      {stream + "?token=" + token.substr(0, 10) + "%61" + token.substr(11), "", 401},
      {stream + "?token=" + token, "bearer " + token, 400},  // not a bearer header: the query counts
      {stream + "?token=" + token, "Bearer wrong", 401},     // a bearer header wins over the query
      {"/api/v1/pty", "Bearer static-secreT", 401},
      {"/api/v1/pty", "Basic " + token, 401},
  };
  for (const auto& k : cases) {
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    // Connection: close asks for the connection to end with the reply, as every row opens its own.
    std::string req = "GET " + k.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!k.header.empty()) req += "Authorization: " + k.header + "\r\n";
    req += "\r\n";
    net::write(sock, net::buffer(req));
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    EXPECT_EQ(static_cast<int>(res.result_int()), k.status) << k.target << " / " << k.header;
  }
  // The device's requests are seen.
  auto devices = db_list_paired_devices(storage->db);
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices.value().size(), 1u);
  // A time is present only because accepted requests update the row; this is how the desktop can
  // tell a phone that is in use.
  EXPECT_TRUE(devices.value()[0].last_seen_at.has_value());
  EXPECT_EQ(devices.value()[0].token_hash.size(), 64u);
  EXPECT_NE(devices.value()[0].token_hash, token) << "the token is stored as its digest only";
}

// Mixes a valid request into every eighth step. Steps 1 to 7 give seven wrong tokens, step 8
// succeeds, and steps 9 to 11 bring the count to ten, so the lockout falls on step 11 if successes
// leave the count alone. A count reset by success would reach step 30 without one.
TEST_F(GatewayServer, TenFailuresLockTheAddressOutEvenForAValidToken) {
  start();
  auto [device, token] = pair_by_pin();
  // Behind one NAT the owner's phone keeps working while wrong tokens arrive
  // from the same address: its successes do not wipe the count.
  int wrong = 0, locked_at = 0;
  for (int i = 1; i <= 30 && !locked_at; ++i) {
    if (i % 8 == 0) {
      EXPECT_EQ(http("GET", "/api/v1/pty", token).status, 200) << i;
      continue;
    }
    auto status = http("GET", "/api/v1/pty", "wrong").status;
    ++wrong;
    // The tenth wrong token is itself still answered 401; 429 starts with the request after it.
    EXPECT_EQ(status, 401) << i;
    if (count_events("remote:auth-lockout") == 1) locked_at = wrong;
  }
  EXPECT_EQ(locked_at, 10) << "the tenth wrong token locks, successes between them notwithstanding";
  // The lock is judged before the token, so even the valid one gets 429 from this address. Pairing
  // shares the same lock, while ping stays open.
  EXPECT_EQ(http("GET", "/api/v1/pty", token).status, 429);
  auto pair = http("POST", "/api/v1/pair/qr-confirm", "", R"({"ticket":"x","device_name":"y"})");
  EXPECT_EQ(pair.status, 429);
  EXPECT_EQ(pair.json()["error"], "rate_limited");
  // The wait is rounded so that it does not read 0 while the lock still holds, and is at most the
  // 300 seconds of the lock.
  EXPECT_GE(pair.json()["retry_after_secs"].get<int>(), 1);
  EXPECT_LE(pair.json()["retry_after_secs"].get<int>(), 300);
  EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
  source = "127.0.0.9";  // another address is not locked out
  EXPECT_EQ(http("GET", "/api/v1/pty", token).status, 200);
  source.clear();
  // One second past the longest wait that could be announced, so the lock must have run out.
  skew = std::chrono::seconds(301);
  EXPECT_EQ(http("GET", "/api/v1/pty", token).status, 200);

  auto rows = audit();
  size_t failures = 0, lockouts = 0;
  for (const auto& r : rows) {
    failures += r.action == "auth_failure";
    lockouts += r.action == "auth_lockout";
  }
  // Ten wrong tokens make nine auth_failure rows, because the tenth is written as the lockout
  // instead of as one more failure. The requests turned away with 429 add no rows of either kind.
  EXPECT_EQ(failures, 9u);
  EXPECT_EQ(lockouts, 1u);
}

// The pairing routes are open to anyone: a body far larger than a PIN and a
// name is refused before it is read, and an address that is locked out is
// answered before its body is parsed (a text that is not JSON at all gets
// the lockout, not a parse failure).
TEST_F(GatewayServer, PairingNeverParsesABigBodyOrALockedOutOne) {
  start();
  // 100000 short members make about 1.09 MB, less than the 2 MiB allowed elsewhere. The 413
  // therefore comes from the tighter limit of the pairing routes and not from the general one.
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  many += "}";
  EXPECT_EQ(http("POST", "/api/v1/pair/confirm", "", many).status, 413);
  EXPECT_EQ(http("POST", "/api/v1/pair/confirm", "", "{not json").status, 400) << "parsed while not locked";
  // No pairing was opened in this test, so "000000" cannot happen to be the right PIN. The loop
  // stops at the lockout event, as one more attempt would get 429 and break the expected 401.
  for (int i = 0; i < 10 && count_events("remote:auth-lockout") == 0; ++i)
    EXPECT_EQ(http("POST", "/api/v1/pair/confirm", "", R"({"pin":"000000","device_name":"phone"})").status, 401);
  ASSERT_EQ(count_events("remote:auth-lockout"), 1u);
  // The same malformed text that got 400 above; only the lock has changed in between, so the
  // different answer shows which check comes first.
  auto locked = http("POST", "/api/v1/pair/confirm", "", "{not json");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.json()["error"], "rate_limited");
}

// Wrong tokens from twenty addresses, one each, spend the static token's
// budget: the static token is then refused from everywhere for a while,
// while a paired device's own token still works.
TEST_F(GatewayServer, TheStaticTokenHasOneFailureBudgetAcrossAddresses) {
  // Two limits are in play: ten failures per address and a separate budget for the static token
  // over all addresses. Twenty addresses with one failure each stay far below the first, so the
  // refusal that follows can come only from the second.
  const std::string static_token = "a-static-token-long-enough-for-the-network-0123";
  start(static_token);
  auto [device, token] = pair_by_pin();
  for (int i = 0; i < 20; ++i) {
    source = "127.0.1." + std::to_string(i + 1);
    EXPECT_EQ(http("GET", "/api/v1/pty", "guess-" + std::to_string(i)).status, 401) << source;
  }
  source = "127.0.2.1";  // a fresh address with the right static token
  EXPECT_EQ(http("GET", "/api/v1/pty", static_token).status, 429);
  EXPECT_EQ(http("GET", "/api/v1/pty", token).status, 200) << "a paired device is not affected";
  source = "127.0.0.1";  // the owner on this machine: no network peer sends from there
  EXPECT_EQ(http("GET", "/api/v1/pty", static_token).status, 200);
  // Back to a network address, so the check after the clock moves shows the budget itself
  // recovering, not the exception made for 127.0.0.1.
  source = "127.0.2.1";
  size_t spent = 0;
  for (const auto& r : audit()) spent += r.action == "auth_token_lockout";
  // The spent budget is recorded once, not again for the valid token that was turned away after
  // it.
  EXPECT_EQ(spent, 1u);
  skew = std::chrono::seconds(901);
  EXPECT_EQ(http("GET", "/api/v1/pty", static_token).status, 200);
}

// Runs bodies that must be refused, then uses the same PIN to show that none of them used it up,
// then pairs a second phone by QR ticket.
TEST_F(GatewayServer, PairingByPinAndByQrTicketAndTheirRefusals) {
  start();
  auto info = start_pair_session(storage->db, *coord, "http://127.0.0.1:1/");
  struct Case {
    std::string body;
    const char* content_type;
    int status;
    std::string contains;
  };
  // The status tells the kind of refusal: 415 for the content type, 400 for text that is not
  // acceptable JSON or a bad name, 422 for JSON of the wrong shape, such as a numeric PIN. The
  // second row's name is 66 letters; the row of 300 nested arrays is valid JSON that is refused
  // for its depth.
  const Case refused[] = {
      {R"({"pin":"1","device_name":"   "})", "application/json", 400, "invalid device_name"},
      {R"({"pin":"1","device_name":")" + std::string(22 * 3, 'x') + "\"}", "application/json", 400, "invalid device_name"},
      {R"({"pin":1,"device_name":"a"})", "application/json", 422, "Failed to deserialize the JSON body"},
      {R"({"device_name":"a"})", "application/json", 422, "missing field `pin`"},
      {R"({"pin":)", "application/json", 400, "Failed to parse the request body as JSON"},
      {R"({"pin":"1","device_name":"a"})", "text/plain", 415, "Content-Type: application/json"},
      {std::string(300, '[') + std::string(300, ']'), "application/json", 400, "Failed to parse"},
      // Which PIN would be judged is no choice of the parser's.
      {R"({"pin":"1","device_name":"a","pin":"2"})", "application/json", 400, "duplicate field `pin`"},
  };
  for (const auto& k : refused) {
    auto r = http("POST", "/api/v1/pair/confirm", "", k.body, k.content_type);
    EXPECT_EQ(r.status, k.status) << k.body.substr(0, 40);
    EXPECT_NE(r.body.find(k.contains), std::string::npos) << r.body;
  }
  {
    // A body over 2 MiB is refused on its length alone, before it is read.
    net::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    // 2097153 is 2 MiB plus one byte. Only the head is sent; a gateway that wanted the body first
    // would leave the read below waiting.
    std::string head = "POST /api/v1/pair/confirm HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       "Content-Length: 2097153\r\n\r\n";
    net::write(sock, net::buffer(head));
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 413u);
    EXPECT_EQ(res.body(), "Failed to buffer the request body: length limit exceeded");
  }
  // None of those touched the challenge: the PIN still pairs, once.
  Json ok_body = {{"pin", info.pin}, {"device_name", "  平板  "}};
  // The name comes back without its surrounding spaces, so it is the trimmed name that is kept.
  auto paired = http("POST", "/api/v1/pair/confirm", "", ok_body.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.json()["device_name"], "平板");
  // A PIN is spent by its first success. The repeat gets the same text as a wrong PIN, so a caller
  // cannot tell which of the two it was.
  auto again = http("POST", "/api/v1/pair/confirm", "", ok_body.dump());
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.json()["error"], "invalid pin or no active pairing");

  info = start_pair_session(storage->db, *coord, std::nullopt);
  // Opens the QR payload as a phone would after scanning it, with the default pairing key, and
  // takes the ticket out of it.
  auto ticket = Json::parse(*open_qr_payload(info.qr_payload, kDefaultPairPayloadKey))["ticket"].get<std::string>();
  // A wrong ticket does not spend the open one: the right ticket is accepted right after it.
  auto wrong = http("POST", "/api/v1/pair/qr-confirm", "", Json({{"ticket", "nope"}, {"device_name", "a"}}).dump());
  EXPECT_EQ(wrong.json()["error"], "ticket invalid or already used");
  auto qr = http("POST", "/api/v1/pair/qr-confirm", "", Json({{"ticket", ticket}, {"device_name", "Phone"}}).dump());
  ASSERT_EQ(qr.status, 200) << qr.body;
  const std::string qr_token = qr.json()["token"];
  EXPECT_EQ(http("GET", "/api/v1/pty", qr_token).status, 200);
  EXPECT_EQ(count_events("remote:device-paired"), 2u);

  // A set is enough, since the checks ask only which kinds of row exist and not how many there
  // are.
  std::set<std::string> actions;
  for (const auto& r : audit()) {
    actions.insert(r.action);
    if (r.action == "device_paired_qr") {
      EXPECT_EQ(r.device_id, qr.json()["device_id"].get<std::string>());
    }
  }
  EXPECT_TRUE(actions.count("device_paired") && actions.count("device_paired_qr") && actions.count("pair_failure"));
  // Wrong tickets write no row until a lockout.
  EXPECT_FALSE(actions.count("qr_lockout"));

  // A phone revoking itself.
  auto me = http("DELETE", "/api/v1/pair/devices/me", qr_token);
  EXPECT_EQ(me.json()["action"], "revoked");
  // The first call revoked the very token it was made with, so the second does not get past
  // authentication.
  EXPECT_EQ(http("DELETE", "/api/v1/pair/devices/me", qr_token).status, 401);
}

// Follows one row through its life: an active device cannot be deleted, only revoked, and a
// revoked one can still be renamed until it is deleted. A false value means the call worked but
// found nothing to change; an error means the input was refused.
TEST_F(GatewayServer, DeviceRowsRenameRevokeAndDelete) {
  start();
  auto [device, token] = pair_by_pin();
  auto& db = storage->db;
  EXPECT_FALSE(delete_paired_device(db, device).value());
  EXPECT_FALSE(rename_paired_device(db, "unknown", "x").value());
  // A name that is blank or 65 letters long is an error, while exactly 64 is accepted.
  EXPECT_FALSE(rename_paired_device(db, device, "   ").ok());
  EXPECT_FALSE(rename_paired_device(db, device, std::string(65, 'a')).ok());
  EXPECT_TRUE(rename_paired_device(db, device, std::string(64, 'a')).value());
  EXPECT_TRUE(revoke_paired_device(db, device).value());
  // Revoking twice is no error; the false says that the row had already been revoked.
  EXPECT_FALSE(revoke_paired_device(db, device).value());
  EXPECT_EQ(http("GET", "/api/v1/pty", token).status, 401);
  EXPECT_TRUE(rename_paired_device(db, device, "again").value());
  EXPECT_EQ(db_list_paired_devices(db).value().at(0).status, "revoked");
  EXPECT_TRUE(delete_paired_device(db, device).value());
  EXPECT_TRUE(db_list_paired_devices(db).value().empty());
}

// Covers a stream from the hello frame to the closing notice, with the terminal driven once from
// the backend and once over HTTP in between.
TEST_F(GatewayServer, AStreamCarriesTheTerminalAndEndsWithClosedWhenTheDeviceIsRevoked) {
  start();
  auto [device, token] = pair_by_pin();
  auto id = backend->spawn(sh());
  ASSERT_TRUE(id.ok());
  const std::string target = "/api/v1/pty/" + std::to_string(id.value()) + "/stream";

  Stream s;
  ASSERT_FALSE(s.open(port, target, token));
  auto hello = s.next();
  ASSERT_TRUE(hello);
  // hello is the first frame, before any terminal output. Tests read it to know that the stream is
  // up before they write to the terminal.
  EXPECT_EQ(*hello, R"({"pty_id":)" + std::to_string(id.value()) + R"(,"type":"hello"})");
  // The empty quotes vanish when the shell runs the command. The terminal's echo of the typed line
  // still has them, so "streamed" can match only the command's own output.
  ASSERT_TRUE(backend->write(id.value(), "echo str''eamed\n").ok());
  EXPECT_TRUE(s.until("streamed"));
  // Typing through the key route reaches the same terminal.
  auto key = http("POST", "/api/v1/pty/" + std::to_string(id.value()) + "/key", token, R"({"key":"Enter"})");
  EXPECT_EQ(key.status, 200) << key.body;
  EXPECT_EQ(key.json()["key"], "Enter");

  // A ping is answered while streaming.
  std::atomic<bool> pong{false};
  // The callback runs inside a read on this stream, not on a thread of its own, so a pong is
  // noticed only while next() or until() is reading.
  s.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong && payload == "p1") pong = true;
  });
  s.ws.ping("p1");
  ASSERT_TRUE(backend->write(id.value(), "echo af''ter\n").ok());
  EXPECT_TRUE(s.until("after"));
  // The pong is read with the frames after it: output that came first may end the wait above.
  for (int i = 0; i < 5 && !pong; ++i) {
    ASSERT_TRUE(backend->write(id.value(), "echo mo''re" + std::to_string(i) + "\n").ok());
    EXPECT_TRUE(s.until("more" + std::to_string(i)));
  }
  EXPECT_TRUE(pong);

  auto revoked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(revoke_paired_device(storage->db, device).value());
  // The revocation above changes only the database row, which stops new requests. Streams that are
  // already open passed authentication earlier and have to be ended by telling the gateway.
  gateway->device_revoked(device);
  auto closed = s.until(R"("type":"closed")");
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->find(R"({"pty_id":)" + std::to_string(id.value()) + R"(,"type":"closed"})"), std::string::npos);
  // A missing frame stands for the end of the connection, so the notice must have been the last
  // message.
  EXPECT_FALSE(s.next()) << "the connection ends after the notice";
  EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, 1s);

  // Unknown and remote terminals are never upgraded.
  Stream unknown;
  auto ec = unknown.open(port, "/api/v1/pty/999999/stream", "");
  EXPECT_TRUE(ec);
  auto [device2, token2] = pair_by_pin("second");
  auto remote = http("GET", "/api/v1/pty/1000000/stream", token2);
  EXPECT_EQ(remote.status, 400);  // no upgrade headers: the handshake check comes first
  Stream remote_stream;
  EXPECT_TRUE(remote_stream.open(port, "/api/v1/pty/1000000/stream", token2));
  EXPECT_EQ(http("GET", "/api/v1/pty/abc/stream", token2).status, 400);
}

// Checks both ways of stopping. The terminal itself belongs to the backend and survives the first
// stop, which is why the same target can be streamed again after the restart.
TEST_F(GatewayServer, StreamsEndWithClosedWhenTheGatewayStops) {
  start("static-secret");
  auto id = backend->spawn(sh());
  ASSERT_TRUE(id.ok());
  const std::string target = "/api/v1/pty/" + std::to_string(id.value()) + "/stream";
  Stream a, b;
  ASSERT_FALSE(a.open(port, target + "?token=static-secret", ""));
  ASSERT_FALSE(b.open(port, target, "static-secret"));
  // Waiting for both hello frames makes sure both streams are established before they are counted.
  ASSERT_TRUE(a.next());
  ASSERT_TRUE(b.next());
  EXPECT_EQ(gateway->open_streams(), 2u);
  // Two phones on one terminal see the same output.
  ASSERT_TRUE(backend->write(id.value(), "echo tw''ice\n").ok());
  EXPECT_TRUE(a.until("twice"));
  EXPECT_TRUE(b.until("twice"));
  gateway->stop();
  // The client reads only now, after stop() has returned; the notice is already waiting in its
  // socket, behind whatever output came before it.
  EXPECT_TRUE(a.until(R"("type":"closed")"));
  EXPECT_TRUE(b.until(R"("type":"closed")"));
  EXPECT_EQ(gateway->open_streams(), 0u);

  // The tray's emergency stop: off the caller's thread, streams closed first.
  start("static-secret");
  Stream c;
  ASSERT_FALSE(c.open(port, target, "static-secret"));
  ASSERT_TRUE(c.next());
  std::promise<void> stopped;
  // Returns before the shutdown has finished, but the gateway already counts as stopped, as the
  // status check shows. The callback reports the real end and uses stopped by reference, so the
  // test has to wait for it before leaving.
  ASSERT_TRUE(gateway->take_and_stop([&] { stopped.set_value(); }));
  EXPECT_FALSE(gateway->status().running);
  EXPECT_TRUE(c.until(R"("type":"closed")"));
  EXPECT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  // The first call took the running server away, so there is nothing left to stop and the callback
  // is not needed.
  EXPECT_FALSE(gateway->take_and_stop([] {}));
}

TEST_F(GatewayServer, PromptKeysInterruptScreenAndKillReachTheTerminal) {
  start("static-secret");
  pty_backend::SpawnParams p;
  // cat -v prints control characters visibly, an escape as ^[, so the paste markers sent to the
  // terminal can be found as plain text in the stream.
  p.file = "cat";
  p.args = {"-v"};
  auto id = backend->spawn(p);
  ASSERT_TRUE(id.ok());
  const std::string base = "/api/v1/pty/" + std::to_string(id.value());
  Stream s;
  ASSERT_FALSE(s.open(port, base + "/stream", "static-secret"));
  ASSERT_TRUE(s.next());

  // Pasted text arrives between the paste markers, its own markers removed.
  Json prompt = {{"text", "hi\x1b[201~there"}};
  auto r = http("POST", base + "/prompt", "static-secret", prompt.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The pasted end marker inside the text is dropped, leaving "hithere" with 7 bytes; the added
  // newline makes 8. The markers the gateway puts around the text are not counted.
  EXPECT_EQ(r.json()["bytes_written"], 8);
  EXPECT_EQ(r.json()["append_newline"], true);
  auto seen = s.until("^[[200~hithere^[[201~");
  EXPECT_TRUE(seen);

  // With no text and no newline there would be nothing to write. The request is refused instead of
  // being reported as a success with 0 bytes.
  auto empty = http("POST", base + "/prompt", "static-secret", R"({"text":"","append_newline":false})");
  EXPECT_EQ(empty.status, 400);
  // The body may also be an array with the fields in order, here text and append_newline. One
  // letter without a newline gives 1 byte.
  auto arr = http("POST", base + "/prompt", "static-secret", R"(["x", false])");
  EXPECT_EQ(arr.json()["bytes_written"], 1);
  auto bad_key = http("POST", base + "/key", "static-secret", R"({"key":"ctrl-c"})");
  EXPECT_EQ(bad_key.status, 400);
  EXPECT_EQ(bad_key.json()["error"],
            "不支持的按键「ctrl-c」，可选：enter / esc / up / down / right / left / y / n / tab / space");
  auto intr = http("POST", base + "/interrupt", "static-secret");
  EXPECT_EQ(intr.body, R"({"action":"interrupt","ok":true,"pty_id":)" + std::to_string(id.value()) + "}");
  auto screen = http("GET", base + "/screen", "static-secret");
  EXPECT_EQ(screen.status, 200);
  EXPECT_EQ(screen.json()["supported"], false);  // the in-process backend keeps no screen

  auto list = http("GET", "/api/v1/pty", "static-secret").json();
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["items"][0]["remote"], false);

  // The stream opened at the start is still connected, so the end of the terminal must reach it as
  // a closed notice.
  EXPECT_EQ(http("POST", base + "/kill", "static-secret").status, 200);
  EXPECT_TRUE(s.until(R"("type":"closed")"));
  struct Missing {
    const char* route;
    const char* method;
    int status;
  };
  // The body holds both a text and a key, so it fits every route in the list and the 404 can come
  // only from the unknown terminal.
  for (const auto& m : {Missing{"/interrupt", "POST", 404}, Missing{"/key", "POST", 404},
                        Missing{"/prompt", "POST", 404}, Missing{"/kill", "POST", 404}}) {
    auto x = http(m.method, "/api/v1/pty/4242" + std::string(m.route), "static-secret", R"({"text":"a","key":"y"})");
    EXPECT_EQ(x.status, m.status) << m.route << " " << x.body;
  }
  // Ids from 1000000 up stand for remote terminals. Killing one that is gone counts as done,
  // whereas a key for it has nowhere to go and gets 404.
  EXPECT_EQ(http("POST", "/api/v1/pty/1000003/kill", "static-secret").status, 200);
  EXPECT_EQ(http("POST", "/api/v1/pty/1000003/key", "static-secret", R"({"key":"y"})").status, 404);
}

TEST_F(GatewayServer, SessionsAreListedReadAndMovedToTheTrash) {
  start();
  auto [device, token] = pair_by_pin();
  // Empty table: an empty array.
  auto empty = http("GET", "/api/v1/sessions", token);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  // Returns nothing because ASSERT_TRUE leaves the function with a plain return. The ids are
  // chosen by the test so that the expected order below can be written out.
  auto make = [&](const char* id, const char* title) {
    sessions::CreateSessionInput in;
    in.id = id;
    in.title = title;
    auto s = sessions::create_session(storage->db, in);
    ASSERT_TRUE(s.ok()) << s.error().text().shown(words_for_test());
  };
  make("a", "first");
  make("b", "second");
  make("c", "third");
  {
    // The guard holds the shared connection for the update and gives it up at the end of this
    // block. Held any longer, it would keep the next request from using the database.
    auto guard = db::lock_conn(storage->db.conn);
    ASSERT_TRUE(guard.ok());
    // Sets the days to a = 3, b = 1, c = 2, so by time alone the order would be a, c, b. With b
    // made a favourite the list must be b, a, c, which neither rule gives by itself. Explicit
    // times are needed, as rows made in the same second would tie.
    ASSERT_TRUE(guard.value()->exec("UPDATE sessions SET updated_at = '2020-01-0' || "
                                     "(CASE id WHEN 'a' THEN 3 WHEN 'b' THEN 1 ELSE 2 END) || ' 00:00:00'").ok());
  }
  ASSERT_TRUE(sessions::db_toggle_session_favorite(storage->db, "b").ok());

  // Favourites first, then the most recently updated; every member, nulls written out.
  auto listed = http("GET", "/api/v1/sessions", token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json rows = listed.json();
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  const Json& first = rows[0];
  // The full number of members, null ones included, so a phone can rely on every member being
  // there. Adding a column to the reply means changing this number.
  EXPECT_EQ(first.size(), 21u);
  EXPECT_TRUE(first["project_path"].is_null());
  EXPECT_EQ(first["is_favorite"], true);
  EXPECT_EQ(first.begin().key(), "id");

  auto one = http("GET", "/api/v1/sessions/a", token);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.json()["title"], "first");
  auto missing = http("GET", "/api/v1/sessions/nope", token);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"session not found"})");

  // The favourite flag flips and says its new value; an unknown id is the not-found text.
  EXPECT_EQ(http("POST", "/api/v1/sessions/c/favorite", token).body, R"({"is_favorite":true,"session_id":"c"})");
  EXPECT_EQ(http("POST", "/api/v1/sessions/c/favorite", token).body, R"({"is_favorite":false,"session_id":"c"})");
  auto unknown = http("POST", "/api/v1/sessions/nope/favorite", token);
  // Here an unknown id is 500 with the store's own text, unlike the 404 that reading a session
  // gives.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.json()["error"], "未找到: 会话 'nope' 不存在");

  // Deleted once: gone from the list, still readable with its deleted_at; twice: the not-found text.
  auto del = http("DELETE", "/api/v1/sessions/a", token);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, R"({"action":"deleted","session_id":"a"})");
  auto again = http("DELETE", "/api/v1/sessions/a", token);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.json()["error"], "未找到: 会话 'a' 不存在");
  EXPECT_EQ(http("GET", "/api/v1/sessions", token).json().size(), 2u);
  // Deleting only marks the row: the list leaves it out, but reading it by id still works.
  auto trashed = http("GET", "/api/v1/sessions/a", token);
  EXPECT_EQ(trashed.status, 200);
  EXPECT_TRUE(trashed.json()["deleted_at"].is_string());

  // The deletes are audited, without a device; the reads are not.
  std::vector<std::string> statuses;
  for (const auto& row : audit())
    if (row.action == "delete_session") {
      statuses.push_back(row.status);
      EXPECT_EQ(row.target, std::optional<std::string>("a"));
      EXPECT_FALSE(row.device_id.has_value());
    }
  // Both deletes name the same target, one "ok" and one "error". Sorting takes the order in which
  // the rows are returned out of the comparison.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"error", "ok"}));
}

TEST_F(GatewayServer, SessionsCreatedFromAPhoneTakeTheDefaultsAndRefuseUnsafeOrUsedIds) {
  start();
  auto [device, token] = pair_by_pin();
  auto bare = http("POST", "/api/v1/sessions", token, "{}");
  ASSERT_EQ(bare.status, 200) << bare.body;
  const Json made = bare.json();
  // 36 characters is the length of a UUID in text form: 32 digits and 4 hyphens.
  EXPECT_EQ(made["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(made["title"], "新会话");
  EXPECT_EQ(made["title_source"], "default");
  EXPECT_EQ(made["provider_id"], "claude-code");
  EXPECT_EQ(made["workspace_id"], "local");
  EXPECT_EQ(made["status"], "active");
  EXPECT_EQ(made["color"], "#22c55e");
  EXPECT_EQ(made["has_memory"], false);
  EXPECT_TRUE(made["claude_session_id"].is_null());
  EXPECT_EQ(count_events("remote:session-created"), 1u);

  auto named = http("POST", "/api/v1/sessions", token,
                    R"({"id":"  word  ","title":"New Session","claude_session_id":"abc-123_x","workspace_id":""})");
  ASSERT_EQ(named.status, 200) << named.body;
  // The id is stored trimmed. The first refusal below relies on it: " word " becomes "word" as
  // well and collides with this session.
  EXPECT_EQ(named.json()["id"], "word");
  // The literal title "New Session" is treated as if no title had been given, so its source stays
  // "default".
  EXPECT_EQ(named.json()["title_source"], "default");
  EXPECT_EQ(named.json()["claude_session_id"], "abc-123_x");
  EXPECT_EQ(named.json()["workspace_id"], "local");

  struct Case {
    const char* body;
    int status;
    const char* error;  // the reply's error text, or a prefix of the plain refusal
  };
  // The ids of the agent's session are refused when they hold slashes, dots or spaces, while
  // "abc-123_x" was accepted above. A null error means that the wording is left open and only its
  // presence is checked.
  const Case refused[] = {
      {R"({"id":" word "})", 500, "参数无效: 会话 id 'word' 已存在"},
      {R"({"claude_session_id":"../../etc/passwd"})", 400, nullptr},
      {R"({"claude_session_id":"a b"})", 400, nullptr},
      {R"({"has_memory":"yes"})", 422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : refused) {
    auto reply = http("POST", "/api/v1/sessions", token, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    // The 422 is plain text that ends in a detail of the parser, so only its beginning is
    // compared. The other refusals are JSON.
    if (c.status == 422) EXPECT_TRUE(text::starts_with(reply.body, c.error)) << reply.body;
    else if (c.error) EXPECT_EQ(reply.json()["error"], c.error) << c.body;
    else EXPECT_TRUE(reply.json()["error"].is_string()) << c.body;
  }
  // Nothing was created by the refusals; each creation and each failed one is audited.
  EXPECT_EQ(http("GET", "/api/v1/sessions", token).json().size(), 2u);
  // The two counters are chosen by the row's status. Three of the four refusals reach the handler
  // and are recorded as failed: the used id and the two bad agent ids.
  size_t ok = 0, failed = 0;
  for (const auto& row : audit())
    if (row.action == "create_session") (row.status == "ok" ? ok : failed)++;
  EXPECT_EQ(ok, 2u);
  EXPECT_EQ(failed, 3u);  // the body that does not fit is refused before the handler
  EXPECT_EQ(count_events("remote:session-created"), 2u);
  // A blank query answers no hits without searching.
  auto blank = http("GET", "/api/v1/sessions/search?q=%20%20&max=5", token);
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, R"({"results":[]})");
}

TEST_F(GatewayServer, SnippetsAreListedWithoutTheirTimesAndTheReadIsAudited) {
  start();
  auto [device, token] = pair_by_pin();
  EXPECT_EQ(http("GET", "/api/v1/snippets", token).body, R"({"count":0,"snippets":[]})");
  sessions::CreateSnippetInput in;
  in.title = "greet";
  in.content = "hello {{name}}";
  in.is_template = true;
  in.variables = std::vector<std::string>{"name"};
  auto made = sessions::create_snippet(storage->db, in);
  ASSERT_TRUE(made.ok()) << made.error().text().shown(words_for_test());
  auto listed = http("GET", "/api/v1/snippets", token);
  ASSERT_EQ(listed.status, 200);
  Json expected = Json::parse(R"({"count":1,"snippets":[{"category":"","content":"hello {{name}}","id":"","isTemplate":true,
                                   "title":"greet","useCount":0,"variables":["name"]}]})");
  // The store picks the id and may fill in the category, so both are taken from the created row.
  // Writing to members that already exist keeps their place, and comparing the dumped text then
  // checks the order too.
  expected["snippets"][0]["id"] = made.value().id;
  expected["snippets"][0]["category"] = made.value().category;
  EXPECT_EQ(listed.body, expected.dump());
  std::vector<std::string> details;
  for (const auto& row : audit())
    if (row.action == "list_snippets") details.push_back(row.detail ? row.detail->shown(words_for_test()) : "");
  // The list was read twice, once empty and once with one snippet, and each read left its own row.
  std::sort(details.begin(), details.end());
  EXPECT_EQ(details, (std::vector<std::string>{"count=0", "count=1"}));
}

TEST_F(GatewayServer, ApiProfilesOfOneToolAreListedWithTheirKeysMasked) {
  start();
  auto [device, token] = pair_by_pin();
  // Two profiles of one tool, the second active, with keys that differ only in their last four
  // digits. Those digits are what the masked form shows, so the test can tell the two apart.
  for (const auto& [id, key, active] : {std::tuple{"p1", "sk-secret-0001", false}, std::tuple{"p2", "sk-secret-0002", true}}) {
    db::ApiProfile p;
    p.id = id;
    p.name = std::string("profile ") + id;
    p.provider = "anthropic";
    p.api_key = key;
    p.base_url = "https://api.example";
    p.tool_id = "claude-code";
    p.is_active = active;
    ASSERT_TRUE(db::upsert_api_profile(storage->db, p).ok());
  }
  auto listed = http("GET", "/api/v1/api-profiles?tool=claude-code", token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  // Searches the whole reply and not just the key member, so a key that slipped into another
  // member would be found too.
  EXPECT_EQ(listed.body.find("sk-secret"), std::string::npos) << "a key reached the phone";
  const Json j = listed.json();
  EXPECT_EQ(j["active_id"], "p2");
  EXPECT_EQ(j["tool"], "claude-code");
  ASSERT_EQ(j["profiles"].size(), 2u);
  // The key sk-secret-0001 appears as "***0001": three stars and its last four characters,
  // whatever the length of the rest.
  EXPECT_EQ(j["profiles"][0].dump(),
            R"({"apiKeyMasked":"***0001","authType":"api_key","baseUrl":"https://api.example","id":"p1","isActive":false,)"
            R"("model":"","name":"profile p1","provider":"anthropic"})");

  struct Case {
    const char* query;
    int status;
    const char* body;
  };
  // A known tool without profiles is an empty list, not an error. Tool names are compared exactly,
  // so "Codex" is refused. A missing parameter is answered in plain text before the handler runs.
  const Case cases[] = {
      {"?tool=codex", 200, R"({"active_id":null,"profiles":[],"tool":"codex"})"},
      {"?tool=Codex", 400, R"({"error":"tool 必须是 claude-code / codex / gemini / opencode"})"},
      {"", 400, "Failed to deserialize query string: missing field `tool`"},
  };
  for (const auto& c : cases) {
    auto reply = http("GET", std::string("/api/v1/api-profiles") + c.query, token);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
  size_t invalid = 0;
  for (const auto& row : audit())
    if (row.action == "list_api_profiles" && row.detail && row.detail->shown(words_for_test()) == "invalid tool") ++invalid;
  // Only the "Codex" request counts; the one without a tool did not reach the handler that writes
  // these rows.
  EXPECT_EQ(invalid, 1u);
}

// Opens 500 connections that send nothing, from the same address as the paired client, and expects
// the client's requests to be answered all the same.
TEST_F(GatewayServer, IdleConnectionsDoNotStopAPairedClient) {
  start();
  auto [device, token] = pair_by_pin();
  net::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 500; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    beast::error_code ec;
    s->connect({net::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec) << i << " " << ec.message();
    // The sockets are kept in the list because dropping one would close its connection, and the
    // requests below have to run while all of them are open.
    idle.push_back(std::move(s));
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http("GET", "/api/v1/pty", token).status, 200);
}

TEST_F(GatewayServer, StartStopStatusAndTheBasePath) {
  EXPECT_FALSE(gateway->status().running);
  // The arguments are a blank token and an untidy base path. The blank token counts as none at
  // all, and " gw/ " is trimmed and given its leading slash, ending up as "/gw".
  start(std::string("  "), std::string(" gw/ "));
  auto st = gateway->status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.base_path, "/gw");
  EXPECT_EQ(st.host, "127.0.0.1");
  EXPECT_FALSE(st.token.has_value());
  EXPECT_EQ(http("GET", "/gw/api/v1/ping").status, 200);
  // With a base path set, the routes exist only below it.
  EXPECT_EQ(http("GET", "/api/v1/ping").status, 404);
  auto second = gateway->start(StartArgs{0, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text().shown(words_for_test()), "远程网关已在运行，请先调用 stop_remote_server");
  // Stopping twice gives the same answer both times, so a caller need not ask first whether the
  // gateway is running.
  EXPECT_FALSE(gateway->stop().running);
  EXPECT_FALSE(gateway->stop().running);
  auto busy = gateway->start(StartArgs{0, std::nullopt, std::nullopt, std::string("not a host name at all")});
  ASSERT_FALSE(busy.ok());
  // The rest of the message comes from the system's resolver and differs between machines, so only
  // the beginning is compared. rfind with position 0 matches at the start of the text or not at
  // all.
  EXPECT_EQ(busy.error().text().shown(words_for_test()).rfind("绑定 not a host name at all:0 失败: ", 0), 0u) << busy.error().text().shown(words_for_test());
  // Every address, IPv4 peers included.
  auto dual = gateway->start(StartArgs{0, std::nullopt, std::nullopt, std::string("::")});
  ASSERT_TRUE(dual.ok()) << dual.error().text().shown(words_for_test());
  port = *dual.value().port;
  EXPECT_EQ(http("GET", "/api/v1/ping").status, 200);
}

// Plays both ends of the bridge: http() is the phone that sends a prompt, and the on_emit hook is
// the window that answers it. The route emits an event with a request id and holds its reply until
// an answer with that id arrives or the time-out ends.
TEST_F(GatewayServer, PromptsAndInterruptsWaitForTheMainWindowsAnswerToTheirRequest) {
  start("static-secret");
  const std::string id = session();
  // The main window's side: answers every bridge request as the case says.
  std::optional<ChatBridgeAck> reply;  // none: no answer at all
  bool answer_twice = false;
  on_emit = [&](const std::string& event, const Json& p) {
    // Other events, such as the activation at the end, expect no answer and pass through.
    if (event != "remote:chat-bridge-send" && event != "remote:chat-bridge-interrupt") return;
    EXPECT_TRUE(bridge->answer({"another-request", true, std::nullopt}) == false);  // a stranger's id is ignored
    if (!reply) return;
    auto ack = *reply;
    // The answer is matched to its request by this id alone, so it has to be copied from the event
    // that was just sent.
    ack.req_id = p.value("reqId", "");
    // From another thread, after the route has started to wait.
    std::thread([b = bridge, ack, answer_twice] {
      // The thread is detached and outlives the hook call, so it works on copies: its own pointer
      // to the bridge, the finished answer and the flag.
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(b->answer(ack));
      if (answer_twice) {
        // The first answer settled the request, so the second, which says the opposite, is refused
        // and cannot change the reply.
        EXPECT_FALSE(b->answer({ack.req_id, !ack.ok, "late"}));
      }
    }).detach();
  };
  struct Case {
    const char* name;
    std::string session;
    Json body;
    std::optional<ChatBridgeAck> reply;
    int status;
    Json expected;
  };
  // The blank text paired with an unknown session shows that the text is checked first, as it gets
  // 400 and not 404. A refusal by the window and no answer at all are both 502, told apart by
  // their text; a refusal without a reason gets a general one.
  const Case cases[] = {
      {"blank text", id, {{"text", "   "}}, ChatBridgeAck{"", true, {}}, 400, {{"error", "text 不能为空"}}},
      {"blank text of an unknown session", "nope", {{"text", "   "}}, std::nullopt, 400, {{"error", "text 不能为空"}}},
      {"unknown session", "nope", {{"text", "hi"}}, ChatBridgeAck{"", true, {}}, 404, {{"error", "session not found"}}},
      {"delivered", id, {{"text", "  run the tests  "}}, ChatBridgeAck{"", true, {}}, 200,
       {{"delivered", true}, {"session_id", id}}},
      {"refused with the window's reason", id, {{"text", "hi"}, {"append_newline", false}},
       ChatBridgeAck{"", false, std::string("这条会话当前没有聊天视图在驱动（可能是终端模式，或标签还没打开）")}, 502,
       {{"error", "这条会话当前没有聊天视图在驱动（可能是终端模式，或标签还没打开）"}}},
      {"refused without a reason", id, {{"text", "hi"}}, ChatBridgeAck{"", false, std::nullopt}, 502,
       {{"error", "桌面端没能处理这条请求"}}},
      {"no answer", id, {{"text", "hi"}}, std::nullopt, 502, {{"error", "桌面端没有响应（窗口可能已关闭）"}}},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    // Only successful answers are repeated, so the cases in which the window refuses keep to a
    // single answer.
    answer_twice = c.reply && c.reply->ok;
    const auto before = payloads("remote:chat-bridge-send").size();
    auto r = http("POST", "/api/v1/sessions/" + c.session + "/prompt", "static-secret", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(r.json(), c.expected) << c.name;
    auto sent = payloads("remote:chat-bridge-send");
    if (c.status == 400 || c.status == 404) {
      EXPECT_EQ(sent.size(), before) << c.name << ": nothing reaches the window";
      continue;
    }
    // Requests that end in 502 have also sent exactly one event: the window was asked, and the
    // failure lies in its answer or the lack of one.
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    const auto& p = sent.back();
    // The spaces around "  run the tests  " are kept. Trimming serves only to decide whether a
    // text is blank.
    EXPECT_EQ(p["text"], c.body["text"]) << "the text goes as typed";
    // The phone's append_newline becomes the window's submit, and leaving it out means true.
    EXPECT_EQ(p["submit"], c.body.value("append_newline", true));
    EXPECT_EQ(p["sessionId"], c.session);
    EXPECT_EQ(p.value("reqId", "").size(), 36u);
    EXPECT_EQ(p.dump().substr(0, 9), R"({"reqId":)");
  }
  EXPECT_EQ(bridge->waiting(), 0u) << "no request is left waiting after its time-out";

  // Interrupt: the same bridge, its own event and reply.
  reply = ChatBridgeAck{"", true, {}};
  auto stopped = http("POST", "/api/v1/sessions/" + id + "/interrupt", "static-secret");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(stopped.json(), (Json{{"interrupted", true}, {"session_id", id}}));
  reply = std::nullopt;
  auto unanswered = http("POST", "/api/v1/sessions/" + id + "/interrupt", "static-secret");
  EXPECT_EQ(unanswered.status, 502);
  EXPECT_EQ(http("POST", "/api/v1/sessions/nope/interrupt", "static-secret").status, 404);
  // Two events for three requests: the one for an unknown session is refused before anything is
  // sent.
  ASSERT_EQ(payloads("remote:chat-bridge-interrupt").size(), 2u);
  EXPECT_EQ(payloads("remote:chat-bridge-interrupt")[0].size(), 2u) << "reqId and sessionId only";

  // Activate asks the window and answers at once.
  auto up = http("POST", "/api/v1/sessions/" + id + "/activate", "static-secret");
  EXPECT_EQ(up.json(), (Json{{"action", "activate-requested"}, {"session_id", id}}));
  // The payload is the bare session id, not an object with members.
  EXPECT_EQ(payloads("remote:activate-session").back(), Json(id));
  EXPECT_EQ(http("POST", "/api/v1/sessions/nope/activate", "static-secret").status, 404);

  // Counts rows under keys made of action, status and detail. A combination that did not occur
  // reads as 0, so a wrong detail text shows up as a failed count.
  std::map<std::string, int> rows;
  for (const auto& a : audit())
    if (a.action == "session_prompt" || a.action == "session_interrupt" || a.action == "activate_session")
      ++rows[a.action + ":" + a.status + ":" + a.detail.value_or("").shown(words_for_test())];
  EXPECT_EQ(rows["session_prompt:error:empty text"], 2);
  EXPECT_EQ(rows["session_prompt:error:session not found"], 1);
  EXPECT_EQ(rows["session_prompt:ok:"], 1);
  EXPECT_EQ(rows["session_prompt:error:桌面端没有响应（窗口可能已关闭）"], 1);
  EXPECT_EQ(rows["session_interrupt:ok:"], 1);
  EXPECT_EQ(rows["activate_session:error:session not found"], 1);
}

// Sends requests that must be refused at some check and some that must go through, and uses
// switched to see whether the agent's files would have been touched.
TEST_F(GatewayServer, ProfileSwitchesAreCheckedBeforeTheAgentsFilesChange) {
  start("static-secret");
  auto add = [&](const std::string& id, const std::string& tool, const std::string& auth) {
    db::ApiProfile p;
    p.id = id;
    p.name = "name-" + id;
    p.tool_id = tool;
    p.provider = "anthropic";
    p.api_key = "sk-secret-" + id;
    p.auth_type = auth;
    ASSERT_TRUE(db::upsert_api_profile(storage->db, p).ok());
  };
  add("key-claude", "claude-code", "api_key");
  add("key-gemini", "gemini", "api_key");
  add("login-claude", "claude-code", "oauth");
  struct Case {
    Json body;
    int status;
    Json expected;
    bool applied;
  };
  const std::string tools = "tool 必须是 claude-code / codex / gemini / opencode";
  // The rows follow the checks in order: the tool's name, that the profile exists, that it belongs
  // to the tool, that it is no OAuth login, and that the tool can go back to its default remotely.
  // A missing id means the same as null. Only claude-code may return to its default from here.
  const Case cases[] = {
      {{{"tool", "grok"}, {"id", "key-claude"}}, 400, {{"error", tools}}, false},
      {{{"tool", "Codex"}}, 400, {{"error", tools}}, false},
      {{{"tool", "claude-code"}, {"id", "missing"}}, 400, {{"error", "档案不存在"}}, false},
      {{{"tool", "codex"}, {"id", "key-gemini"}}, 400, {{"error", "档案与 tool 不匹配"}}, false},
      {{{"tool", "claude-code"}, {"id", "login-claude"}},
       403,
       {{"code", "OAUTH_REMOTE_FORBIDDEN"}, {"error", "OAuth 档案的切换需在桌面端进行（涉及凭证文件整段还原）"}},
       false},
      {{{"tool", "codex"}, {"id", nullptr}}, 500, {{"error", "Codex 切回默认请在桌面端操作"}}, false},
      {{{"tool", "gemini"}}, 500, {{"error", "Gemini 切回默认请在桌面端操作"}}, false},
      {{{"tool", "claude-code"}, {"id", "key-claude"}},
       200,
       {{"active_id", "key-claude"}, {"active_name", "name-key-claude"}, {"tool", "claude-code"}},
       true},
      {{{"tool", "claude-code"}, {"id", nullptr}},
       200,
       {{"active_id", nullptr}, {"active_name", "(默认)"}, {"tool", "claude-code"}},
       true},
  };
  for (const auto& c : cases) {
    // Emptied for every case, so that the count below belongs to this request alone.
    switched.clear();
    auto r = http("POST", "/api/v1/api-profiles/active", "static-secret", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(r.json(), c.expected) << c.body.dump();
    EXPECT_EQ(switched.size(), c.applied ? 1u : 0u) << c.body.dump();
    if (c.applied) {
      EXPECT_EQ(switched[0].first, c.body["tool"]);
      // Both applied cases carry an id, one of them null, so this lookup finds the member; a null
      // has to arrive at the callback as no value.
      EXPECT_EQ(switched[0].second, c.body["id"].is_null() ? std::nullopt : std::optional<std::string>(c.body["id"]));
    }
  }
  // From here on the callback fails. Its text has to reach the phone unchanged with status 500.
  switch_failure = "写入 settings.json 失败: 只读";
  auto failed = http("POST", "/api/v1/api-profiles/active", "static-secret",
                     Json{{"tool", "claude-code"}, {"id", "key-claude"}}.dump());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["error"], "写入 settings.json 失败: 只读");
  // A missing tool and a numeric id do not fit the body's type. They are refused before the
  // handler and so leave no row in the list below.
  EXPECT_EQ(http("POST", "/api/v1/api-profiles/active", "static-secret", R"({"id":"x"})").status, 422);
  EXPECT_EQ(http("POST", "/api/v1/api-profiles/active", "static-secret", R"({"tool":"codex","id":7})").status, 422);

  std::vector<std::string> details;
  for (const auto& a : audit())
    if (a.action == "switch_api_profile") details.push_back(a.status + ":" + a.detail.value_or("").shown(words_for_test()));
  std::sort(details.begin(), details.end());
  // Nine rows: two wrong tool names, the mismatch, the OAuth refusal, the two defaults, the failed
  // write and two successes. The list is in sorted order, as the rows were sorted for the
  // comparison.
  const std::vector<std::string> expected = {
      "error:Codex 切回默认请在桌面端操作", "error:Gemini 切回默认请在桌面端操作", "error:invalid tool",
      "error:invalid tool", "error:oauth profile not allowed remotely", "error:tool_id mismatch",
      "error:写入 settings.json 失败: 只读", "ok:active=(默认)", "ok:active=name-key-claude"};
  EXPECT_EQ(details, expected) << "an unknown profile is not audited";
  for (const auto& a : audit()) EXPECT_EQ(a.detail.value_or("").shown(words_for_test()).find("sk-secret"), std::string::npos);
}

// Runs the folder routes first on this machine, then against a host that is not connected, and
// last against the same host once it has a shell.
TEST_F(GatewayServer, FoldersAreListedAndMadeOnThisMachineAndOnAConnectedHost) {
  start("static-secret");
  const auto home = dir.path() / "home";
  const auto tree = dir.path() / "tree";
  brinvel::testing::EnvGuard env;
  env.set("HOME", home.string());
  for (const auto& d : {home, tree / "z", tree / ".git", dir.path() / "host-home" / "work"})
    std::filesystem::create_directories(d);
  // Mixed case and a leading dot, so that the expected order below tells sorting by lower-cased
  // name from sorting by bytes.
  for (const char* f : {"b", "A", ".env"}) std::ofstream(tree / f) << "x";
  std::filesystem::create_directory_symlink(tree / "z", tree / "link");
  ASSERT_TRUE(sessions::add_recent_project(storage->db, "/srv/app", "local").ok());
  ASSERT_TRUE(sessions::add_recent_project(storage->db, "/srv/other", "remote:h1").ok());
  ssh::CreateRemoteHostInput host;
  host.alias = "box";
  host.hostname = "10.0.0.9";
  host.username = "dev";
  host.authMethod = "key";
  auto host_id = ssh::create_remote_host(storage->db, host);
  ASSERT_TRUE(host_id.ok());
  const std::string remote_ws = "remote:" + host_id.value();
  auto get = [&](const std::string& target) { return http("GET", "/api/v1" + target, "static-secret"); };
  // Marks folders with a trailing slash, so a single list of strings checks order and kind
  // together.
  auto names = [](const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"].get<std::string>() + (e["isDir"].get<bool>() ? "/" : ""));
    return out;
  };

  // A workspace of two spaces counts as not given and falls back to "local".
  auto recent = get("/fs/recent?workspace=%20%20");
  EXPECT_EQ(recent.json()["workspace"], "local");
  EXPECT_EQ(recent.json()["projects"][0].dump().substr(0, 13), R"({"last_used":)");
  EXPECT_EQ(recent.json()["projects"][0]["path"], "/srv/app");
  EXPECT_EQ(get("/fs/recent?workspace=remote:h1").json()["count"], 1);

  auto spaces = get("/fs/workspaces").json();
  ASSERT_EQ(spaces["count"], 2);
  EXPECT_EQ(spaces["workspaces"][0],
            (Json{{"connected", true}, {"detail", nullptr}, {"id", "local"}, {"kind", "local"}, {"name", "本机"}}));
  EXPECT_EQ(spaces["workspaces"][1]["connected"], false);
  EXPECT_EQ(spaces["workspaces"][1]["detail"], "dev@10.0.0.9:22");

  // This machine: directories first, then by lower-cased name; .git left out;
  // a link to a folder is not followed.
  auto listed = get("/fs/list?workspace=local&path=" + text::percent_encode_component(tree.string()));
  ASSERT_EQ(listed.status, 200) << listed.body;
  // "z/" leads because it is the only real folder, though it would be last by name. The link has
  // no slash: it points to a folder but is listed as an entry of its own.
  EXPECT_EQ(names(listed.json()["entries"]), (std::vector<std::string>{"z/", ".env", "A", "b", "link"}));
  EXPECT_EQ(listed.json()["parent"], dir.path().string());
  EXPECT_EQ(listed.json()["roots"][1], (Json{{"isDir", true}, {"name", "主目录"}, {"path", home.string()}}));
  auto at_home = get("/fs/list");
  EXPECT_EQ(at_home.json()["cwd"], home.string());
  // The top folder has no parent, and the member is null rather than left out, so a phone knows
  // that it cannot go further up.
  EXPECT_EQ(get("/fs/list?path=/").json()["parent"], nullptr);
  EXPECT_EQ(get("/fs/list?workspace=remote:&path=/").json()["roots"], Json::array()) << "only \"local\" has roots";
  auto missing = get("/fs/list?path=/no/such/dir");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json(), (Json{{"error", "目录不存在: /no/such/dir"}, {"workspace", "local"}}));
  // The host is known but has no shell yet, so the request fails with the workspace it was for.
  // The audit check at the end looks for this one path.
  auto offline = get("/fs/list?workspace=" + remote_ws + "&path=/srv");
  EXPECT_EQ(offline.json(), (Json{{"error", "远程主机未连接"}, {"workspace", remote_ws}}));

  auto mkdir = [&](const Json& body) { return http("POST", "/api/v1/fs/mkdir", "static-secret", body.dump()); };
  // The name is trimmed before the folder is made, so " new " becomes "new".
  auto made = mkdir({{"parent", tree.string()}, {"name", " new "}});
  EXPECT_EQ(made.json(), (Json{{"path", (tree / "new").string()}, {"workspace", "local"}}));
  EXPECT_TRUE(std::filesystem::is_directory(tree / "new"));
  EXPECT_EQ(mkdir({{"parent", tree.string()}, {"name", "a/b"}}).json()["error"], "名称不能包含路径分隔符");
  EXPECT_EQ(mkdir({{"parent", tree.string()}, {"name", "../escape"}}).status, 400);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape"));
  // A relative folder would be taken against the program's own working
  // folder, and a NUL would cut the path: both are refused before anything
  // is listed or made.
  const auto above = std::filesystem::current_path() / "../..";
  auto relative = mkdir({{"parent", "../.."}, {"name", "brinvel-relative-made"}});
  EXPECT_EQ(relative.status, 422);
  EXPECT_NE(relative.body.find("parent: 路径必须是绝对路径"), std::string::npos) << relative.body;
  EXPECT_FALSE(std::filesystem::exists(above / "brinvel-relative-made"));
  // Both queries are escaped, ..%2F.. and a path ending in %00tail, so the check has to look at
  // the decoded value.
  for (const std::string& query :
       std::vector<std::string>{"path=..%2F..", "path=" + text::percent_encode_component(tree.string()) + "%00tail"}) {
    auto refused = get("/fs/list?" + query);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_NE(refused.body.find("Failed to deserialize query string: path: "), std::string::npos) << refused.body;
  }
  EXPECT_EQ(mkdir({{"parent", tree.string()}, {"name", "new"}}).json()["error"], "目录已存在: new");
  EXPECT_EQ(mkdir({{"parent", "~"}, {"name", "x"}, {"workspace", remote_ws}}).json()["error"], "远程主机未连接");

  // A connected host: its own shell lists and makes the folders; a name with
  // quotes and a dollar stays one word.
  shells->connect(host_id.value(), std::make_shared<brinvel::testing::LocalShell>(dir.path() / "host-home"));
  EXPECT_EQ(get("/fs/workspaces").json()["workspaces"][1]["connected"], true);
  auto remote_list = get("/fs/list?workspace=" + remote_ws + "&path=~");
  ASSERT_EQ(remote_list.status, 200) << remote_list.body;
  EXPECT_EQ(names(remote_list.json()["entries"]), (std::vector<std::string>{"work/"}));
  // Had the shell expanded $HOME or ended the word at the quote, the path sent back and the folder
  // on disk would both differ from the name.
  auto remote_made = mkdir({{"parent", "~"}, {"name", "it's $HOME"}, {"workspace", remote_ws}});
  ASSERT_EQ(remote_made.status, 200) << remote_made.body;
  EXPECT_EQ(remote_made.json()["path"], (dir.path() / "host-home" / "it's $HOME").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "host-home" / "it's $HOME"));
  EXPECT_EQ(mkdir({{"parent", "~"}, {"name", "a/b"}, {"workspace", remote_ws}}).json()["error"], "名称不能包含路径分隔符");
  // A name that reads like an option, or holds a newline, is a folder like
  // any other, and its whole path comes back.
  for (const std::string name : {"-rf", "--help", "-", "x\ny"}) {
    auto dashed = mkdir({{"parent", "~"}, {"name", name}, {"workspace", remote_ws}});
    ASSERT_EQ(dashed.status, 200) << name << " " << dashed.body;
    EXPECT_EQ(dashed.json()["path"], (dir.path() / "host-home" / name).string());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "host-home" / name)) << name;
  }

  size_t errors = 0;
  for (const auto& a : audit())
    if (a.action == "fs_list_dir" && a.status == "error" && a.target == std::optional<std::string>("/srv")) ++errors;
  // Only the listing of the unconnected host asked for /srv, so exactly one row is expected.
  EXPECT_EQ(errors, 1u) << "a failed listing names the path asked for";
}

// Checks what happens to names, sizes and encodings of uploads, with each accepted file written to
// disk.
TEST_F(GatewayServer, UploadsLandInTheDaysFolderUnderCleanedNamesWithinTheirLimit) {
  start("static-secret");
  auto send = [&](const std::string& name, const std::string& content, const std::string& mime = "image/png") {
    Json body = {{"filename", name}, {"mime", mime}, {"content_base64", content}};
    return http("POST", "/api/v1/upload", "static-secret", body.dump());
  };
  const std::string day = time_text::local_now("%Y%m%d");
  struct Case {
    const char* name;
    const char* stored_suffix;
  };
  // Each Chinese character and the inner space turn into one underscore, so " 中文 1.JPG " is stored
  // as "___1.JPG" after trimming. Slashes become underscores too, which keeps "../../etc/passwd"
  // within the day's folder. When nothing usable is left, the name is "file".
  const Case names[] = {{" 中文 1.JPG ", "-___1.JPG"}, {"../../etc/passwd", "-.._.._etc_passwd"}, {"***", "-file"},
                        {"   ", "-file"}, {"report.pdf", "-report.pdf"}};
  for (const auto& c : names) {
    auto r = send(c.name, encoding::base64_encode("hello"));
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    auto j = r.json();
    const std::string stored = j["filename"];
    EXPECT_TRUE(text::ends_with(stored, c.stored_suffix)) << stored;
    // A prefix of 6 + 1 + 8 characters comes before the suffix, whose length includes its hyphen.
    // For "-report.pdf" that makes 15 + 11 = 26.
    EXPECT_EQ(stored.size(), 6 + 1 + 8 + std::string_view(c.stored_suffix).size()) << stored;
    EXPECT_EQ(std::filesystem::path(j["path"].get<std::string>()).parent_path(),
              storage->data_dir / "mobile-uploads" / day);
    EXPECT_EQ(j["size"], 5);
    EXPECT_EQ(j.dump().substr(0, 8), R"({"path":)");
  }
  // Taken before the long names are sent, while the last event still belongs to report.pdf.
  auto ev = payloads("mobile-attachment-received").back();
  EXPECT_EQ(ev["original"], "report.pdf");
  // Names too long for the file system are cut to 255 bytes, the extension kept.
  struct Long {
    std::string name;
    const char* ends_with;
  };
  std::string han;
  // 2000 characters of 3 bytes each, 6000 bytes in all, for a name that is long in bytes and
  // consists only of characters to be replaced.
  for (int i = 0; i < 2000; ++i) han += "中";
  const Long long_names[] = {{std::string(5000, 'a') + ".png", "aaa.png"},
                             {han + ".JPG", "___.JPG"},
                             {"x." + std::string(5000, 'b'), "bbb"},
                             {std::string(300, '.') + "x", "..x"}};
  for (const auto& c : long_names) {
    auto r = send(c.name, encoding::base64_encode("hello"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string stored = r.json()["filename"];
    // 255 bytes is the usual limit for one file name. The prefix counts towards it, so the name
    // itself is cut to fit what remains.
    EXPECT_EQ(stored.size(), 255u) << stored;
    EXPECT_TRUE(text::ends_with(stored, c.ends_with)) << stored;
    EXPECT_TRUE(std::filesystem::is_regular_file(r.json()["path"].get<std::string>()));
  }
  EXPECT_NE(ev["timestamp"].get<std::string>().find('T'), std::string::npos);

  // Exactly the limit is accepted and one byte more is refused. The limit applies to the decoded
  // content, as the encoded text is about a third longer.
  const std::string at_limit(kUploadLimit, 'a');
  EXPECT_EQ(send("big.bin", encoding::base64_encode(at_limit)).status, 200);
  auto over = send("big.bin", encoding::base64_encode(at_limit + "a"));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.json()["error"], "文件超过 12 MB 上限");
  // A data URL prefix, a line break inside the text and missing padding: the decoder is strict and
  // takes none of them.
  for (const std::string bad : {"data:image/png;base64,aGVsbG8=", "aGVs\nbG8=", "aGVsbG8"}) {
    auto r = send("x", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(text::starts_with(r.json().value("error", ""), "base64 解码失败: ")) << r.body;
  }
  EXPECT_EQ(send("x", "").json()["error"], "content_base64 不能为空");
  // The name is refused where the body is read, by its declared type.
  auto nameless = send("", "aGk=");
  EXPECT_EQ(nameless.status, 422);
  EXPECT_NE(nameless.body.find("filename: 文件名不能为空"), std::string::npos) << nameless.body;
  EXPECT_EQ(send("note.txt", "aGk=", "").status, 200) << "the type is passed on, never judged";

  // Large bodies: refused unread without a token, and on every other route.
  const std::string big = Json{{"filename", "x"}, {"mime", ""}, {"content_base64", std::string(3 << 20, 'A')}}.dump();
  EXPECT_EQ(http("POST", "/api/v1/upload", "", big).status, 401);
  EXPECT_EQ(http("POST", "/api/v1/fs/mkdir", "static-secret", big).status, 413);

  size_t ok_rows = 0;
  for (const auto& a : audit())
    if (a.action == "upload" && a.status == "ok") {
      ++ok_rows;
      EXPECT_NE(a.detail.value_or("").shown(words_for_test()).find(" bytes \u00b7 "), std::string::npos);
    }
  // 5 short names, 4 long ones, the file at the limit and note.txt make 11 rows.
  EXPECT_EQ(ok_rows, std::size(names) + std::size(long_names) + 2) << "refusals are not audited";
}

// Covers two routes that depend on stored data: speech recognition on its settings and the list of
// agents on the versions recorded for them.
TEST_F(GatewayServer, SpeechIsRecognisedByTheConfiguredServiceAndProvidersFromRecordedVersions) {
  start("static-secret");
  auto say = [&](const Json& body) { return http("POST", "/api/v1/asr/transcribe", "static-secret", body.dump()); };
  // Empty audio and an empty type are refused before the missing key is noticed, as no key is
  // stored yet.
  EXPECT_EQ(say({{"audio_base64", ""}, {"mime", "audio/wav"}}).json()["error"], "audio_base64 不能为空");
  EXPECT_EQ(say({{"audio_base64", "AA=="}, {"mime", ""}}).json()["error"], "mime 不能为空");
  auto no_key = say({{"audio_base64", "AA=="}, {"mime", "audio/wav"}});
  EXPECT_EQ(no_key.status, 500);
  EXPECT_EQ(no_key.json()["error"], "参数无效: ASR API Key 未配置");

  proxies::testing::StandinUpstream service;
  // A local server takes the place of the speech service and gives a fixed chat completion, so the
  // route's request and its reading of the reply run for real.
  service.answer = [](const proxies::testing::StandinUpstream::Request&, proxies::testing::StandinUpstream::Responder& w) {
    w.reply(200, "application/json", R"({"choices":[{"message":{"content":"打开终端"}}]})");
  };
  // The settings are stored after the gateway has started, so the route must read them when it is
  // called.
  ASSERT_TRUE(db::store_setting(storage->db, "asr.apiKey", "sk-asr-secret").ok());
  ASSERT_TRUE(db::store_setting(storage->db, "asr.baseUrl", service.origin()).ok());
  auto heard = say({{"audio_base64", "AA=="}, {"mime", "audio/wav"}, {"language", nullptr}});
  EXPECT_EQ(heard.status, 200) << heard.body;
  EXPECT_EQ(heard.json(), (Json{{"text", "打开终端"}}));
  EXPECT_EQ(service.count(), 1u);
  bool counted = false;
  // The detail counts characters, not bytes: the recognised text is 4 characters but 12 bytes in
  // UTF-8.
  for (const auto& a : audit()) counted |= a.action == "asr_transcribe" && a.detail && a.detail->shown(words_for_test()) == "识别 4 字符";
  EXPECT_TRUE(counted);

  // Agents: every registered one, installed only with a recorded version.
  auto store = providers::make_tool_store(storage->db);
  ASSERT_TRUE(store->record_tool_detection("claude-code", "Claude Code", "claude", std::string("2.1.0")).ok());
  // An empty version is recorded but does not count as installed, and the phone sees it as null.
  ASSERT_TRUE(store->record_tool_detection("codex", "Codex", "codex", std::string("")).ok());
  auto list = http("GET", "/api/v1/providers", "static-secret").json();
  const auto registered = providers::build_provider_registry()->list().size();
  // Compared with the registry itself, so that adding an agent does not break this test.
  EXPECT_EQ(list["count"], registered);
  std::map<std::string, Json> by_id;
  for (const auto& p : list["providers"]) by_id[p["id"]] = p;
  EXPECT_EQ(by_id["claude-code"]["isInstalled"], true);
  EXPECT_EQ(by_id["claude-code"]["version"], "2.1.0");
  EXPECT_EQ(by_id["codex"]["isInstalled"], false);
  EXPECT_EQ(by_id["codex"]["version"], nullptr);
  EXPECT_EQ(by_id["gemini"]["isEnabled"], true);
  EXPECT_EQ(list["providers"][0].dump().substr(0, 16), R"({"defaultModel":)");
}

// Writes one transcript to two places, this machine and a connected host, and expects the same
// reply from both except for the ids. The sessions that have nothing to read come last, each with
// a note saying why.
TEST_F(GatewayServer, SessionMessagesAreReadFromTheTranscriptHereOrOnTheHostFromTheLastClear) {
  start("static-secret");
  brinvel::testing::EnvGuard env;
  env.set("HOME", (dir.path() / "home").string()).set("CLAUDE_CONFIG_DIR", (dir.path() / "claude").string());
  const std::string project = "/work/app";
  // One character above the 2000 at which a tool result is cut, the smallest input that shows the
  // cut.
  const std::string long_result(2001, 'r');
  // The entries are chained by parentUuid and contain two compaction boundaries, so reading must
  // start at the second, s2, and leave out the questions before it. The tail holds what has to be
  // skipped or kept with care: interruption texts, a line that is no JSON, an empty line, a
  // summary and a blank message.
  const std::vector<std::string> lines = {
      R"({"type":"user","uuid":"u1","timestamp":"t1","message":{"content":"first question"}})",
      R"({"type":"system","subtype":"compact_boundary","uuid":"s1","parentUuid":"u1","timestamp":"t2"})",
      R"({"type":"user","uuid":"u2","parentUuid":"s1","timestamp":"t3","message":{"content":"second question"}})",
      R"({"type":"system","subtype":"compact_boundary","uuid":"s2","parentUuid":"u2","timestamp":"t4"})",
      R"({"type":"user","uuid":"u3","parentUuid":"s2","timestamp":"t5","message":{"content":"hello"}})",
      R"({"type":"assistant","uuid":"a1","parentUuid":"u3","timestamp":"t6","message":{"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Let me look"},{"type":"tool_use","id":"x","input":{"cmd":"ls"}}]}})",
      R"({"type":"user","uuid":"u4","parentUuid":"a1","timestamp":"t7","message":{"content":[{"type":"tool_result","tool_use_id":"x","content":")" +
          long_result + R"("}]}})",
      R"({"type":"user","uuid":"u5","parentUuid":"u4","timestamp":"t8","message":{"content":" [Request interrupted by user] "}})",
      R"({"type":"assistant","uuid":"a2","parentUuid":"u5","timestamp":"t9","message":{"content":"[Request interrupted by user]"}})",
      "not json",
      "",
      R"({"type":"summary","summary":"x"})",
      R"({"type":"user","uuid":"u6","parentUuid":"a2","timestamp":"t9z","message":{"content":"   "}})",
  };
  std::string transcript;
  for (const auto& l : lines) transcript += l + "\n";
  // Puts the transcript where the agent keeps it: below projects, in a folder named after the
  // encoded project path, in a file named after the agent's session id.
  auto place = [&](const std::filesystem::path& claude_dir, const std::string& sid) {
    auto folder = claude_dir / "projects" / providers::claude::encode_claude_project_dir(project);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (sid + ".jsonl")) << transcript;
  };
  auto make = [&](std::optional<std::string> sid, std::optional<std::string> path, const std::string& ws = "local") {
    sessions::CreateSessionInput in;
    in.title = "s";
    in.provider_id = "claude-code";
    in.project_path = path;
    in.claude_session_id = sid;
    in.workspace_id = ws;
    auto s = sessions::create_session(storage->db, in);
    EXPECT_TRUE(s.ok());
    return s.ok() ? s.value().id : std::string();
  };
  // The local copy goes to the folder that CLAUDE_CONFIG_DIR names, the other to .claude in the
  // host's home. The ids differ, so a read on the wrong machine finds no file.
  place(dir.path() / "claude", "sid-local");
  place(dir.path() / "host-home" / ".claude", "sid-remote");
  auto sessions_of_host = std::make_shared<sessions::RemoteHosts>();
  gateway->stop();
  {
    // The gateway takes its dependencies when it is constructed, so adding one means building a
    // new gateway from a copy of the old one's. The old one was stopped first, and start() then
    // finds the port of the new one.
    GatewayDeps deps = gateway->deps();
    deps.remote_sessions = [sessions_of_host] { return sessions_of_host; };
    gateway = std::make_shared<Gateway>(std::move(deps));
  }
  start("static-secret");
  auto read = [&](const std::string& id) { return http("GET", "/api/v1/sessions/" + id + "/messages", "static-secret"); };

  const std::string remote = make("sid-remote", project, "remote:h1");
  // Read while h1 is not connected: the reply is an empty list with a note, so a phone can still
  // open the conversation.
  EXPECT_EQ(read(remote).json(),
            (Json{{"messages", Json::array()}, {"note", "remote host not connected"}, {"session_id", remote}}));
  // The host has an environment of its own: this machine's CLAUDE_CONFIG_DIR is not its.
  sessions_of_host->connect("h1", sessions::shell_remote_host(
                                      std::make_shared<brinvel::testing::LocalShell>(
                                          dir.path() / "host-home", std::map<std::string, std::string>{},
                                          std::vector<std::string>{"CLAUDE_CONFIG_DIR"}),
                                      "h1", nullptr));
  for (const std::string& id : {make("sid-local", project), remote}) {
    auto r = read(id);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"blocks_messages", "claude_session_id", "count", "messages",
                                              "project_path", "session_id"}));
    // Five entries. The tool result u4 has no text of its own and is left out, and so is the
    // interruption u5, while the assistant's a2 stays. The thinking part is dropped, and a tool
    // call without a name shows as "tool". A blank message is kept here.
    const Json expected_history = Json::array({
        Json{{"content", "── 对话已压缩 /compact ──"}, {"role", "system"}, {"timestamp", "t4"}},
        Json{{"content", "hello"}, {"role", "human"}, {"timestamp", "t5"}},
        Json{{"content", "Let me look\n[使用工具: tool]"}, {"role", "assistant"}, {"timestamp", "t6"}},
        Json{{"content", "[Request interrupted by user]"}, {"role", "assistant"}, {"timestamp", "t9"}},
        Json{{"content", "   "}, {"role", "human"}, {"timestamp", "t9z"}},
    });
    EXPECT_EQ(j["messages"], expected_history) << id;
    EXPECT_EQ(j["count"], 5);
    // Four entries, since this view differs from the one above: the tool result is included, cut
    // to 2000 characters with a note, while the interruption a2 and the blank u6 are not. The tool
    // call keeps its input as a block of its own.
    const Json expected_blocks = Json::array({
        Json{{"blocks", Json::array({Json{{"text", "── 对话已压缩 /compact ──"}, {"type", "text"}}})},
             {"role", "system"},
             {"timestamp", "t4"}},
        Json{{"blocks", Json::array({Json{{"text", "hello"}, {"type", "text"}}})}, {"role", "human"}, {"timestamp", "t5"}},
        Json{{"blocks", Json::array({Json{{"text", "Let me look"}, {"type", "text"}},
                                     Json{{"input", {{"cmd", "ls"}}}, {"name", "tool"}, {"type", "tool_use"}}})},
             {"role", "assistant"},
             {"timestamp", "t6"}},
        Json{{"blocks", Json::array({Json{{"is_error", false},
                                          {"text", std::string(2000, 'r') + "\n\n…[已截断，超过 2000 字符]"},
                                          {"type", "tool_result"}}})},
             {"role", "human"},
             {"timestamp", "t7"}},
    });
    EXPECT_EQ(j["blocks_messages"], expected_blocks) << id;
  }
  const std::string no_sid = make(std::nullopt, project);
  // The notes name the first thing that is missing: the agent's session id, then the project path,
  // then the file itself, with a text of its own for a host. Only a session that does not exist is
  // a 404.
  EXPECT_EQ(read(no_sid).json()["note"], "session has no claude_session_id");
  EXPECT_EQ(read(make("sid-x", std::string(""))).json()["note"], "session has no project_path");
  EXPECT_EQ(read(make("sid-missing", project)).json()["note"], "jsonl file not found");
  EXPECT_EQ(read(make("sid-gone", project, "remote:h1")).json()["note"], "remote jsonl not found");
  EXPECT_EQ(read("nope").status, 404);
  EXPECT_EQ(read("nope").json(), (Json{{"error", "session not found"}}));
}
