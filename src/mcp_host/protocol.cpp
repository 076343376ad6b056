/*
 * Answers MCP's JSON-RPC messages. A message is first screened, which either settles it at once or
 * yields its method and id, then routed by method name to a handler whose value or RpcError is
 * wrapped in a reply under that id. Tool calls and resource requests go on to the session's
 * backend, and the envelope that comes back is turned into a tool result, a resource or a failure.
 * Replies leave as a document or directly as wire text; both forms share the screening and routing
 * and must produce the same bytes. The data shared between sessions here is built on first use and
 * then just read.
 */
#include "mcp_host/protocol.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "base/json_string.h"
#include "base/quoted_values.h"
#include "base/text.h"
#include "database/json_strict.h"
#include "mcp_host/catalogue.h"
#include "mcp_host/prompts.h"
#include "mcp_tool/tool.h"

namespace brinvel {
namespace mcp_host {
// A tag that is declared and needs no definition: it just selects the FailureSink specialisation
// below. That specialisation belongs to the enclosing namespace, which is why mcp_host is closed
// and opened again around it.
struct RpcErrorMember;
}

// A JSON-RPC error of the MCP wire carries a failure's words in its
// "message", with the long values of the call's arguments they quote cut
// (the arguments an agent sent may be 100 KB it need not read back).
template <>
struct FailureSink<mcp_host::RpcErrorMember> {
  // Adds "message" to an error member whose "code" the caller has already set. A null `quoted`
  // means the failure has no arguments to cut, so the words go out unchanged.
  static void write(Json& member, const mcp_host::RpcError& e) {
    const std::string& words = e.message.shown(FailureText::Key());
    member["message"] = e.quoted.is_null() ? words : cut_quoted_values(words, e.quoted);
  }
};

}  // namespace brinvel

