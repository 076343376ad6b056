#pragma once
// A dispatcher and invoke router over the headless shell, with a reply box
// per call so that tests can wait for replies sent from task threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime.h"
#include "base/testing.h"
#include "commands/dispatcher.h"
#include "commands/invoke_guard.h"
#include "commands/modules.h"
#include "context/permissions.h"
#include "headless/headless_app.h"
#include "commands/plugins.h"

namespace brinvel::testing {

inline const std::string kLocalUrl = std::string(context::kAppOrigin) + "/index.html";

// Collects the one reply of one invocation; counts extra replies as faults.
class ReplyBox {
 public:
  commands::Responder responder() {
    return [this](commands::Reply r) {
      std::lock_guard lk(mu_);
      ++count_;
      if (!reply_) reply_ = std::move(r);
      cv_.notify_all();
    };
  }
  std::optional<commands::Reply> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return reply_.has_value(); });
    return reply_;
  }
  bool arrived() const {
    std::lock_guard lk(mu_);
    return reply_.has_value();
  }
  int count() const {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<commands::Reply> reply_;
  int count_ = 0;
};

inline commands::Caller caller(std::string window = "main", std::string url = kLocalUrl,
                               std::string webview = "") {
  commands::Caller c;
  c.window_label = window;
  c.webview_label = webview.empty() ? window : webview;
  c.url = std::move(url);
  c.own_webview = webview.empty() || webview == window;
  return c;
}

// The headless shell with a "main" window and a dispatcher over a table the test fills.
struct DispatchHarness {
  shell::HeadlessApp app;
  Runtime runtime{2, 2};
  commands::CommandTable table;
  // The table the dispatcher serves: the test's own, or the program's.
  const commands::CommandTable* served = &table;
  std::unique_ptr<commands::Dispatcher> dispatcher;
  TempDir dir;
  std::unique_ptr<commands::PluginHost> plugins;
  std::unique_ptr<commands::InvokeRouter> router;
  // The event names the program declares, as the plugin host is given them.
  std::set<std::string, std::less<>> declared_events;

  DispatchHarness() {
    shell::WindowOptions o;
    o.label = "main";
    (void)app.create_window(o);
  }
  ~DispatchHarness() { runtime.join(); }

  // Call after the table is filled.
  void ready() {
    dispatcher = std::make_unique<commands::Dispatcher>(*served, app, runtime);
    plugins = std::make_unique<commands::PluginHost>(app, runtime, dir.path() / "stores", declared_events);
    router = std::make_unique<commands::InvokeRouter>(*dispatcher, *plugins);
  }

  commands::Invocation invocation(const std::string& command, Json args, ReplyBox& box,
                                  commands::Caller who = caller()) {
    commands::Invocation inv;
    inv.command = command;
    inv.args = std::move(args);
    inv.caller = std::move(who);
    inv.respond = box.responder();
    return inv;
  }

  // Through the dispatcher alone; the reply, or an error naming a missing reply.
  commands::Reply dispatch(const std::string& command, Json args = Json::object(),
                           commands::Caller who = caller(), bool* handled = nullptr) {
    if (!dispatcher) ready();
    ReplyBox box;
    bool h = dispatcher->dispatch(invocation(command, std::move(args), box, std::move(who)));
    if (handled) *handled = h;
    if (!h) return commands::Reply::error("<not handled>");
    auto r = box.wait();
    return r ? *r : commands::Reply::error("<no reply>");
  }

  // Through the invoke router, as a web view's call travels.
  commands::Reply route(const std::string& command, Json args = Json::object(), commands::Caller who = caller()) {
    if (!router) ready();
    ReplyBox box;
    router->route(invocation(command, std::move(args), box, std::move(who)));
    auto r = box.wait();
    return r ? *r : commands::Reply::error("<no reply>");
  }
};

inline std::string describe(const commands::Reply& r) {
  switch (r.type) {
    case commands::Reply::Type::Json: return "json " + r.body;
    case commands::Reply::Type::Bytes: return "bytes " + r.body;
    case commands::Reply::Type::Error: return "error " + r.body;
  }
  return "?";
}

}  // namespace brinvel::testing
