#include "browser/bridge.h"

#include <atomic>
#include <condition_variable>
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
  // Sent to the page shown in document number `document` of the tab; an
  // entry not sent yet waits for the tab's page to commit.
  bool sent = false;
  std::uint64_t document = 0;
  // When the evaluation gives up: its limit after the script was sent, moved
  // on while the page says it is still parsing (up to `page_until`), and
  // restarted once when the page runs the expression.
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point page_until;
  std::uint64_t limit = 0;
  bool running = false;
};

// `from` plus `ms`, or the clock's end where that does not fit.
std::chrono::steady_clock::time_point later_by(std::chrono::steady_clock::time_point from, std::uint64_t ms) {
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - from);
  return ms >= static_cast<std::uint64_t>(room.count()) ? std::chrono::steady_clock::time_point::max()
                                                        : from + std::chrono::milliseconds(ms);
}

// What the tab's loads tell: whether a page that can answer is there now,
// and how many documents have taken the tab. A tab with no entry counts as
// settled.
struct PageState {
  bool settled = true;
  std::uint64_t document = 0;
};

struct EvalRegistry {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, Pending> entries;
  std::map<std::string, PageState> pages;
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

// What a page's report would carry for an evaluation that can no longer be
// answered: `lost` says why.
Json lost_record(const char* why) {
  Json j = Json::object();
  j["ok"] = false;
  j["lost"] = why;
  return j;
}

// Ends the waiting evaluations of the label that `which` picks; the lock is held.
template <class Pick>
void end_evaluations_locked(EvalRegistry& r, const std::string& label, const char* why, Pick which) {
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    if (it->second.label == label && which(it->second)) {
      it->second.reply.set_value(lost_record(why));
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
}

// "parsing" or "running" for a page's note of where it is (an object with a
// phase and no outcome); empty for an answer.
std::string note_phase(const std::string& payload) {
  if (payload.size() > 64 || payload.find("\"phase\"") == std::string::npos) return {};
  auto parsed = parse_json(payload);
  if (!parsed.ok() || !parsed->is_object() || parsed->contains("ok")) return {};
  auto phase = parsed->value("phase", Json());
  if (!phase.is_string()) return {};
  auto s = phase.get<std::string>();
  return s == "parsing" || s == "running" ? s : std::string();
}

std::string timeout_text(std::uint64_t limit) {
  return "页面求值超时（" + std::to_string(limit) +
         "ms 未回传）：页面可能正在导航、被断点挂起，或 JS 主线程被长任务占满。先用 browser_list_windows "
         "确认面板还在，必要时 browser_navigate 重新加载。";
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

AppError unsupported_on_platform(std::string_view subject) {
  return AppError::unsupported(std::string(subject) +
         " 在本平台（macOS / Linux）无对等实现，重试不会成功。注意这**只是这一条**不可用，本平台的浏览器自动化整体是可用的："
         "会话浏览器标签页（embed-*）里 42 个浏览器工具都能用（取值/断言/点击/输入/上传/mock/录制/整页截图等，经注入脚本或"
         "引擎原生 API 实现）。做不到的只有：预览窗（extbrowser-*）上的取值与交互、可信（isTrusted）输入事件、触摸与 "
         "devicePixelRatio 模拟、比窗口更宽的固定视口。完整清单见 browser_open 返回的 automation 字段。");
}

shell::ChildViews* child_views(shell::AppHandle& app) { return app.state().try_get<shell::ChildViews>().get(); }

namespace {

S send_to_target(shell::AppHandle& app, const std::string& label, const std::string& script) {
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

}  // namespace

S eval_in_browser_target(shell::AppHandle& app, const std::string& label, const std::string& script) {
  // A tab made a moment ago has no page yet: a script sent now would run in
  // the engine's empty start page and be lost with it.
  auto& r = registry();
  {
    std::unique_lock lk(r.mu);
    (void)r.changed.wait_for(lk, std::chrono::milliseconds(kPageWaitMs), [&] {
      auto page = r.pages.find(label);
      return page == r.pages.end() || page->second.settled || page->second.document > 0;
    });
  }
  return send_to_target(app, label, script);
}

std::string report_script(std::string_view id, std::string_view expression) {
  // The expression stands on lines of its own, so a trailing line comment in
  // it cannot swallow the closing parenthesis. It runs once the document is
  // parsed: a page that has just committed has no elements yet for the
  // tools to find. The report waits for the page bridge a little when the
  // document is so new that its start-up scripts have not run yet.
  return "(function(){var __bid=" + js_single_quote(id) +
         ";function __brep(o,n){var t;try{t=JSON.stringify(o);}catch(e){t=JSON.stringify({ok:false,error:'结果无法 JSON "
         "序列化: '+String(e)});}var b=window.__BRINVEL__;if(!b){if((n||0)<100)setTimeout(function(){__brep(o,(n||0)+1);},10);"
         "return;}try{var p=b.invoke('embed_driver_report',{id:__bid,payload:t});"
         "if(p&&p.catch)p.catch(function(){});}catch(e){}}"
         "function __berr(e){return String((e&&(e.stack||e.message))||e);}"
         "function __bsay(s){var b=window.__BRINVEL__;if(!b)return;try{var p=b.invoke('embed_driver_report',"
         "{id:__bid,payload:'{\"phase\":\"'+s+'\"}'});if(p&&p.catch)p.catch(function(){});}catch(e){}}"
         "function __brun(){try{Promise.resolve(\n" +
         std::string(expression) +
         "\n).then(function(v){__brep({ok:true,value:v===undefined?null:v});},function(e){__brep({ok:false,error:__berr(e)});});}"
         "catch(e){__brep({ok:false,error:__berr(e)});}}"
         "if(document.readyState==='loading'){__bsay('parsing');document.addEventListener('DOMContentLoaded',"
         "function(){__bsay('running');__brun();},{once:true});}else __brun();})()";
}

R<Json> eval_with_report(shell::AppHandle& app, const std::string& label, const std::string& expression,
                         std::optional<std::uint64_t> limit_ms, std::uint64_t page_wait_ms) {
  if (!text::starts_with(label, kEmbedPrefix)) return err(unsupported_on_platform("该窗口的求值"));
  std::string id = "d" + std::to_string(next_eval_id.fetch_add(1));
  std::uint64_t limit = limit_ms.value_or(kDefaultEvalMs);
  std::future<Json> answer;
  {
    // A script sent while the tab loads would reach the page that is going
    // away, or no page at all: it waits, within its limit, for the new one.
    auto& r = registry();
    std::unique_lock lk(r.mu);
    auto& p = r.entries[id];
    p.label = label;
    answer = p.reply.get_future();
    auto settled = [&] {
      auto page = r.pages.find(label);
      return page == r.pages.end() || page->second.settled || !r.entries.count(id);
    };
    if (!r.changed.wait_until(lk, later_by(std::chrono::steady_clock::now(), page_wait_ms), settled)) {
      r.entries.erase(id);
      return err(AppError::timed_out(timeout_text(page_wait_ms) + "（页面一直在加载，脚本没有下发）"));
    }
    if (auto it = r.entries.find(id); it != r.entries.end()) {
      it->second.sent = true;
      auto page = r.pages.find(label);
      it->second.document = page == r.pages.end() ? 0 : page->second.document;
      auto now = std::chrono::steady_clock::now();
      it->second.limit = limit;
      it->second.deadline = later_by(now, limit);
      it->second.page_until = later_by(now, page_wait_ms);
    }
  }
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (auto sent = send_to_target(app, label, report_script(id, expression)); !sent.ok()) {
      forget(id);
      return err("下发求值脚本失败: " + sent.error().text());
    }
  }
  for (;;) {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lk(registry().mu);
      auto it = registry().entries.find(id);
      // Taken by a report that is about to hand its value over.
      until = it == registry().entries.end() ? std::chrono::steady_clock::now() + std::chrono::seconds(1)
                                             : it->second.deadline;
    }
    if (answer.wait_until(until) == std::future_status::ready) break;
    bool taken = false, moved = false;
    {
      std::lock_guard lk(registry().mu);
      auto it = registry().entries.find(id);
      if (it == registry().entries.end()) taken = true;
      else if (std::chrono::steady_clock::now() < it->second.deadline) moved = true;
      else registry().entries.erase(it);
    }
    if (moved) continue;
    if (!taken || answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
      return err(AppError::timed_out(timeout_text(limit)));
    break;
  }
  Json record;
  try {
    record = answer.get();
  } catch (const std::future_error&) {
    forget(id);
    return err("求值回传通道意外关闭");
  }
  if (record.is_object() && record.contains("lost")) {
    if (record["lost"] == Json("closed")) return err(AppError::gone("面板已关闭，求值没有结果: " + label));
    return err(std::string(
        "页面在回传结果前换成了新文档（导航或重新加载），这次求值随旧页面丢失；新页面已可求值，可以直接重试。"));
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
    // A note of where the page is, not its answer: a document still parsing
    // is alive, so the evaluation waits for it within the page's room, and
    // its limit starts again once, when the expression runs.
    if (auto phase = note_phase(payload); !phase.empty()) {
      auto& p = it->second;
      auto now = std::chrono::steady_clock::now();
      if (phase == "parsing" && !p.running) p.deadline = std::max(p.deadline, p.page_until);
      else if (phase == "running" && !p.running) {
        p.running = true;
        p.deadline = later_by(now, p.limit);
      }
      return ok_unit();
    }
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

void note_page_load(const std::string& label, shell::PageLoad phase) {
  auto& r = registry();
  {
    std::lock_guard lk(r.mu);
    switch (phase) {
      case shell::PageLoad::Started: r.pages[label].settled = false; break;
      case shell::PageLoad::Committed: {
        auto& page = r.pages[label];
        page.settled = true;
        std::uint64_t gone = page.document++;
        // What the old document was asked cannot come back from it now.
        end_evaluations_locked(r, label, "navigated", [gone](const Pending& p) { return p.sent && p.document <= gone; });
        break;
      }
      case shell::PageLoad::Finished: r.pages[label].settled = true; break;
      case shell::PageLoad::Closed:
        r.pages.erase(label);
        end_evaluations_locked(r, label, "closed", [](const Pending&) { return true; });
        break;
    }
  }
  r.changed.notify_all();
}

std::uint64_t page_document(const std::string& label) {
  std::lock_guard lk(registry().mu);
  auto it = registry().pages.find(label);
  return it == registry().pages.end() ? 0 : it->second.document;
}

bool wait_for_document_after(const std::string& label, std::uint64_t seen, std::chrono::milliseconds limit) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  return r.changed.wait_for(lk, limit, [&] {
    auto it = r.pages.find(label);
    return it == r.pages.end() || (it->second.document > seen && it->second.settled);
  });
}

std::size_t pending_evaluations() {
  std::lock_guard lk(registry().mu);
  return registry().entries.size();
}

}  // namespace brinvel::browser