namespace brinvel::mcp_host {

namespace {

// Sent to the agent by initialize and server/discover. Each entry is one line of the text without
// its newline, and an empty entry gives a blank line. The tool names in it are plain words that
// nothing here checks against the router, so renaming a tool means editing this text too.
constexpr const char* kInstructionLines[] = {
    "# Brinvel（岚序）MCP —— 本机 AI 协作上下文中枢",
    "",
    "用户本机的 AI CLI 管家：沉淀了他与各 AI CLI 的会话历史、代码片段、Token 用量、API Profile、",
    "项目记忆，还内置一个可编程的预览浏览器。apiKey / token 这类凭据你永远拿不到，也别问用户要。",
    "",
    "## 何时主动调（别等用户问\"你能不能\"）",
    "",
    "- 「上次 / 之前怎么弄的」「我那个 X 项目 / 会话 / 片段」「这个月花了多少 token」",
    "- 用户贴来 `brinvel-session://` 开头的串 → `resolve_session_ref(ref=整串)` 直读正文，跨实例可用",
    "- 「打开 / 访问 + 任意网站名或网址」「测登录流程」「抓数据」「在页面上点 / 填」→ `browser_*` 一族",
    "- 「启动后端 / 前端 / 跑起来 / 起 dev server」→ `resolve_and_start_task`，别自己在 shell 里 spawn",
    "- 「看看 X 项目 / 改 X 项目里的 Y」而 X 不是你当前工作目录 → `inspect_project` 起手，不用切目录",
    "- 「派个活给另一个会话 / 让另一个 CLI 去做 X / 盯着它跑完」→ `start_agent_session` /",
    "  `send_to_session` / `watch_session`（判会话在不在跑用 `get_session_status`，别拿对话内容推）",
    "- 看到 `clipboard_img_<uuid>.png` 这类路径 = 用户刚粘了张图要你看，先读图再答，别当普通文本",
    "",
    "本段只给「何时想到用哪个工具」的信号；**每个工具的参数、边界、踩坑写在它自己的描述里**，",
    "真要用时看那里，别因为这里没写就不敢用。",
    "",
    "## 找历史：先索引、后详情（省 token）",
    "",
    "`list_memories`（最省）→ `search_sessions` / `list_sessions`（拿 id）→",
    "`read_session_transcript(id, grep=关键词)`（最贵，最多读 1-2 个）。够用就停，别一上来就读正文。",
    "",
    "## 网页一律走内置浏览器",
    "",
    "`browser_open(url)` → `browser_wait_for` → `browser_snapshot`（轻，先看清页面有什么）→",
    "`browser_click` / `browser_type` / `browser_eval` 操作 → `browser_eval_result` 求值断言。",
    "- 「打开谷歌」= 打开 https://www.google.com 这个**网站**，不是启动 Chrome 程序。除非用户明确要「用 Chrome /",
    "  系统浏览器打开」或要真实 Chrome 抓包，否则别让外部浏览器工具接管这类请求。",
    "- 先 `browser_snapshot` 再考虑 `browser_screenshot` —— 截图是给人看排版用的，更贵。",
    "- 窗口最小化 / 被遮挡都不影响导航点击读取（走 CDP + DOM）；只有截图和坐标类点击看可见性。",
    "- 用户问「我刚在预览窗里点了什么 / 填了什么」→ 必用 `browser_recording_get` 拿真实操作序列，别脑补。",
    "",
    "## 报错的 [前缀] 决定下一步，别一律重试",
    "",
    "- `[error]` 工具内部出错（最常见）→ 先读错误正文，别拿同样的参数无脑重试",
    "- `[timeout]` 超时（页面求值、等待条件、主应用没响应）→ 等 30s **只重试一次**，再不行换路径",
    "- `[notfound]` id / 名字 / 页面元素不存在 → 先调对应 `list_*` 或 `browser_snapshot` 拿准确的再来",
    "- `[unsupported]` 该平台 / 环境**永久不支持** → **立刻换路径，重试多少次都不会成功**",
    "- `[denied]` 被策略拒绝 → 请用户去岚序放行档位，**不要重试**",
    "- `[approval]` 已进审批队列 → 请用户在岚序弹窗点放行，不重试也不追问",
    "- `[blocked]` 命中危险操作黑名单 → 换个做法，别硬试",
    "",
    "## 安全",
    "",
    "只读工具尽管调。改动型（`save_snippet` / `switch_api_profile` / `add_memory` / 写项目文件）",
    "走本机审批 + 审计，动手前先跟用户确认。绝不展示或推断用户的 apiKey。",
};

// An empty object announces that the feature exists without claiming optional extras such as
// change notifications or subscriptions. Leaving a key out would tell clients not to use that
// group of methods.
Json capabilities() {
  Json c = Json::object();
  c["prompts"] = Json::object();
  c["resources"] = Json::object();
  c["tools"] = Json::object();
  return c;
}

Json server_identity(const std::string& name) {
  Json info = Json::object();
  info["name"] = name;
  info["version"] = kServerVersion;
  return info;
}

// Gives the handlers an object in every case: missing params, or params of another type such as an
// array, read as empty. The reference points into `message` or at the static, so `message` must
// outlive its use.
const Json& params_of(const Json& message) {
  static const Json empty = Json::object();
  auto it = message.find("params");
  return it != message.end() && it->is_object() ? *it : empty;
}

Json text_result(const FailureText& text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

// A tools/call the router accepted, as far as the backend's answer: its
// envelope, or the text of a call it could not make.
Result<Result<Json>, RpcError> run_tool_call(McpServer& server, const Json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return RpcError{kInvalidParams, "failed to deserialize parameters: missing field `name`"};
  // Absent and null arguments both mean "no arguments" and reach the decoder as an empty object.
  // Anything else that is not an object is refused before a tool is looked up.
  Json args = Json::object();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return RpcError{kInvalidParams, "failed to deserialize parameters: arguments is not an object"};
    args = *a;
  }
  const auto& router = mcp_tool_router();
  const ToolRoute* route = router.find(name->get_ref<const std::string&>());
  if (!route) return RpcError{kInvalidParams, "tool not found"};
  // Arguments are decoded before the backend is touched, so a malformed call ends as a -32602
  // protocol error and has no effect. `args` travels with that error because the decoder's words
  // may quote long values from it.
  auto forwarded = router.decode_args(*route, args);
  if (!forwarded.ok())
    return RpcError{kInvalidParams, "failed to deserialize parameters: " + forwarded.error().text(), args};
  // The backend's Result becomes the success value of the outer one, even when it holds a failure.
  // The outer error thus means "the request was wrong" and the inner one "the call could not be
  // made", which callers report in different ways.
  return server.backend->call(route->name, *forwarded);
}

// The call's arguments as given (for quoting them cut in a failure).
const Json& given_arguments(const Json& params) {
  // Returns the member untouched, so it may be null. Both callers ask after run_tool_call has
  // accepted the params, which rules out values other than an object or null.
  static const Json none = Json::object();
  auto a = params.find("arguments");
  return a != params.end() ? *a : none;
}

// A failed result quotes the call's long values cut (base/quoted_values.h),
// whichever tool worded it.
Json tool_result_of(const Result<Json>& reply, const Json& args) {
  // A call the backend could not make is a failed tool result, never a protocol error.
  Json result = reply.ok() ? tool_result_from_envelope(*reply) : text_result(reply.error().text(), true);
  // Just failures are cut. A successful result that happens to repeat a long argument, such as a
  // file's content, must reach the agent whole.
  if (result.value("isError", false))
    for (auto& item : result["content"])
      if (auto text = item.find("text"); text != item.end() && text->is_string())
        *text = cut_quoted_values(text->get<std::string>(), args);
  return result;
}

// A refused request leaves here as an RpcError through TRY_ASSIGN; everything else becomes a
// result, including a tool's failure. handle_message_text takes the same two steps itself to get
// at the envelope between them, so a change here has to be made there as well.
Result<Json, RpcError> call_tool(McpServer& server, const Json& params) {
  TRY_ASSIGN(auto reply, run_tool_call(server, params));
  return tool_result_of(reply, given_arguments(params));
}

// Null means "leave this entry out". The uri and name must be strings; an optional member of the
// wrong type is dropped without losing the entry, and unknown members are not copied. For example
// {"uri":"a","name":"b","mimeType":5} becomes {"uri":"a","name":"b"}.
Json resource_from_json(const Json& e) {
  if (!e.is_object()) return Json();
  auto uri = e.find("uri");
  auto name = e.find("name");
  if (uri == e.end() || !uri->is_string() || name == e.end() || !name->is_string()) return Json();
  Json r = Json{{"uri", *uri}, {"name", *name}};
  if (auto d = e.find("description"); d != e.end() && d->is_string()) r["description"] = *d;
  if (auto m = e.find("mimeType"); m != e.end() && m->is_string()) r["mimeType"] = *m;
  return r;
}

// A failed backend call is an error, but data of an unexpected shape gives an empty list, and one
// malformed entry does not cost the client the others. The backend's order is kept.
Result<Json, RpcError> protocol_list_resources(McpServer& server) {
  auto data = mcp_backend_call_json(server, "__list_brinvel_resources", Json::object());
  if (!data.ok()) return data.error();
  Json out = Json::array();
  if (data->is_object())
    if (auto list = data->find("resources"); list != data->end() && list->is_array())
      for (const auto& e : *list)
        if (auto r = resource_from_json(e); !r.is_null()) out.push_back(std::move(r));
  return Json{{"resources", std::move(out)}};
}

Result<Json, RpcError> protocol_read_resource(McpServer& server, const Json& params) {
  auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string())
    return RpcError{kInvalidParams, "failed to deserialize parameters: missing field `uri`"};
  auto data = mcp_backend_call_json(server, "__read_brinvel_resource", Json{{"uri", *uri}});
  if (!data.ok()) return data.error();
  // Reads a string member of the backend's data; data that is no object, a missing key and a value
  // of another type all count as absent. The fallbacks below then apply: the uri the client asked
  // for, no mimeType, and an empty text.
  auto member = [&](const char* key) -> std::optional<std::string> {
    if (!data->is_object()) return std::nullopt;
    auto it = data->find(key);
    if (it == data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Json item = Json{{"uri", member("uri").value_or(uri->get<std::string>())}};
  if (auto m = member("mimeType")) item["mimeType"] = *m;
  item["text"] = member("text").value_or("");
  return Json{{"contents", Json::array({std::move(item)})}};
}

Result<Json, RpcError> get_prompt(const Json& params) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string())
    return RpcError{kInvalidParams, "failed to deserialize parameters: missing field `name`"};
  Json args = Json::object();
  // Unlike tools/call, arguments that are not an object are ignored here instead of refused; the
  // prompt is then rendered as if none had been given.
  if (auto a = params.find("arguments"); a != params.end() && a->is_object()) args = *a;
  auto text = render_prompt(name->get<std::string>(), args);
  if (!text) return RpcError{kInvalidParams, "未知 prompt: " + name->get<std::string>()};
  Json message = Json{{"role", "user"}, {"content", Json{{"type", "text"}, {"text", *text}}}};
  return Json{{"messages", Json::array({std::move(message)})}};
}

// Matches method names exactly and expects `params` to be an object, which params_of guarantees.
// Nothing records that initialize has taken place, so each request is answered on its own. An
// unknown method fails with its own name as the message.
Result<Json, RpcError> route(McpServer& server, const std::string& method, const Json& params) {
  if (method == "initialize") {
    // A missing or non-string version leaves `asked` empty, which matches no known version, so the
    // client is offered the default instead of an error.
    std::string asked;
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) asked = v->get<std::string>();
    return server_info(server.name, negotiate_protocol_version(asked));
  }
  if (method == "server/discover") {
    // No protocolVersion is passed here: discovery lists what the server knows and agrees on
    // nothing.
    Json r = server_info(server.name);
    r["supportedVersions"] = known_protocol_versions();
    return r;
  }
  if (method == "ping") return Json::object();
  if (method == "tools/list") return Json{{"tools", mcp_tool_router().sorted_definitions()}};
  if (method == "tools/call") return call_tool(server, params);
  if (method == "prompts/list") return Json{{"prompts", prompt_list()}};
  if (method == "prompts/get") return get_prompt(params);
  if (method == "resources/list") return protocol_list_resources(server);
  if (method == "resources/read") return protocol_read_resource(server, params);
  // This and completion/complete have nothing to offer but still answer with empty lists, so a
  // client that probes them gets a result and not -32601.
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "completion/complete") return Json{{"completion", Json{{"values", Json::array()}}}};
  return RpcError{kMethodNotFound, method};
}

}  // namespace

