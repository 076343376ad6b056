#pragma once
// An event the program sends its pages, declared once by the subsystem that
// sends it: its name and the type of its payload. AppHandle::emit takes the
// declaration and a payload of that type and nothing else, so an event nobody
// declared, or a payload of another shape than the declared one, does not
// compile. Each subsystem gathers its declarations in a list its module's
// `events` names; `brinvel-invoke --list-event-types` lists the modules'
// events with their payloads, and the interface's `EventPayloads` type is
// generated from that listing (tools/gen_ui_api.py).
#include <string_view>

#include "base/json.h"
#include "base/type_desc.h"

namespace brinvel::shell {

// `P` is a record (its schema reaches the interface), a plain type (a
// string: a host's id, a path) or Json where the payload has no declared
// shape yet (the interface reads it as `unknown`).
template <class P>
struct Event {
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
                     if constexpr (JsonRecord<P>) add_record_schema<P>(records);
                     return TypeDesc<P>::json();
                   }};
}

}  // namespace brinvel::shell
