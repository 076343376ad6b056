#pragma once
// The command table: named commands, each declared once with its parameters,
// kind and body. Decoding of arguments and result and error encoding live
// here and nowhere else; the dispatcher (commands/dispatcher.h) decides on
// which thread a body runs.
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/error_wire.h"
#include "base/json_text.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/type_desc.h"
#include "base/text_out.h"
#include "shell/app_handle.h"

namespace brinvel::commands {

enum class Kind { Inline, Task, Blocking };

// How a row's failures travel: as the error's display text, or as the coded
// record `{"code":...,"message":...}` for rows whose caller tests a code.
enum class Wire { Text, Coded };

std::string_view kind_name(Kind k);

// Who made a call: the window holding the calling web view, the web view
// itself, and the address of the calling page.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;
  // The window's own web view (not a child web view such as a browser tab).
  bool own_webview = true;
};

using Responder = std::function<void(struct Reply)>;

struct Reply {
  enum class Type { Json, Bytes, Error };
  Type type = Type::Json;
  // Json: the JSON text of the value; Bytes: the raw body; Error: the error text.
  std::string body;
  // Set when the answer comes later (see Deferred): the dispatcher hands it the responder.
  std::function<void(Responder)> deferred;
  // Set for a JSON reply written as it is produced (see Streamed): writes the
  // text to the given writer and returns how it ended, an empty Json reply
  // or the error in the row's wire form.
  std::function<Reply(const TextOut&)> stream;
  // In the final reply of a stream: its text went out through the
  // invocation's `stream_out` (the body is empty). With an error, the text
  // written so far is cut short and the caller must drop it.
  bool streamed = false;
  // Error: the failure as the window's page reads it (base/error_wire.h),
  // when the reply was made from a typed failure; empty for a plain text.
  std::string page_failure;  // not words: the failure's wire form, written by its sink

  static Reply json(const Json& value);
  static Reply bytes(std::string raw) { return {Type::Bytes, std::move(raw)}; }
  static Reply error(std::string text) { return {Type::Error, std::move(text)}; }
  // A failure whose body is the error's display text; the page gets its kind,
  // bare message and data.
  static Reply error(const AppError& e) {
    Reply r = error(e.to_command_error().plain_body());
    r.page_failure = page_wire(e);
    return r;
  }
  bool ok() const { return type != Type::Error; }
  // Error: the failure in the page's form, {"code","message","data"}: a plain
  // text crosses as the message of the code "OTHER".
  // not words: the failure's wire form for the page, written by its sink
  std::string page_failure_text() const;
};

struct Invocation {
  std::string command;
  Json args = Json::object();
  // The call carried raw bytes in place of an arguments object.
  bool bytes_payload = false;
  Caller caller;
  Responder respond;
  // Set by a caller that takes a streamed reply's text as it comes (to its
  // standard output, to the page). A streamed reply then writes its pieces
  // here before `respond` gets the end; unset, the pieces are gathered and
  // `respond` gets the whole text as for any reply.
  TextOut stream_out;
};

// A success value sent as the reply body without JSON encoding.
struct RawBytes {
  std::string bytes;
};

// A success value that is already JSON text: a long list encoded item by
// item as it was gathered goes out as it is, never through a JSON tree.
struct JsonText {
  std::string text;
};

// An answer the body delivers later: `start` receives the responder and calls
// it once, from any thread. For commands that wait long (a terminal's output,
// a program's end), so that no pool thread is held while they wait.
struct Deferred {
  std::function<void(Responder)> start;
};

// A success value whose JSON text is written as it is produced: a search
// that finds hits for seconds, a diff read while git runs. `produce` writes
// the text to the writer (the same bytes a gathered reply would hold) and
// stops early when it returns false. A failure returned before anything was
// written is an ordinary error reply; after, the caller sees the text cut
// short and the error.
struct Streamed {
  std::function<Status<>(const TextOut&)> produce;
};

class CommandTable;

// What every command body can be given besides its arguments.
struct Env {
  shell::AppHandle& app;
  Runtime& runtime;
  // The table the call came through (for the rows that describe it).
  const CommandTable* table = nullptr;
};