const std::vector<std::string>& known_protocol_versions() {
  // The position matters as well as the content: negotiate_protocol_version excludes whatever
  // stands last. Appending a newer version therefore makes the present last one negotiable.
  static const std::vector<std::string> v = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
  return v;
}

std::string negotiate_protocol_version(std::string_view requested) {
  const auto& known = known_protocol_versions();
  // Versions are zero-padded year-month-day strings, so comparing them as text orders them by age.
  // "2025-03-26" is below the last entry and in the list, so it is echoed; "2026-07-28" is the
  // last entry, fails the first test and gets the default, as does a string that is not listed.
  if (requested < known.back() && std::find(known.begin(), known.end(), requested) != known.end())
    return std::string(requested);
  return kDefaultProtocolVersion;
}

const std::string& server_instructions() {
  // Joined once, on the first call; C++ makes that initialisation safe when several threads arrive
  // together. Later calls return the same string, and the last line ends in a newline like the
  // others.
  static const std::string text = [] {
    std::string t;
    for (const char* line : kInstructionLines) {
      t += line;
      t += '\n';
    }
    return t;
  }();
  return text;
}

Json server_info(const std::string& name, std::optional<std::string> protocol_version) {
  Json r = Json::object();
  r["capabilities"] = capabilities();
  r["instructions"] = server_instructions();
  if (protocol_version) r["protocolVersion"] = *protocol_version;
  r["serverInfo"] = server_identity(name);
  return r;
}

