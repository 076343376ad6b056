#pragma once
// An event the program sends its pages, declared once by the subsystem that
// sends it: its name and the type of its payload. AppHandle::emit takes the
// declaration and a payload of that type and nothing else, so an event nobody
// declared, or a payload of another shape than the declared one, does not
// compile. Each subsystem gathers its declarations in a list its module's
// `events` names; `brinvel-invoke --list-event-types` lists the modules'
// events with their payloads, and the interface's `EventPayloads` type is
// generated from that listing (tools/gen_ui_api.py).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/type_desc.h"

namespace brinvel::shell {

// What an event may carry: a record (its schema reaches the interface), a
// plain value (a host's id, a path, a count), nothing (`std::nullptr_t`), or
// a list, a map or an optional of these. Json, or anything holding it, is no
// payload: an event's shape is declared, never assembled by hand, so the
// interface reads it as the generated type and not as `unknown`.
template <class P>
struct DeclaredPayload : std::bool_constant<JsonRecord<P> || std::is_arithmetic_v<P>> {};
template <>
struct DeclaredPayload<std::string> : std::true_type {};
template <>
struct DeclaredPayload<std::nullptr_t> : std::true_type {};
template <class T>
struct DeclaredPayload<std::vector<T>> : DeclaredPayload<T> {};
template <class T>
struct DeclaredPayload<std::optional<T>> : DeclaredPayload<T> {};
template <class T>
struct DeclaredPayload<std::map<std::string, T>> : DeclaredPayload<T> {};

template <class P>
struct Event {
  static_assert(DeclaredPayload<P>::value,
                "an event carries a declared record, a plain value or nothing (std::nullptr_t), never Json");
  std::string_view name;
  using Payload = P;
};

// What the listing reads of a declaration, whatever its payload.
struct EventDecl {
  std::string_view name;
  // The payload's type description; the records it names are added to `records`.
  Json (*payload)(Json& records);
};

template <class P>
constexpr EventDecl declared(const Event<P>& event) {
  return EventDecl{event.name, [](Json& records) -> Json {
                     RecordsIn<P>::each([&]<class R>() { add_record_schema<R>(records); });
                     return TypeDesc<P>::json();
                   }};
}

// A declared event with its payload, made where the payload's type is known,
// for a road that carries the events of several declarations (an agent's
// tool context, the phone gateway's routes, the terminal host's client) to
// the one that sends them.
class SentEvent {
 public:
  template <class P>
  SentEvent(const Event<P>& event, const std::type_identity_t<P>& payload)  // NOLINT
      : name_(event.name), payload_(Json(payload)) {}
  std::string_view name() const { return name_; }
  const Json& payload() const { return payload_; }

 private:
  std::string_view name_;
  Json payload_;
};

}  // namespace brinvel::shell