// ---- parameter descriptors -------------------------------------------------
// An argument decoded from the arguments object under its camelCase key.
// std::optional<T> arguments may be missing or null.
template <class T>
struct Arg {
  const char* key;
};
// Managed state looked up by type; the key names it in failure texts.
template <class T>
struct State {
  const char* key;
};
// A record decoded from the arguments object itself: each of its fields under
// its own key, by the rules of Arg (so the same failure texts).
template <JsonRecord T>
struct ArgRecord {};
struct AppCtx {};                // shell::AppHandle&
struct WindowCtx {};             // std::shared_ptr<shell::Window>: the calling window
struct WebviewWindowCtx {};      // the calling window, only when its own web view called
struct CallerCtx {};             // const Caller&
struct TableCtx {};              // const CommandTable&: the table the call came through

template <class... P>
std::tuple<P...> params(P... p) {
  return {p...};
}

namespace detail {

std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string type_mismatch(std::string_view command, std::string_view key, std::string_view detail);
// An argument the row could not take: of the wrong shape (the caller's own
// fault, a plain failure as before), or a value its checked type refused (a
// relative path, a blank name: base/value_refused.h), which is the person's to
// change: coded ARGUMENT_REFUSED with the argument's key and the refusal's own
// sentence as data, so the interface names the field and says what to change.
inline constexpr const char* kArgumentRefused = "ARGUMENT_REFUSED";
AppError argument_failure(std::string_view command, std::string_view key, const AppError& cause);
std::string state_not_managed(std::string_view command, std::string_view key);
std::string not_webview_window(std::string_view command);
std::string window_gone(std::string_view command, std::string_view label);

struct Ctx {
  Invocation& inv;
  Env& env;
};

template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};

// An argument type whose value names something the program keeps (a saved
// host: remote::HostId) declares `static Status<> resolve(const T&, const
// shell::StateRegistry&)`, and is looked up where the call is decoded: no
// body runs, and nothing starts, for a name that names nothing.
template <class T>
concept ResolvedArg = requires(const T& v, const shell::StateRegistry& s) {
  { T::resolve(v, s) } -> std::same_as<Status<>>;
};
template <class T>
Status<> resolve_arg(const T& v, Ctx& c) {
  if constexpr (ResolvedArg<T>) return T::resolve(v, c.env.app.state());
  return ok_unit();
}
template <class T>
Status<> resolve_arg(const std::optional<T>& v, Ctx& c) {
  return v ? resolve_arg(*v, c) : ok_unit();
}

template <class T>
Result<T> decode_param(const Arg<T>& p, Ctx& c) {
  const auto& cmd = c.inv.command;
  if (c.inv.bytes_payload) return err(bytes_payload(cmd, p.key));
  const Json* v = nullptr;
  if (c.inv.args.is_object()) {
    auto it = c.inv.args.find(p.key);
    if (it != c.inv.args.end()) v = &*it;
  }
  if (!v) {
    if constexpr (is_opt<T>::value) return T{};
    else return err(missing_key(cmd, p.key));
  }
  auto r = decode<T>(*v);
  if (!r.ok()) return err(argument_failure(cmd, p.key, r.error()));
  TRY(resolve_arg(*r, c));
  return std::move(r).value();
}

template <JsonRecord T>
Result<T> decode_param(const ArgRecord<T>&, Ctx& c) {
  T out{};
  std::optional<AppError> failure;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (failure) return;
          using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
          auto r = decode_param(Arg<decoded_t<decltype(fd)>>{fd.key}, c);
          if (!r.ok()) failure = std::move(r).error();
          else out.*(fd.member) = json_detail::FromDecoded<M, decoded_t<decltype(fd)>>::run(std::move(r).value());
        };
        (one(f), ...);
      },
      T::fields);
  if (failure) return err(std::move(*failure));
  return out;
}

template <class T>
Result<std::shared_ptr<T>> decode_param(const State<T>& p, Ctx& c) {
  auto s = c.env.app.state().template try_get<T>();
  if (!s) return err(state_not_managed(c.inv.command, p.key));
  return s;
}

inline Result<shell::AppHandle*> decode_param(const AppCtx&, Ctx& c) { return &c.env.app; }

inline Result<std::shared_ptr<shell::Window>> decode_param(const WindowCtx&, Ctx& c) {
  auto w = c.env.app.get_window(c.inv.caller.window_label);
  if (!w) return err(window_gone(c.inv.command, c.inv.caller.window_label));
  return w;
}