// Callers that could not establish an id pass nullptr, which is written as "id": null, as JSON-RPC
// asks when the request cannot be identified.
Json rpc_error_reply(const Json& id, const RpcError& e) {
  Json member = Json{{"code", e.code}};
  FailureSink<RpcErrorMember>::write(member, e);
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(member)}};
}

std::string wire_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json rpc_result_reply(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

namespace {

// Expects an object; callers swap anything else for an empty one. Missing or non-string members
// fall back to kind "error" and the text "未知错误", so a malformed envelope still yields a readable
// failure.
FailureText envelope_failure_text(const Json& envelope) {
  auto kind = envelope.find("kind");
  auto error = envelope.find("error");
  std::string k = kind != envelope.end() && kind->is_string() ? kind->get<std::string>() : "error";
  std::string m = error != envelope.end() && error->is_string() ? error->get<std::string>() : "未知错误";
  return mcp_tool::failure_text(k, m);
}

// Success requires a boolean true. A missing "ok", the string "true" or the number 1 all count as
// failure, as does an envelope that is no object.
bool envelope_ok(const Json& envelope) {
  if (!envelope.is_object()) return false;
  auto ok = envelope.find("ok");
  return ok != envelope.end() && ok->is_boolean() && ok->get<bool>();
}

Json text_content(Json text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

}  // namespace

// String data becomes the text as it is, without quotes; other data is printed as JSON indented by
// two, and missing data gives the text "null". handle_message_text writes these same cases by
// hand, so the two must be changed together.
Json tool_result_from_envelope(const Json& envelope) {
  if (envelope_ok(envelope)) {
    auto data = envelope.find("data");
    static const Json none;
    const Json& value = data != envelope.end() ? *data : none;
    std::string text = value.is_string() ? value.get<std::string>() : value.dump(2);
    return Json{{"content", text_content(text)}, {"isError", false}};
  }
  return Json{{"content", text_content(envelope_failure_text(envelope.is_object() ? envelope : Json::object()))},
              {"isError", true}};
}

// Returns the data itself, null when the envelope has none. Unlike a tool call, where a failed
// envelope is still a result, a failure here becomes a protocol error, because the resource
// methods have no result form for it.
Result<Json, RpcError> mcp_backend_call_json(McpServer& server, const std::string& tool, const Json& args) {
  auto r = server.backend->call(tool, args);
  if (!r.ok()) return RpcError{kInternalError, r.error().text()};
  const Json& envelope = *r;
  if (envelope_ok(envelope)) {
    auto data = envelope.find("data");
    return data != envelope.end() ? *data : Json();
  }
  return RpcError{kInternalError, envelope_failure_text(envelope.is_object() ? envelope : Json::object())};
}

// Looser than screen(): neither the id's type nor the "jsonrpc" version is checked. A message that
// passes here may still be answered with "Invalid Request".
bool is_request(const Json& message) {
  return message.is_object() && message.contains("method") && message.contains("id");
}

bool is_initialize_request(const Json& message) {
  if (!is_request(message)) return false;
  const auto& m = message.at("method");
  return m.is_string() && m.get<std::string>() == "initialize";
}

namespace {

// A message judged before it is routed: a request to route (its method and
// id), or the answer it gets at once (none for a notification).
struct Screened {
  // Both pointers point into the screened message, which must stay alive and unchanged while they
  // are used. They are set together; when `method` is null the message is not routed and `reply`
  // alone decides whether anything is sent.
  const std::string* method = nullptr;
  const Json* id = nullptr;
  std::optional<Json> reply;
};

// The order of the checks settles which id an error carries: the id's type is tested before the
// version, so the later errors can echo an id known to be valid.
Screened screen(const Json& message) {
  if (!message.is_object()) return {nullptr, nullptr, rpc_error_reply(nullptr, {kInvalidRequest, "Invalid Request"})};
  auto method = message.find("method");
  auto id = message.find("id");
  bool has_id = id != message.end();
  if (method == message.end()) {
    // A reply to a request of ours (we send none), or garbage without an id.
    if (message.contains("result") || message.contains("error")) return {};
    return {nullptr, nullptr, rpc_error_reply(has_id ? *id : Json(), {kInvalidRequest, "Invalid Request"})};
  }
  // A null or fractional id is refused too. The error carries a null id because the one received
  // cannot be used for matching a reply.
  if (has_id && !(id->is_string() || id->is_number_integer()))
    return {nullptr, nullptr,
            rpc_error_reply(nullptr, {kInvalidRequest, "Invalid Request: id must be a string or an integer"})};
  auto version = message.find("jsonrpc");
  if (!method->is_string() || version == message.end() || *version != "2.0") {
    // Without an id a malformed message counts as a notification, which must not be answered, not
    // even with an error.
    if (!has_id) return {};
    return {nullptr, nullptr, rpc_error_reply(*id, {kInvalidRequest, "Invalid Request"})};
  }
  // Notifications (initialized, cancelled, progress, roots changed) need no answer.
  if (!has_id) return {};
  return {&method->get_ref<const std::string&>(), &*id, std::nullopt};
}

}  // namespace

// Builds the reply as a document, which batches need in order to collect several into one array.
// Single messages take handle_message_text instead.
std::optional<Json> handle_message(McpServer& server, const Json& message) {
  auto screened = screen(message);
  if (!screened.method) return std::move(screened.reply);
  auto answer = route(server, *screened.method, params_of(message));
  if (!answer.ok()) return rpc_error_reply(*screened.id, answer.error());
  return rpc_result_reply(*screened.id, std::move(answer).value());
}

namespace {

// Appends `value` as value.dump(2) writes it, escaped as the inside of a JSON
// string: the text of a tool result goes into the reply without being
// written out once on its own first. False where a string of the value is
// not valid UTF-8, which dump(2) refuses; what was appended is then of no use.
bool append_pretty_escaped(std::string& out, const Json& value, std::size_t depth, std::string& scratch) {
  // Writes a string or key escaped twice: once as JSON of the data, once as part of the enclosing
  // JSON string. For a"b the scratch holds a\"b and the output gets \"a\\\"b\". The scratch buffer
  // comes from the caller so that its memory is reused across the whole recursion.
  auto text = [&](const std::string& s) {
    if (!text::is_valid_utf8(s)) return false;
    scratch.clear();
    append_json_escaped(scratch, s);
    out += "\\\"";
    append_json_escaped(out, scratch);
    out += "\\\"";
    return true;
  };
  // Appends a backslash and an n, not a real newline, because the output is the inside of a JSON
  // string. Level 2 gives \n followed by four spaces.
  auto indent = [&](std::size_t level) {
    out += "\\n";
    out.append(2 * level, ' ');
  };
  switch (value.type()) {
    // Mirrors the layout of dump(2): an empty object stays "{}", members sit one level deeper and
    // the closing brace returns to `depth`. {"a":[1]} at depth 0 becomes {\n  \"a\": [\n    1\n
    // ]\n}. Braces, commas and colons need no escape.
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        if (!text(it.key())) return false;
        out += ": ";
        if (!append_pretty_escaped(out, it.value(), depth + 1, scratch)) return false;
      }
      indent(depth);
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        if (!append_pretty_escaped(out, element, depth + 1, scratch)) return false;
      }
      indent(depth);
      out += ']';
      return true;
    }
    case Json::value_t::string:
      return text(value.get_ref<const std::string&>());
    case Json::value_t::binary:
      // Nothing a tool answers; the document's own text decides.
      return false;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return true;
    // Kept apart from the signed case so that values above the signed 64-bit maximum print
    // correctly.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return true;
    default:
      // A float holds nothing to escape; its digits are the library's.
      out += value.dump();
      return true;
  }
}

}  // namespace

