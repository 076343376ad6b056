/*
 * Translates provider values between C++ and the words and JSON used outside: enum values become
 * words, and JSON becomes SpawnOptions. parse_spawn_options takes an object or an array and passes
 * the values through take and decode_mode, so the first one that fails ends the parse with its
 * error. conversation_message_count stands apart and counts messages by role.
 */
#include "providers/types.h"

namespace brinvel::providers {

const char* spawn_mode_word(SpawnMode m) {
  switch (m) {
    case SpawnMode::New: return "new";
    case SpawnMode::Resume: return "resume";
    case SpawnMode::WithPrompt: return "with_prompt";
  }
  return "new";
}

const char* session_state_word(SessionState s) {
  switch (s) {
    case SessionState::Found: return "found";
    case SessionState::Missing: return "missing";
    case SessionState::Unknown: return "unknown";
  }
  return "unknown";
}

namespace {

// Inverse of spawn_mode_word, so a new mode needs its word in both. The match is exact: `Resume`
// is an unknown variant.
Result<SpawnMode> decode_mode(const Json& v) {
  if (!v.is_string()) return err(json_detail::mismatch(v, "enum SpawnMode"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "new") return SpawnMode::New;
  if (s == "resume") return SpawnMode::Resume;
  if (s == "with_prompt") return SpawnMode::WithPrompt;
  return err("unknown variant `" + s + "`, expected one of `new`, `resume`, `with_prompt`");
}

template <class T>
Status<> take(const Json& v, T& into) {
  // Decoded apart first, so a failure leaves `into` as it was.
  auto r = decode<T>(v);
  if (!r.ok()) return err(std::move(r).error());
  into = std::move(r).value();
  return ok_unit();
}

}  // namespace

Result<SpawnOptions> parse_spawn_options(const Json& v) {
  SpawnOptions o;
  if (v.is_array()) {
    // Only trailing values may be left off: ["/p", "new"] keeps the defaults for the other four,
    // while one value or seven are errors.
    if (v.size() < 2) return err("invalid length " + std::to_string(v.size()) + ", expected struct SpawnOptions with 6 elements");
    if (v.size() > 6) return err("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    TRY(take(v[0], o.project_path));
    TRY_ASSIGN(o.mode, decode_mode(v[1]));
    if (v.size() > 2) { TRY(take(v[2], o.model)); }
    if (v.size() > 3) { TRY(take(v[3], o.resume_session_id)); }
    if (v.size() > 4) { TRY(take(v[4], o.initial_prompt)); }
    // Null counts as left out and keeps the map empty, since a map has no absent state as the
    // optionals do.
    if (v.size() > 5 && !v[5].is_null()) { TRY(take(v[5], o.env_overrides)); }
    return o;
  }
  if (!v.is_object()) return err(json_detail::mismatch(v, "struct SpawnOptions"));
  auto pp = v.find("project_path");
  if (pp == v.end()) return err("missing field `project_path`");
  TRY(take(*pp, o.project_path));
  auto mode = v.find("mode");
  if (mode == v.end()) return err("missing field `mode`");
  TRY_ASSIGN(o.mode, decode_mode(*mode));
  if (auto it = v.find("model"); it != v.end()) { TRY(take(*it, o.model)); }
  if (auto it = v.find("resume_session_id"); it != v.end()) { TRY(take(*it, o.resume_session_id)); }
  if (auto it = v.find("initial_prompt"); it != v.end()) { TRY(take(*it, o.initial_prompt)); }
  if (auto it = v.find("env_overrides"); it != v.end() && !it->is_null()) { TRY(take(*it, o.env_overrides)); }
  return o;
}

std::uint32_t conversation_message_count(const std::vector<CliMessage>& messages) {
  std::uint32_t n = 0;
  for (const auto& m : messages)
    if (m.role == "human" || m.role == "assistant") ++n;
  return n;
}

}  // namespace brinvel::providers