inline Result<std::shared_ptr<shell::Window>> decode_param(const WebviewWindowCtx&, Ctx& c) {
  if (!c.inv.caller.own_webview) return err(not_webview_window(c.inv.command));
  return decode_param(WindowCtx{}, c);
}

inline Result<const Caller*> decode_param(const CallerCtx&, Ctx& c) { return &c.inv.caller; }

Result<const CommandTable*> decode_param(const TableCtx&, Ctx& c);

// What a decoded holder hands to the body.
template <class P>
struct Unwrap {
  template <class H>
  static decltype(auto) get(H& h) {
    return std::move(h);
  }
};
template <class T>
struct Unwrap<State<T>> {
  static T& get(std::shared_ptr<T>& h) { return *h; }
};
template <>
struct Unwrap<AppCtx> {
  static shell::AppHandle& get(shell::AppHandle* h) { return *h; }
};
template <>
struct Unwrap<CallerCtx> {
  static const Caller& get(const Caller* h) { return *h; }
};
template <>
struct Unwrap<TableCtx> {
  static const CommandTable& get(const CommandTable* h) { return *h; }
};

// ---- result encoding --------------------------------------------------------
template <class T>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

inline std::string error_text(const std::string& e, Wire) { return e; }
inline std::string error_text(const AppError& e, Wire w) {
  return w == Wire::Coded ? e.to_command_error().to_wire() : e.to_command_error().plain_body();
}
inline std::string error_text(const CommandError& e, Wire) { return e.to_wire(); }

// A failed reply: the body in the row's wire form (what brinvel-invoke, MCP
// and the logs read) and, from a typed failure, the page's form beside it.
inline Reply failure_reply(const std::string& e, Wire) { return Reply::error(e); }
inline Reply failure_reply(const AppError& e, Wire w) {
  Reply r = Reply::error(error_text(e, w));
  r.page_failure = page_wire(e);
  return r;
}
inline Reply failure_reply(const CommandError& e, Wire) {
  Reply r = Reply::error(e.to_wire());
  r.page_failure = page_wire(e);
  return r;
}

template <class T>
Reply encode_value(T&& v, [[maybe_unused]] Wire wire = Wire::Text) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Unit>) {
    return Reply::json(nullptr);
  } else if constexpr (std::is_same_v<V, RawBytes>) {
    return Reply::bytes(std::move(v.bytes));
  } else if constexpr (std::is_same_v<V, JsonText>) {
    return Reply{Reply::Type::Json, std::move(v.text)};
  } else if constexpr (std::is_same_v<V, Reply>) {
    // A body that chooses between answering now and answering later.
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<V, Deferred>) {
    Reply r;
    r.deferred = std::move(v.start);
    return r;
  } else if constexpr (std::is_same_v<V, Streamed>) {
    Reply r;
    r.stream = [produce = std::move(v.produce), wire](const TextOut& out) {
      auto s = produce(out);
      if (!s.ok()) return failure_reply(s.error(), wire);
      return Reply{Reply::Type::Json, {}};
    };
    return r;
  } else {
    try {
      std::string text;
      append_json(text, v);
      return Reply{Reply::Type::Json, std::move(text)};
    } catch (const std::exception& e) {
      return Reply::error(e.what());
    }
  }
}

template <class R>
Reply encode(R&& r, Wire wire) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_result<V>::value) {
    if (!r.ok()) return failure_reply(r.error(), wire);
    return encode_value(std::move(r).value(), wire);
  } else {
    return encode_value(std::forward<R>(r), wire);
  }
}

template <class Body, class Params, class Holders, size_t... I>
Reply call_body(Body& body, Holders& h, Wire wire, std::index_sequence<I...>) {
  using R = decltype(body(Unwrap<std::tuple_element_t<I, Params>>::get(std::get<I>(h))...));
  if constexpr (std::is_void_v<R>) {
    body(Unwrap<std::tuple_element_t<I, Params>>::get(std::get<I>(h))...);
    return Reply::json(nullptr);
  } else {
    return encode(body(Unwrap<std::tuple_element_t<I, Params>>::get(std::get<I>(h))...), wire);
  }
}

