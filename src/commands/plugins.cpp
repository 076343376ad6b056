/*
 * Answers calls named plugin:NAME|COMMAND. handle splits that name and spawns a task, which calls
 * run and responds with the Reply it gets back. run compares the plugin and command strings in
 * turn, and passes window, opener and store calls on to methods of their own. Calls share the app
 * handle, the set of declared event names and the store folder, whose files store_command reads
 * and writes under store_mu_. The PluginGrant travels along from handle, and opener_command is
 * where it is consulted.
 */
#include "commands/plugins.h"

#include "base/excerpt.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "platform/paths.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace brinvel::commands {

using commands::Reply;

namespace {

// For shell calls that yield no value: the page sees null on success, or the shell's error.
Reply status_reply(const shell::ShellStatus& s) { return s.ok() ? Reply::json(nullptr) : Reply::error(s.error()); }
template <class T>
Reply value_reply(const shell::ShellResult<T>& r) {
  return r.ok() ? Reply::json(Json(r.value())) : Reply::error(r.error());
}

// Tolerates odd input: args that are not an object, a missing key and a non-string value all give
// the fallback. A key holding an empty string counts as present, so an empty title stays empty and
// does not become the default.
std::string arg_string(const Json& args, const char* key, std::string fallback = "") {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// Store names become file names in one folder: one plain component only.
bool valid_store_name(const std::string& name) {
  // The limit counts bytes: 128 pass, 129 do not. Only the exact names . and .. are refused here;
  // a name such as ..a is an ordinary file name.
  if (name.empty() || name == "." || name == ".." || name.size() > 128) return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The window shell's numbering of the directories the interface may ask for
// (the same numbers its path service uses); nullopt for a number it does not know.
std::optional<std::filesystem::path> base_directory(int number) {
  auto home = env::home_dir();
  auto xdg = [&](const char* var, const char* fallback) -> std::optional<std::filesystem::path> {
    // Only an absolute value counts. With XDG_CACHE_HOME unset, empty or set to cache/x, a home of
    // /home/u gives /home/u/.cache; without a home there is no answer.
    if (auto v = env::get(var); v && !v->empty() && v->front() == '/') return std::filesystem::path(*v);
    if (!home) return std::nullopt;
    return *home / fallback;
  };
  switch (number) {
    case 2: return xdg("XDG_CACHE_HOME", ".cache");
    case 3: return xdg("XDG_CONFIG_HOME", ".config");
    // Both numbers lead to one directory, since XDG has a single base for a user's data.
    case 4:
    case 5: return xdg("XDG_DATA_HOME", ".local/share");
    case 12: {
      // Needs no home directory: an unset or empty TMPDIR gives /tmp.
      auto t = env::get("TMPDIR");
      return std::filesystem::path(t && !t->empty() ? *t : "/tmp");
    }
    case 21: return home;
    default: return std::nullopt;
  }
}

}  // namespace

// Takes the invocation over and returns without waiting; the reply is sent later from the spawned
// task. An exception from run that derives from std::exception, such as a JSON type error in the
// arguments, becomes an error reply.
void PluginHost::handle(commands::Invocation&& inv, const context::PluginGrant& grant) {
  // 7 is the length of "plugin:", so the command must begin with that prefix. From
  // plugin:store|get this leaves store|get, which the bar at position 5 cuts into store and get.
  std::string key = inv.command.substr(7);
  auto bar = key.find('|');
  std::string plugin = key.substr(0, bar);
  std::string command = key.substr(bar + 1);
  // Window operations wait for the main thread, so plugin calls never run there.
  auto shared = std::make_shared<commands::Invocation>(std::move(inv));
  // The task can outlive this call, so the names and the grant are captured by value and the
  // invocation through a shared pointer. this is a bare pointer: the PluginHost must live until
  // its tasks have ended.
  runtime_.spawn([this, shared, plugin, command, grant] {
    Reply r;
    try {
      r = run(plugin, command, *shared, grant);
    } catch (const std::exception& e) {
      r = Reply::error(e.what());
    }
    // Stands after the try block, so a normal result and a caught exception both end in this one
    // response.
    shared->respond(std::move(r));
  });
}

// A chain of tests in which the first match returns. A known plugin with an unknown command drops
// through its block to the not-found reply at the end, so a new command only needs a line inside
// its plugin's block. window, opener and store always return from their own methods, which word
// that reply themselves.
Reply PluginHost::run(const std::string& plugin, const std::string& command, commands::Invocation& inv,
                      const context::PluginGrant& grant) {
  const Json& args = inv.args;
  std::string full = "plugin:" + plugin + "|" + command;
  if (plugin == "window") return window_command(command, inv);
  if (plugin == "event") {
    std::string event = arg_string(args, "event");
    Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json(nullptr);
    // A page's own event, which the pages agree on among themselves. A name
    // the program declares is the program's: its listeners take the declared
    // payload, and only the declaration's sender sends it.
    if ((command == "emit" || command == "emit_to") && declared_events_.contains(event))
      return Reply::error("事件 " + event + " 由程序声明，页面不能发出");
    // No target is named here, whereas emit_to passes the label from the arguments. A call without
    // a payload relays null.
    if (command == "emit") return status_reply(app_.relay_page_event(std::nullopt, event, payload));
    if (command == "emit_to") {
      const std::string target = arg_string(args, "target");
      return status_reply(app_.relay_page_event(target, event, payload));
    }
    // Listening is done by the page's bridge itself.
    if (command == "listen" || command == "unlisten") return Reply::json(nullptr);
  }
  if (plugin == "process") {
    if (command == "exit") {
      // A missing or non-integer code exits with 0.
      int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      app_.exit(code);
      return Reply::json(nullptr);
    }
    if (command == "restart") {
      app_.restart();
      return Reply::json(nullptr);
    }
  }
  if (plugin == "app") {
    if (command == "name") return Reply::json(platform::kProductName);
    if (command == "version") return Reply::json(platform::kVersion);
    if (command == "identifier") return Reply::json(platform::kIdentifier);
  }
  if (plugin == "os") {
    // The kernel fills this in at each call; arch reads the machine field and version the release
    // field, which is the kernel's release and not the distribution's.
    struct utsname u {};
    ::uname(&u);
    if (command == "platform" || command == "os_type") return Reply::json("linux");
    if (command == "family") return Reply::json("unix");
    if (command == "arch") return Reply::json(std::string(u.machine) == "aarch64" ? "aarch64" : std::string(u.machine));
    if (command == "version") return Reply::json(std::string(u.release));
    if (command == "exe_extension") return Reply::json("");
    if (command == "locale") {
      auto l = env::message_locale();
      return l ? Reply::json(*l) : Reply::json(nullptr);
    }
  }
  if (plugin == "path" && command == "resolve_directory") {
    // A missing or non-integer directory becomes 0, a number base_directory does not know, so it
    // ends in the error below.
    int number = args.is_object() && args.contains("directory") && args["directory"].is_number_integer()
                     ? args["directory"].get<int>()
                     : 0;
    auto dir = base_directory(number);
    // Also reached by a known number whose directory depends on the home directory when no home is
    // found.
    if (!dir) return Reply::error("unknown base directory " + std::to_string(number));
    // A relative path below the directory is joined to it; one that climbs out is refused.
    std::string below = arg_string(args, "path");
    // With number 3 and a base of /home/u/.config, the path app/x.json gives
    // /home/u/.config/app/x.json. Any .. component is refused, even in a/../b, which would end up
    // inside again, because the parts are compared as text and not resolved.
    if (!below.empty()) {
      std::filesystem::path rel(below);
      if (rel.is_absolute()) return Reply::error("path must be relative to the base directory: " + below);
      for (const auto& part : rel)
        if (part == "..") return Reply::error("path must stay inside the base directory: " + below);
      *dir /= rel;
    }
    // Linux file names are plain bytes and need not be UTF-8, while a JSON string must be.
    return Reply::json(text::lossy_utf8(dir->native()));
  }
  if (plugin == "log" && command == "log") {
    std::string message = arg_string(args, "message");
    int level = args.is_object() && args.contains("level") && args["level"].is_number_integer() ? args["level"].get<int>() : 3;
    // Levels rise with severity: 2 and below log as Debug, 3 as Info, 4 as Warn, 5 and above as
    // Error. A call without an integer level counts as 3, hence Info.
    log::Level l = level >= 5 ? log::Level::Error : level == 4 ? log::Level::Warn : level <= 2 ? log::Level::Debug : log::Level::Info;
    log::write(l, "webview", message);
    return Reply::json(nullptr);
  }
  if (plugin == "dialog") {
    if (command == "open" || command == "save") {
      shell::FileDialogOptions o;
      // The options may come nested under options or directly as the arguments; the reads below
      // work on whichever was found.
      const Json opts = args.is_object() && args.contains("options") ? args["options"] : args;
      o.save = command == "save";
      o.title = arg_string(opts, "title");
      // value() takes the default only for a missing key. A directory of another type than boolean
      // throws, and handle turns that into an error reply.
      o.directory = opts.is_object() && opts.value("directory", false);
      o.multiple = opts.is_object() && opts.value("multiple", false);
      if (auto d = arg_string(opts, "defaultPath"); !d.empty()) o.default_path = d;
      auto r = app_.file_dialog(o);
      // Three layers are unpacked in order: a failed dialog is an error, a dialog without a result
      // is null, and otherwise there is a list of files. The page gets an array only if it asked
      // for multiple, even when one file was chosen; without it the first path comes alone, or
      // null for an empty list.
      if (!r.ok()) return Reply::error(r.error());
      if (!r.value()) return Reply::json(nullptr);
      const auto& files = *r.value();
      if (o.multiple) return Reply::json(Json(files));
      return Reply::json(files.empty() ? Json(nullptr) : Json(files.front()));
    }
    if (command == "message" || command == "ask" || command == "confirm") {
      std::string kind = arg_string(args, "kind", "info");
      // Any kind other than error and warning shows as Info, so an unknown word does not fail the
      // call.
      shell::MessageKind k = kind == "error" ? shell::MessageKind::Error : kind == "warning" ? shell::MessageKind::Warning : shell::MessageKind::Info;
      // The last argument is true for ask and confirm and false for message, which is all that
      // sets the three commands apart here.
      auto r = app_.message_dialog(arg_string(args, "title", platform::kProductName), arg_string(args, "message"), k,
                                   command != "message");
      if (!r.ok()) return Reply::error(r.error());
      return Reply::json(r.value());
    }
  }
  if (plugin == "opener") return opener_command(command, args, grant);
  if (plugin == "store") return store_command(command, args);
  return Reply::error("Command " + text::excerpt(full) + " not found");
}

// Finds the window by label, the caller's own when none is given, and then runs one operation on
// it. Operations without a result answer through status_reply and queries through value_reply, so
// a shell failure reaches the page as an error in both cases.
Reply PluginHost::window_command(const std::string& command, commands::Invocation& inv) {
  std::string label = arg_string(inv.args, "label", inv.caller.window_label);
  // A window may drive itself; reaching another window needs an application
  // window's rights, which a browser window showing outside pages never has.
  if (label != inv.caller.window_label && context::glob_match("extbrowser-*", inv.caller.window_label))
    return Reply::error("window " + inv.caller.window_label + " may not reach window " + label);
  auto w = app_.get_window(label);
  if (!w) return Reply::error("window not found: " + label);
  if (command == "show") return status_reply(w->show());
  if (command == "hide") return status_reply(w->hide());
  if (command == "set_focus") return status_reply(w->set_focus());
  if (command == "minimize") return status_reply(w->minimize());
  if (command == "unminimize") return status_reply(w->unminimize());
  if (command == "maximize") return status_reply(w->maximize());
  if (command == "unmaximize") return status_reply(w->unmaximize());
  if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
    // The state is read first, because the direction of the toggle depends on it; if it cannot be
    // read, the window is left alone.
    auto m = w->is_maximized();
    if (!m.ok()) return Reply::error(m.error());
    return status_reply(m.value() ? w->unmaximize() : w->maximize());
  }
  if (command == "close") return status_reply(w->close());
  if (command == "destroy") return status_reply(w->destroy());
  if (command == "start_dragging") return status_reply(w->start_dragging());
  if (command == "set_always_on_top") return status_reply(w->set_always_on_top(inv.args.value("value", false)));
  if (command == "set_title") return status_reply(w->set_title(arg_string(inv.args, "value")));
  if (command == "is_visible") return value_reply(w->is_visible());
  if (command == "is_minimized") return value_reply(w->is_minimized());
  if (command == "is_maximized") return value_reply(w->is_maximized());
  if (command == "is_focused") return value_reply(w->is_focused());
  if (command == "is_always_on_top") return value_reply(w->is_always_on_top());
  if (command == "scale_factor") return value_reply(w->scale_factor());
  if (command == "inner_size") {
    auto s = w->inner_size();
    if (!s.ok()) return Reply::error(s.error());
    return Reply::json(Json{{"width", s->width}, {"height", s->height}});
  }
  if (command == "outer_position") {
    auto p = w->outer_position();
    if (!p.ok()) return Reply::error(p.error());
    return Reply::json(Json{{"x", p->x}, {"y", p->y}});
  }
  return Reply::error("Command plugin:window|" + text::excerpt(command) + " not found");
}

// Checks the grant before anything is started, then hands the target to xdg-open, which picks the
// desktop's program for it.
Reply PluginHost::opener_command(const std::string& command, const Json& args, const context::PluginGrant& grant) {
  std::string target;
  if (command == "open_url") {
    target = arg_string(args, "url");
    bool ok = (grant.unscoped && context::opener_default_url_allowed(target)) ||
              (grant.scope_file_urls && text::starts_with(target, "file://"));
    if (!ok) return Reply::error("Not allowed to open url " + target);
  } else if (command == "open_path" || command == "reveal_item_in_dir") {
    target = arg_string(args, command == "open_path" ? "path" : "path");
    if (!grant.scope_any_path || target.empty()) return Reply::error("Not allowed to open path " + target);
    // Opens the folder that holds the item: /a/b.txt becomes /a. This comes after the grant check,
    // which has looked at the path as given.
    if (command == "reveal_item_in_dir") target = std::filesystem::path(target).parent_path().string();
  } else {
    return Reply::error("Command plugin:opener|" + text::excerpt(command) + " not found");
  }
  process::Command cmd("xdg-open", {target});
  process::RunOptions opt;
  opt.timeout = std::chrono::seconds(10);
  auto r = process::run(cmd, opt);
  // A run that fails as such reports its own message; an xdg-open that ran but exited with failure
  // reports what it wrote to its error output.
  if (!r.ok()) return Reply::error(AppError("Failed to open " + target + ": " + r.error().message));
  if (!r->status.success()) return Reply::error("Failed to open " + target + ": " + text::lossy_utf8(r->err));
  return Reply::json(nullptr);
}

// Each call reads the whole file anew, works on that copy and, for a change, writes the whole file
// back. Nothing is cached between calls, so the file is the only state of a store.
Reply PluginHost::store_command(const std::string& command, const Json& args) {
  // path wins over name, and a call with neither uses store.json.
  std::string name = arg_string(args, "path", arg_string(args, "name", "store.json"));
  if (!valid_store_name(name)) return Reply::error("invalid store name: " + name);
  // Held from the read to the write. Calls run in spawned tasks, and without it two set calls
  // could read the same content and the later write would drop the earlier key. One lock covers
  // every store of this host.
  std::lock_guard lk(store_mu_);
  auto file = store_dir_ / name;
  // Stays an empty object when the file cannot be read or does not hold a JSON object, so the
  // first set on a new name needs no load before it.
  Json data = Json::object();
  if (auto text = fs::read_file(file); text.ok()) {
    auto parsed = parse_json(*text);
    if (parsed.ok() && parsed->is_object()) data = *parsed;
  }
  // Captures data by reference and so writes what it holds at the time of the call; change data
  // first, then call this.
  auto save = [&]() -> Reply {
    auto r = fs::write_json_file_atomic(file, data);
    return r.ok() ? Reply::json(nullptr) : Reply::error(r.error());
  };
  std::string key = arg_string(args, "key");
  if (command == "load" || command == "get_store" || command == "reload") return Reply::json(data);
  // A missing key and a stored null both answer null; has tells them apart.
  if (command == "get") return Reply::json(data.contains(key) ? data[key] : Json(nullptr));
  if (command == "has") return Reply::json(data.contains(key));
  if (command == "set") {
    // Without a value the key is stored as null and exists from then on.
    data[key] = args.is_object() && args.contains("value") ? args["value"] : Json(nullptr);
    return save();
  }
  if (command == "delete") {
    // erase returns how many keys it removed, 0 or 1. The file is written in both cases, and the
    // page learns whether the key was there unless the write failed.
    bool had = data.erase(key) > 0;
    auto r = save();
    return r.ok() ? Reply::json(had) : r;
  }
  if (command == "clear" || command == "reset") {
    data = Json::object();
    return save();
  }
  // set, delete and clear have already written their change, so this only writes back what was
  // just read.
  if (command == "save") return save();
  if (command == "length") return Reply::json(data.size());
  // For a store of a = 1 and b = 2, keys gives [a, b], values [1, 2] and entries [[a, 1], [b, 2]].
  // An unknown command also passes through the loop, adds nothing and reaches the error below.
  Json list = Json::array();
  for (auto it = data.begin(); it != data.end(); ++it) {
    if (command == "keys") list.push_back(it.key());
    else if (command == "values") list.push_back(it.value());
    else if (command == "entries") list.push_back(Json::array({it.key(), it.value()}));
  }
  if (command == "keys" || command == "values" || command == "entries") return Reply::json(list);
  return Reply::error("Command plugin:store|" + text::excerpt(command) + " not found");
}

}  // namespace brinvel::commands
