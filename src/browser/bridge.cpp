#include "browser/bridge.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <mutex>

#include "base/casefold.h"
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
  // When the evaluation gives up: its limit after the script was sent.
  std::chrono::steady_clock::time_point deadline;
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
  bool closed = false;
  std::uint64_t document = 0;
  std::uint64_t loads = 0;
  std::uint64_t finished = 0;
  std::string shown;
  std::optional<PageFailure> failure;
  // Tools waiting for the answer of a load now, and whether the first load
  // is a tool's (the tab was opened by one and has no document yet).
  int tool_claims = 0;
  bool first_load_claimed = false;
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

std::string too_large_text(std::size_t size) {
  return "回传内容过大（" + std::to_string(size) + " 字节，上限 " + std::to_string(kReportLimit) + "）";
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

S send_to_target(shell::AppHandle& app, const std::string& label, const std::string& script,
                 shell::ScriptFailed failed = {}) {
  if (text::starts_with(label, kEmbedPrefix)) {
    auto* views = child_views(app);
    if (!views || !views->exists(label)) return err("嵌入面板不存在: " + label);
    auto r = views->eval(label, script, std::move(failed));
    if (!r.ok()) return err(r.error());
    return ok_unit();
  }
  auto w = app.get_window(label);
  if (!w) return err("预览窗不存在: " + label);
  auto r = w->eval(script);
  if (!r.ok()) return err(r.error());
  return ok_unit();
}

// The engine could not run the script of evaluation `id` (it did not parse):
// the evaluation hears it at once instead of waiting out its limit.
void script_failed(const std::string& id, const std::string& message) {
  std::promise<Json> reply;
  {
    std::lock_guard lk(registry().mu);
    auto it = registry().entries.find(id);
    if (it == registry().entries.end()) return;
    reply = std::move(it->second.reply);
    registry().entries.erase(it);
  }
  Json j = Json::object();
  j["ok"] = false;
  j["unparsed"] = message;
  reply.set_value(std::move(j));
}

// Sends the script `make(id)` under a new id and waits for the page's record
// of it: its report, or why it can no longer come (`lost`, `unparsed`,
// `tooLarge`). While the tab loads, the script waits up to `page_wait_ms` for
// the new page to commit before it is sent; `limit` counts from the sending.
R<Json> run_report(shell::AppHandle& app, const std::string& label,
                   const std::function<std::string(const std::string&, std::uint64_t)>& make, std::uint64_t limit,
                   std::uint64_t page_wait_ms) {
  std::string id = "d" + std::to_string(next_eval_id.fetch_add(1));
  std::future<Json> answer;
  // The caller's limit bounds the whole call, the wait for a page included.
  auto start = std::chrono::steady_clock::now();
  auto deadline = later_by(start, limit);
  {
    // A script sent while the tab loads would reach the page that is going
    // away, or no page at all: it waits for the new one. A page that is
    // shown meanwhile still answers, so it is asked once half the limit
    // passed without the new one (a server that never answers holds a load
    // for minutes); a tab with no page yet has only the wait.
    auto& r = registry();
    std::unique_lock lk(r.mu);
    auto& p = r.entries[id];
    p.label = label;
    answer = p.reply.get_future();
    auto settled = [&] {
      auto page = r.pages.find(label);
      return page == r.pages.end() || page->second.settled || !r.entries.count(id);
    };
    auto shown = r.pages.find(label);
    bool has_page = shown != r.pages.end() && shown->second.document > 0;
    std::uint64_t wait = std::min(page_wait_ms, has_page ? limit / 2 : limit);
    if (!r.changed.wait_until(lk, later_by(start, wait), settled) && !has_page) {
      r.entries.erase(id);
      return err(AppError::timed_out(timeout_text(wait) + "（页面一直在加载，脚本没有下发：服务器 " +
                                     std::to_string(wait) + " 毫秒内没有应答，还没有页面可求值）"));
    }
    // A tab whose loads all ended without a document has no page to ask:
    // its first address did not open (refused, failed or stopped), and
    // nothing would ever answer.
    if (auto page = r.pages.find(label); page != r.pages.end() && r.entries.count(id) && page->second.document == 0 &&
                                         page->second.loads > 0 && page->second.settled && !page->second.closed) {
      r.entries.erase(id);
      const auto& f = page->second.failure;
      FailureText why = f && f->load == page->second.loads ? page_failure_text(*f) : std::string("加载已停止");
      // Gone: a wait on it ends at once, as nothing comes without a navigation.
      return err(AppError::gone("标签页没有页面可求值，它打开的地址没有加载出来：" + why +
                                "。用 browser_navigate 打开别的地址，或 browser_close 关掉它"));
    }
    if (auto it = r.entries.find(id); it != r.entries.end()) {
      it->second.sent = true;
      auto page = r.pages.find(label);
      it->second.document = page == r.pages.end() ? 0 : page->second.document;
      it->second.deadline = deadline;
    }
  }
  std::uint64_t left = static_cast<std::uint64_t>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    auto sent = send_to_target(app, label, make(id, left), [id](const std::string& message) { script_failed(id, message); });
    if (!sent.ok()) {
      forget(id);
      if (auto* views = child_views(app); !views || !views->exists(label))
        return err(AppError::gone("面板已关闭，求值没有结果: " + label));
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
    bool taken = false;
    {
      std::lock_guard lk(registry().mu);
      auto it = registry().entries.find(id);
      if (it == registry().entries.end()) taken = true;
      else registry().entries.erase(it);
    }
    if (!taken || answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
      return err(AppError::timed_out(timeout_text(limit)));
    break;
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    forget(id);
    return err(std::string("求值回传通道意外关闭"));
  }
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

namespace {
// The source in the form it runs: the promise of its value. It stands on
// lines of its own, so a trailing line comment in it cannot swallow what
// closes it.
std::string run_form(std::string_view source, EvalForm form) {
  switch (form) {
    case EvalForm::Expression:
      return "Promise.resolve(\n" + std::string(source) + "\n)";
    case EvalForm::AwaitedExpression:
      return "Promise.resolve((async function(){return (\n" + std::string(source) + "\n);})())";
    case EvalForm::Body:
      break;
  }
  return "Promise.resolve((async function(){\n" + std::string(source) + "\n})())";
}
}  // namespace

std::string report_script(std::string_view id, std::string_view source, EvalForm form, std::uint64_t parse_wait_ms) {
  // A document still being parsed gets up to
  // `parse_wait_ms` to finish (a page tool right after a load wants the
  // elements the document is still bringing), but not while it is stuck: the
  // source runs on what is parsed once the document has not grown for a
  // second. The report waits for the page bridge a little when the document
  // is so new that its start-up scripts have not run yet. An error is told as
  // "name: message" followed by its stack (the engine's stack leaves both out).
  std::string run = run_form(source, form);
  return "(function(){var __bid=" + js_single_quote(id) +
         ";function __brep(o,n){var t;try{t=JSON.stringify(o);}catch(e){t=JSON.stringify({ok:false,error:'结果无法 JSON "
         "序列化: '+String(e)});}var b=window.__BRINVEL__;if(!b){if((n||0)<100)setTimeout(function(){__brep(o,(n||0)+1);},10);"
         "return;}try{var p=b.invoke('embed_driver_report',{id:__bid,payload:t});"
         "if(p&&p.catch)p.catch(function(){});}catch(e){}}"
         "function __berr(e){if(!e||typeof e!=='object')return String(e);var h='';try{h=(e.name||e.message)?String(e.name||'Error')"
         "+': '+String(e.message||''):'';}catch(x){}var s=e.stack?String(e.stack):'';"
         "if(!h&&!s){try{var j=JSON.stringify(e);if(j!==undefined)return j;}catch(x){}return String(e);}if(!h)return s;"
         "return s&&s.indexOf(h)!==0?h+'\\n'+s:(s||h);}"
         "function __brun(){try{" +
         run +
         ".then(function(v){__brep({ok:true,value:v===undefined?null:v});},function(e){__brep({ok:false,error:__berr(e)});});}"
         "catch(e){__brep({ok:false,error:__berr(e)});}}"
         "var __bwait=" +
         std::to_string(parse_wait_ms) +
         ";if(document.readyState!=='loading'||__bwait<=0){__brun();return;}"
         "var __bgo=false,__bt0=Date.now(),__bn=-1,__bsame=0;function __bnow(){if(__bgo)return;__bgo=true;__brun();}"
         "document.addEventListener('DOMContentLoaded',__bnow,{once:true});"
         "(function __blook(){if(__bgo)return;var n=document.getElementsByTagName('*').length;__bsame=n===__bn?__bsame+1:0;"
         "__bn=n;if(document.readyState!=='loading'||__bsame>=10||Date.now()-__bt0>=__bwait)__bnow();else setTimeout(__blook,100);})();"
         "})()";
}

R<Json> eval_with_report(shell::AppHandle& app, const std::string& label, const std::string& expression,
                         std::optional<std::uint64_t> limit_ms, std::uint64_t page_wait_ms, bool wait_parsed) {
  if (!text::starts_with(label, kEmbedPrefix)) return err(unsupported_on_platform("该窗口的求值"));
  std::uint64_t limit = limit_ms.value_or(kDefaultEvalMs);
  // An expression with a statement's closing semicolons ("document.title;")
  // is still that expression.
  std::string_view trimmed = expression;
  while (!trimmed.empty() && (trimmed.back() == ';' || std::isspace(static_cast<unsigned char>(trimmed.back()))))
    trimmed.remove_suffix(1);
  std::string source = trimmed.empty() ? expression : std::string(trimmed);
  // Half of what is left at most for the document to finish, so the source
  // keeps the other half.
  auto text_of = [&](EvalForm form) { return form == EvalForm::Body ? std::string_view(expression) : std::string_view(source); };
  auto run = [&](EvalForm form) {
    return run_report(
        app, label,
        [&](const std::string& id, std::uint64_t left) {
          return report_script(id, text_of(form), form, wait_parsed ? left / 2 : 0);
        },
        limit, page_wait_ms);
  };
  // Not an expression: a statement list, run as the body of a function whose
  // `return` gives the value. Which one it is is asked of the engine's parser
  // before anything is sent: a script the page cannot parse reaches the
  // page's error listeners, and so its console, as an error the page never
  // made.
  auto* views = child_views(app);
  auto unparsed = [&](EvalForm form) -> std::optional<std::string> {
    return views ? views->syntax_error(run_form(text_of(form), form)) : std::nullopt;
  };
  // The forms in the order they are tried: an expression, one that awaits,
  // a statement list.
  constexpr EvalForm forms[] = {EvalForm::Expression, EvalForm::AwaitedExpression, EvalForm::Body};
  size_t first = 0;
  while (first + 1 < std::size(forms) && unparsed(forms[first])) ++first;
  if (forms[first] == EvalForm::Body) {
    if (auto why = unparsed(EvalForm::Body))
      return err("表达式无法解析（既不是表达式，也不是合法的语句序列）: " + *why);
  }
  TRY_ASSIGN(auto record, run(forms[first]));
  // A shell that cannot tell beforehand hears it from the engine: it ran
  // nothing of the script and said so at once, so the next form gets the
  // caller's limit.
  while (first + 1 < std::size(forms) && record.is_object() && record.contains("unparsed")) {
    TRY_ASSIGN(record, run(forms[++first]));
  }
  if (record.is_object() && record.contains("unparsed"))
    return err("表达式无法解析（既不是表达式，也不是合法的语句序列）: " + record["unparsed"].get<std::string>());
  if (record.is_object() && record.contains("tooLarge"))
    return err("页面的结果过大（" + record["tooLarge"].dump() + " 字节 JSON，上限 " + std::to_string(kReportLimit) +
               " 字节）：只取需要的部分（如 .slice(0, 1000)、只取某几个字段）再回传");
  if (record.is_object() && record.contains("lost")) {
    if (record["lost"] == Json("closed"))
      return err(AppError::gone("面板已关闭，求值没有结果: " + label));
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

S run_in_page(shell::AppHandle& app, const std::string& label, const std::string& script) {
  if (!text::starts_with(label, kEmbedPrefix)) return eval_in_browser_target(app, label, script);
  auto before = page_document(label);
  auto r = eval_with_report(app, label, script, kDefaultEvalMs);
  if (r.ok()) return ok_unit();
  // A script that leaves the page did what it was sent for.
  if (r.error().kind() != AppError::Kind::Gone && page_document(label) > before) return ok_unit();
  return err(std::move(r).error());
}

S embed_driver_report(const std::string& caller, const std::string& id, const std::string& payload) {
  if (!text::starts_with(caller, kEmbedPrefix)) return err("仅嵌入面板可使用回传通道");
  bool too_large = payload.size() > kReportLimit;
  std::promise<Json> reply;
  {
    std::lock_guard lk(registry().mu);
    auto it = registry().entries.find(id);
    if (it == registry().entries.end() || it->second.label != caller) {
      if (too_large) return err(too_large_text(payload.size()));
      return ok_unit();
    }
    reply = std::move(it->second.reply);
    registry().entries.erase(it);
  }
  Json value;
  if (too_large) {
    // The evaluation hears that its answer was refused for its size, at once.
    value = Json::object();
    value["ok"] = false;
    value["tooLarge"] = payload.size();
    reply.set_value(std::move(value));
    return err(too_large_text(payload.size()));
  }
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

namespace {
// Whether the load under way is a tool's: one waits for its answer, or it is
// the first of a tab a tool opened.
bool tools_load_locked(const PageState& page) {
  return page.tool_claims > 0 || (page.first_load_claimed && page.document == 0);
}
}  // namespace

void note_page_load(const std::string& label, const shell::PageLoadEvent& event) {
  auto& r = registry();
  {
    std::lock_guard lk(r.mu);
    switch (event.phase) {
      case shell::PageLoad::Started: {
        auto& page = r.pages[label];
        page.settled = false;
        page.closed = false;
        ++page.loads;
        break;
      }
      case shell::PageLoad::Committed: {
        auto& page = r.pages[label];
        page.settled = true;
        page.shown = event.url;
        if (event.refused)
          page.failure = PageFailure{shell::LoadFailure::Dropped, event.detail.empty() ? event.url : event.detail, "",
                                     page.loads, tools_load_locked(page)};
        std::uint64_t gone = page.document++;
        // What the old document was asked cannot come back from it now.
        end_evaluations_locked(r, label, "navigated", [gone](const Pending& p) { return p.sent && p.document <= gone; });
        break;
      }
      case shell::PageLoad::Failed: {
        // The earlier document stays and answers again, once loaded again
        // where its process ended with the load.
        auto& page = r.pages[label];
        page.settled = !event.reloading;
        page.failure =
            PageFailure{event.failure, event.url, event.detail, page.loads, tools_load_locked(page), event.reloading};
        break;
      }
      case shell::PageLoad::Finished: {
        auto& page = r.pages[label];
        page.settled = true;
        page.finished = page.loads;
        break;
      }
      case shell::PageLoad::Closed: {
        auto& page = r.pages[label];
        page = PageState{};
        page.closed = true;
        end_evaluations_locked(r, label, "closed", [](const Pending&) { return true; });
        break;
      }
    }
  }
  r.changed.notify_all();
}

namespace {
PageMark mark_of_locked(const std::string& label) {
  auto it = registry().pages.find(label);
  if (it == registry().pages.end()) return {};
  const auto& p = it->second;
  return PageMark{p.document, p.loads, p.settled, p.closed, p.shown, p.failure, p.finished};
}

// The words of a certificate's first problem among those the shell names.
std::string certificate_words(const std::string& names) {
  auto named = [&](std::string_view name) {
    for (auto part : text::split(names, ','))
      if (part == name) return true;
    return false;
  };
  if (named("unknown-ca")) return "签发者不受信任，可能是自签名证书";
  if (named("bad-identity")) return "证书与网址不符";
  if (named("expired")) return "证书已过期";
  if (named("not-activated")) return "证书尚未生效";
  if (named("revoked")) return "证书已吊销";
  if (named("insecure")) return "证书的算法不安全";
  return "证书无法验证";
}
}  // namespace

FailureText page_failure_text(const PageFailure& f) {
  switch (f.why) {
    case shell::LoadFailure::Dropped:
      return "浏览器没有打开 " + f.url + "（网页不能跳到 file://、data: 等本机地址，重定向到这类地址也一样）";
    case shell::LoadFailure::Certificate:
      return "网站证书不可信，页面没有打开：" + certificate_words(f.detail) + "（" + f.url + "）";
    case shell::LoadFailure::Password:
      return "网站要求输入密码（HTTP 认证 " + f.detail + "），内置浏览器不代填密码，已取消";
    case shell::LoadFailure::Crashed: return "页面进程崩溃了，标签页需要重新加载";
    case shell::LoadFailure::Network: break;
  }
  if (text::fold_ascii(f.detail).find("redirect") != std::string::npos)
    return "重定向次数过多（网站在几个地址之间来回跳转）：" + f.url;
  return "网络错误，页面没有加载成功：" + f.detail + "（" + f.url + "）";
}

ToolLoadClaim::ToolLoadClaim(std::string label) : label_(std::move(label)) {
  std::lock_guard lk(registry().mu);
  ++registry().pages[label_].tool_claims;
}

ToolLoadClaim::~ToolLoadClaim() {
  std::lock_guard lk(registry().mu);
  // A tab closed meanwhile started its record afresh.
  if (auto it = registry().pages.find(label_); it != registry().pages.end() && it->second.tool_claims > 0)
    --it->second.tool_claims;
}

void claim_first_load(const std::string& label) {
  std::lock_guard lk(registry().mu);
  registry().pages[label].first_load_claimed = true;
}

bool failure_went_to_tool(const std::string& label) {
  std::lock_guard lk(registry().mu);
  auto it = registry().pages.find(label);
  return it != registry().pages.end() && it->second.failure && it->second.failure->to_tool;
}

PageMark page_mark(const std::string& label) {
  std::lock_guard lk(registry().mu);
  return mark_of_locked(label);
}

PageMark wait_page_mark(const std::string& label, std::chrono::steady_clock::time_point until,
                        const std::function<bool(const PageMark&)>& done) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  PageMark last;
  (void)r.changed.wait_until(lk, until, [&] {
    last = mark_of_locked(label);
    return done(last);
  });
  return last;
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
    return it == r.pages.end() || it->second.closed || (it->second.document > seen && it->second.settled);
  });
}

std::size_t pending_evaluations() {
  std::lock_guard lk(registry().mu);
  return registry().entries.size();
}

}  // namespace brinvel::browser