std::optional<std::string> handle_message_text(McpServer& server, const Json& message) {
  auto screened = screen(message);
  if (!screened.method) {
    if (!screened.reply) return std::nullopt;
    return wire_text(*screened.reply);
  }
  // Methods other than tools/call gain nothing from direct writing, so they take the same route as
  // in handle_message and are dumped at the end.
  if (*screened.method != "tools/call") {
    auto answer = route(server, *screened.method, params_of(message));
    return wire_text(answer.ok() ? rpc_result_reply(*screened.id, std::move(answer).value())
                                 : rpc_error_reply(*screened.id, answer.error()));
  }
  auto reply = run_tool_call(server, params_of(message));
  if (!reply.ok()) return wire_text(rpc_error_reply(*screened.id, reply.error()));
  // The first test must come first, since the envelope exists only if the backend answered.
  // Failures go through tool_result_of because their text needs its quoted arguments cut.
  if (!reply->ok() || !envelope_ok(**reply))
    return wire_text(rpc_result_reply(*screened.id, tool_result_of(*reply, given_arguments(params_of(message)))));
  // The usual answer, a tool's data, is written straight as the text of the
  // result: the data's JSON goes into the reply escaped once, instead of
  // becoming a document of its own that is encoded again.
  const Json& envelope = **reply;
  auto data = envelope.find("data");
  // From here the reply is assembled from literals. Their member order and spacing must match what
  // rpc_result_reply, text_content and tool_result_from_envelope produce through wire_text, or the
  // two forms of the answer differ.
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += wire_text(*screened.id);
  out += R"(,"result":{"content":[{"type":"text","text":)";
  if (data == envelope.end())
    out += R"("null")";
  else if (data->is_string())
    append_json_string(out, data->get_ref<const std::string&>());
  else {
    // Remembers where the text starts. If direct writing stops halfway, the resize drops the
    // opening quote and the partial output, and dump(2), the call tool_result_from_envelope makes,
    // decides the outcome. append_json_string writes its own quotes.
    const std::size_t at = out.size();
    std::string scratch;
    out += '"';
    if (append_pretty_escaped(out, *data, 0, scratch)) {
      out += '"';
    } else {
      out.resize(at);
      append_json_string(out, data->dump(2));
    }
  }
  out += R"(}],"isError":false}})";
  return out;
}