template <class P>
using holder_t = typename std::remove_cvref_t<decltype(decode_param(std::declval<const P&>(), std::declval<Ctx&>()))>::value_type;

// Decodes the parameters in order; the first failure ends the call.
template <class Body, class... P>
Reply run_command(Body& body, const std::tuple<P...>& ps, Wire wire, Invocation& inv, Env& env) {
  Ctx c{inv, env};
  std::tuple<std::optional<holder_t<P>>...> holders;
  std::optional<AppError> failure;
  [&]<size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](auto idx) {
      constexpr size_t k = decltype(idx)::value;
      if (failure) return;
      auto r = decode_param(std::get<k>(ps), c);
      if (!r.ok()) failure = std::move(r).error();
      else std::get<k>(holders).emplace(std::move(r).value());
    };
    (one(std::integral_constant<size_t, I>{}), ...);
  }(std::index_sequence_for<P...>{});
  if (failure) return Reply::error(*failure);
  auto values = [&]<size_t... I>(std::index_sequence<I...>) {
    return std::tuple<holder_t<P>...>(std::move(*std::get<I>(holders))...);
  }(std::index_sequence_for<P...>{});
  return call_body<Body, std::tuple<P...>>(body, values, wire, std::index_sequence_for<P...>{});
}

// What a row declares of itself beyond its body: argument keys and the
// managed state it needs, for the command list and the wiring check.
struct StateNeed {
  std::string key;
  std::string type;
  std::function<bool(const shell::StateRegistry&)> present;
};
template <class P>
void describe(const P&, std::vector<std::string>&, std::vector<StateNeed>&) {}
template <class T>
void describe(const Arg<T>& a, std::vector<std::string>& keys, std::vector<StateNeed>&) {
  keys.emplace_back(a.key);
}
template <class T>
void describe(const ArgRecord<T>&, std::vector<std::string>& keys, std::vector<StateNeed>&) {
  std::apply([&](const auto&... f) { (keys.emplace_back(f.key), ...); }, T::fields);
}
template <class T>
void describe(const State<T>& s, std::vector<std::string>&, std::vector<StateNeed>& needs) {
  needs.push_back(StateNeed{s.key, typeid(T).name(),
                            [](const shell::StateRegistry& r) { return r.template try_get<T>() != nullptr; }});
}

// ---- declared types ---------------------------------------------------------
// What a row takes and answers, described as base/type_desc.h says: each
// argument's key, type and whether it must be given, the answer's type
// ({"kind":"any"} for a row whose answer has no declared type) and the
// schema of every record these name. Derived from the row's parameter types
// and its body's return type, so the command list (and the interface's types
// generated from it) cannot drift from what the row decodes and encodes.
inline Json arg_type_entry(const std::string& key, Json type, bool required) {
  Json e = Json::object();
  e["name"] = key;
  e["type"] = std::move(type);
  e["required"] = required;
  return e;
}
template <class T>
void add_records_in(Json& records) {
  RecordsIn<T>::each([&]<class R>() { add_record_schema<R>(records); });
}
template <class P>
struct ArgTypes {
  static void add(Json&, Json&, const std::vector<std::string>&, size_t&) {}
};
template <class T>
struct ArgTypes<Arg<T>> {
  static void add(Json& args, Json& records, const std::vector<std::string>& keys, size_t& i) {
    args.push_back(arg_type_entry(keys.at(i++), type_desc_or_any<T>(), !is_opt<T>::value));
    add_records_in<T>(records);
  }
};
template <class T>
struct ArgTypes<ArgRecord<T>> {
  static void add(Json& args, Json& records, const std::vector<std::string>& keys, size_t& i) {
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto one = [&](const auto& fd) {
            using M = decoded_t<decltype(fd)>;
            args.push_back(arg_type_entry(keys.at(i++), type_desc_or_any<M>(), !is_opt<M>::value));
            add_records_in<M>(records);
          };
          (one(f), ...);
        },
        T::fields);
  }
};

