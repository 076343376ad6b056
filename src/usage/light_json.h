#pragma once
// A light reading of one JSON-lines record: the members of an object as
// spans of the line, without building a tree. The statistics need a handful
// of short members of records whose bulk is message text, tool input and
// tool output; those are skipped by finding each string's closing quote
// (memchr), so a record costs little more than reading its bytes.
//
// Every value is checked for its balance and its strings for their end; a
// record cut short (an agent still writing its last line) or with text after
// its value reads as nothing, as it would for the full parser. Numbers and
// literals inside skipped values are not checked.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace brinvel::usage {

// A callable borrowed for the length of one call: the walks run per record,
// and a std::function holding a lambda with a few captures allocates each time.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT(google-explicit-constructor): passed as lambdas
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class LightJson {
 public:
  // members() of the object that is the whole line, in one walk: false also
  // when the object ends before the line does or the line before the object.
  static bool line_members(std::string_view line, FunctionRef<void(std::string_view key, std::string_view value)> on_member);
  // Calls on_member(key, value) for each member of the object `v` in order;
  // false when `v` is not an object or is malformed. A key that holds an
  // escape is handed over decoded (a view that lives through the call).
  static bool members(std::string_view v, FunctionRef<void(std::string_view key, std::string_view value)> on_member);
  // A walk that lets the caller read a member's value itself, so a value is
  // gone through once: on_member(key, rest) gets the text from the value's
  // first byte to the object's end and answers how many bytes of it the
  // value took, or 0 to have the walk skip it. Answers the length of the
  // object at v[0], or 0 when it is malformed.
  using Claim = FunctionRef<size_t(std::string_view key, std::string_view rest)>;
  static size_t walk(std::string_view v, Claim on_member);
  // The same over the elements of the array at v[0] (the key is empty).
  static size_t walk_elements(std::string_view v, Claim on_element);
  // The length of the value at v[0], or 0 when it is malformed.
  static size_t value_length(std::string_view v);

  // walk() over the object that is the whole line; false as line_members().
  static bool line_members_claim(std::string_view line, Claim on_member);

  // The text of a string value (escapes decoded); none for anything else.
  static std::optional<std::string> text(std::string_view v);
  // A non-negative integer value; none for anything else (12.0, -1, "3", too large).
  static std::optional<std::uint64_t> count(std::string_view v);
  static bool is_object(std::string_view v) { return !v.empty() && v.front() == '{'; }
  static bool is_array(std::string_view v) { return !v.empty() && v.front() == '['; }
  // Calls on_element(value) for each element of the array `v`; false when malformed.
  static bool elements(std::string_view v, FunctionRef<void(std::string_view value)> on_element);
};

}  // namespace brinvel::usage