// Handles one line at a time, so replies come out in the order of the requests, and a slow tool
// call holds up the lines after it.
std::size_t run_stdio_server(McpServer& server, std::istream& in, std::ostream& out) {
  std::size_t bad = 0;
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines are skipped without an answer and are not counted as bad.
    if (text::trim(line).empty()) continue;
    auto parsed = db::parse_json_unique_keys(line);
    std::optional<Json> reply;
    if (!parsed.ok()) {
      // A line that does not parse is counted and answered with a null id, as its id cannot be
      // known; reading then goes on with the next line.
      ++bad;
      reply = rpc_error_reply(nullptr, {kParseError, "Parse error: " + parsed.error().text()});
    } else if (parsed->is_array()) {
      // A batch is answered with one array on one line, holding replies just for the messages that
      // have one. A ping followed by a notification gives an array of one; a batch of
      // notifications writes nothing.
      Json replies = Json::array();
      for (const auto& m : *parsed)
        if (auto r = handle_message(server, m)) replies.push_back(std::move(*r));
      if (!replies.empty()) reply = std::move(replies);
    } else if (auto text = handle_message_text(server, *parsed)) {
      // The text is already in wire form, so it bypasses the shared write below. The flush matters
      // in both places: a client waiting for this reply before it sends more would otherwise wait
      // on a buffered line.
      out << *text << '\n';
      out.flush();
      continue;
    }
    if (reply) {
      out << wire_text(*reply) << '\n';
      out.flush();
    }
  }
  return bad;
}

}  // namespace brinvel::mcp_host