template <class R>
struct AnswerOf {
  using type = R;
};
template <class T, class E>
struct AnswerOf<Result<T, E>> {
  using type = T;
};
template <class V>
Json answer_desc() {
  if constexpr (std::is_void_v<V> || std::is_same_v<V, Unit>) return kind_desc("null");
  else if constexpr (std::is_same_v<V, RawBytes>) return kind_desc("bytes");
  else if constexpr (std::is_same_v<V, Reply> || std::is_same_v<V, Deferred> || std::is_same_v<V, Streamed> ||
                     std::is_same_v<V, JsonText>)
    return kind_desc("any");
  else return type_desc_or_any<V>();
}

template <class P>
using body_arg_t = decltype(Unwrap<P>::get(std::declval<holder_t<P>&>()));

// Adds "argTypes", "answer" and "records" to a row of the command list.
template <class Body, class... P>
void describe_types(const std::vector<std::string>& keys, Json& row) {
  using V = std::remove_cvref_t<typename AnswerOf<std::remove_cvref_t<std::invoke_result_t<Body&, body_arg_t<P>...>>>::type>;
  Json args = Json::array();
  Json records = Json::object();
  [[maybe_unused]] size_t i = 0;
  (ArgTypes<P>::add(args, records, keys, i), ...);
  row["argTypes"] = std::move(args);
  row["answer"] = answer_desc<V>();
  if constexpr (!std::is_void_v<V>) add_records_in<V>(records);
  row["records"] = std::move(records);
}

}  // namespace detail

struct CommandEntry {
  std::string name;
  Kind kind;
  // Decodes, runs the body and encodes; the dispatcher decides on which thread.
  std::function<Reply(const CommandEntry&, Invocation&, Env&)> run;
  Wire wire = Wire::Text;
  // A failure that escapes the body becomes this text followed by the
  // failure's own; empty: "命令 {name} 执行失败: {failure}".
  std::optional<FailureText> failure_prefix;
  std::vector<std::string> arg_keys;
  std::vector<detail::StateNeed> states;
  // Adds the row's declared types to its entry in the command list
  // (detail::describe_types); made only when asked for.
  void (*describe_types)(const std::vector<std::string>& keys, Json& row) = nullptr;
  // The body reads only its arguments and the files they name: nothing of
  // the program's start-up (database, managed state, windows). A one-off
  // call from a script answers it without starting the program.
  bool without_setup = false;
};

class CommandTable;

// The row just added, for what it declares besides its body.
class RowRef {
 public:
  RowRef(CommandTable& t, size_t i) : table_(t), index_(i) {}
  // Failures travel as the coded record.
  RowRef& coded();
  // An escaped failure of the body reads "{prefix}{failure}".
  RowRef& on_failure(const char* prefix);
  // The row needs nothing of the start-up (CommandEntry::without_setup).
  RowRef& without_setup();

 private:
  CommandTable& table_;
  size_t index_;
};

class CommandTable {
 public:
  template <class Body, class... P>
  RowRef add(const char* name, Kind kind, std::tuple<P...> ps, Body body) {
    CommandEntry e{name, kind, nullptr};
    std::apply([&](const auto&... p) { (detail::describe(p, e.arg_keys, e.states), ...); }, ps);
    e.describe_types = &detail::describe_types<Body, P...>;
    e.run = [ps = std::move(ps), body = std::move(body)](const CommandEntry& self, Invocation& inv,
                                                         Env& env) mutable {
      return detail::run_command(body, ps, self.wire, inv, env);
    };
    return RowRef(*this, insert(std::move(e)));
  }
  template <class Body>
  RowRef add(const char* name, Kind kind, Body body) {
    return add(name, kind, std::tuple<>{}, std::move(body));
  }
  // Adds every row of another table (a module's rows) in its order.
  void add_all(CommandTable&& other);

  CommandEntry& entry(size_t i) { return entries_[i]; }

  const CommandEntry* find(std::string_view name) const;
  const std::vector<CommandEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // The rows as the command list shows them: name, kind and argument keys.
  Json describe() const;
  // The same rows with their declared types: each also gives "argTypes"
  // ([{name, type, required}] in the order of "args"), "answer" (the type
  // word of what it answers) and "records" (the schema of every record
  // those types name: record name -> [{name, type, required}]).
  Json describe_types() const;

 private:
  size_t insert(CommandEntry e);
  // Names owned by the index, looked up by string_view without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<CommandEntry> entries_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
};

}  // namespace brinvel::commands
