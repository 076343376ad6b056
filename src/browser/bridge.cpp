#include "browser/bridge.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "base/json_access.h"
#include "base/text.h"

namespace brinvel::browser {

namespace {

struct Pending {
  std::string label;
  std::promise<Json> reply;
};

struct EvalRegistry {
  std::mutex mu;
  std::map<std::string, Pending> entries;
};
EvalRegistry& registry() {
  static EvalRegistry r;
  return r;
}

std::atomic<std::uint64_t> next_eval_id{1};

void forget(const std::string& id) {
  std::lock_guard lk(registry().mu);
  registry().entries.erase(id);
}

}  // namespace

S require_embed_label(std::string_view label) {
  if (text::starts_with(label, kEmbedPrefix)) return ok_unit();
  return err("拒绝操作非嵌入面板: " + std::string(label) + "（只允许 " + std::string(kEmbedPrefix) + "* 前缀）");
}

S require_preview_or_embed_label(std::string_view label) {
  if (text::starts_with(label, kExtBrowserPrefix) || text::starts_with(label, kEmbedPrefix)) return ok_unit();
  return err("拒绝操作非预览窗/面板: " + std::string(label) + "（只允许 " + std::string(kExtBrowserPrefix) + "* 或 " +
             std::string(kEmbedPrefix) + "* 前缀）");
}

std::string js_single_quote(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\'') out += "\\'";
    else if (c == '\\') out += "\\\\";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end a line inside a script literal.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string unsupported_on_platform(std::string_view subject) {
  return "[unsupported] " + std::string(subject) +
         " 在本平台（macOS / Linux）无对等实现，重试不会成功。注意这**只是这一条**不可用，本平台的浏览器自动化整体是可用的："
         "取值/断言/点击/输入/滚动/等待/提取/快照/console/network/cookie 均已通过注入脚本或系统原生 API 实现（macOS "
         "连截图也可用）。真正做不到的只有：网络拦截改写（browser_network_mock）、文件上传（browser_upload / "
         "browser_upload_by_click）、视口尺寸模拟。完整清单见 browser_open 返回的 automation 字段。";
}

shell::ChildViews* child_views(shell::AppHandle& app) { return app.state().try_get<shell::ChildViews>().get(); }

S eval_in_browser_target(shell::AppHandle& app, const std::string& label, const std::string& script) {
  if (text::starts_with(label, kEmbedPrefix)) {
    auto* views = child_views(app);
    if (!views || !views->exists(label)) return err("嵌入面板不存在: " + label);
    auto r = views->eval(label, script);
    if (!r.ok()) return err(r.error());
    return ok_unit();
  }
  auto w = app.get_window(label);
  if (!w) return err("预览窗不存在: " + label);
  auto r = w->eval(script);
  if (!r.ok()) return err(r.error());
  return ok_unit();
}

std::string report_script(std::string_view id, std::string_view expression) {
  // The expression stands on lines of its own, so a trailing line comment in
  // it cannot swallow the closing parenthesis.
  return "(function(){var __bid=" + js_single_quote(id) +
         ";function __brep(o){var t;try{t=JSON.stringify(o);}catch(e){t=JSON.stringify({ok:false,error:'结果无法 JSON "
         "序列化: '+String(e)});}try{var p=window.__BRINVEL__.invoke('embed_driver_report',{id:__bid,payload:t});"
         "if(p&&p.catch)p.catch(function(){});}catch(e){}}"
         "function __berr(e){return String((e&&(e.stack||e.message))||e);}"
         "try{Promise.resolve(\n" +
         std::string(expression) +
         "\n).then(function(v){__brep({ok:true,value:v===undefined?null:v});},function(e){__brep({ok:false,error:__berr(e)});});}"
         "catch(e){__brep({ok:false,error:__berr(e)});}})()";
}

R<Json> eval_with_report(shell::AppHandle& app, const std::string& label, const std::string& expression,
                         std::optional<std::uint64_t> limit_ms) {
  if (!text::starts_with(label, kEmbedPrefix)) return err(unsupported_on_platform("该窗口的求值"));
  std::string id = "d" + std::to_string(next_eval_id.fetch_add(1));
  std::future<Json> answer;
  {
    std::lock_guard lk(registry().mu);
    auto& p = registry().entries[id];
    p.label = label;
    answer = p.reply.get_future();
  }
  if (auto sent = eval_in_browser_target(app, label, report_script(id, expression)); !sent.ok()) {
    forget(id);
    return err("[error] 下发求值脚本失败: " + sent.error());
  }
  std::uint64_t limit = limit_ms.value_or(kDefaultEvalMs);
  // A limit past what the clock can hold waits without a practical end.
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  auto deadline = limit >= static_cast<std::uint64_t>(room.count()) ? std::chrono::steady_clock::time_point::max()
                                                                    : now + std::chrono::milliseconds(limit);
  if (answer.wait_until(deadline) != std::future_status::ready) {
    bool taken;
    {
      std::lock_guard lk(registry().mu);
      taken = registry().entries.erase(id) == 0;
    }
    // A report that took the entry just now is about to hand its value over.
    if (!taken || answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
      return err("[timeout] 页面求值超时（" + std::to_string(limit) +
                 "ms 未回传）：页面可能正在导航、被断点挂起，或 JS 主线程被长任务占满。先用 browser_list_windows "
                 "确认面板还在，必要时 browser_navigate 重新加载。");
  }
  Json record;
  try {
    record = answer.get();
  } catch (const std::future_error&) {
    forget(id);
    return err("[error] 求值回传通道意外关闭");
  }
  if (!record.is_object() || record.value("ok", Json()) != Json(true)) {
    std::string why = "未知错误";
    if (record.is_object() && record.contains("error") && record["error"].is_string()) why = record["error"].get<std::string>();
    return err("页面求值异常: " + why);
  }
  return record.contains("value") ? record["value"] : Json(nullptr);
}

S embed_driver_report(const std::string& caller, const std::string& id, const std::string& payload) {
  if (!text::starts_with(caller, kEmbedPrefix)) return err("仅嵌入面板可使用回传通道");
  if (payload.size() > kReportLimit)
    return err("回传内容过大（" + std::to_string(payload.size()) + " 字节，上限 " + std::to_string(kReportLimit) + "）");
  std::promise<Json> reply;
  {
    std::lock_guard lk(registry().mu);
    auto it = registry().entries.find(id);
    if (it == registry().entries.end() || it->second.label != caller) return ok_unit();
    reply = std::move(it->second.reply);
    registry().entries.erase(it);
  }
  Json value;
  if (auto parsed = parse_json(payload); parsed.ok()) {
    value = sorted_keys(*parsed);
  } else {
    value = Json::object();
    value["ok"] = false;
    value["error"] = "回传 payload 非法 JSON: " + parsed.error().text();
  }
  reply.set_value(std::move(value));
  return ok_unit();
}

std::size_t pending_evaluations() {
  std::lock_guard lk(registry().mu);
  return registry().entries.size();
}

}  // namespace brinvel::browser
