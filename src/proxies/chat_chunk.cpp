/*
 * Pulls the text and the finish code out of a stream chunk while the JSON is being parsed. The
 * parser reports each token to DeltaScan, where a stack of open containers and the last key give
 * every value its role, and the two wanted strings are moved into the chunk. The first departure
 * from the plain shape clears `plain`, which stops the parse and makes the read yield nothing.
 */
#include "proxies/chat_chunk.h"

#include <vector>

namespace brinvel::proxies {

namespace {

// The SAX reader behind read_plain_chunk: every value is given a role from
// its container and key; a value of a role in a shape other than the plain
// one ends the scan.
class DeltaScan {
 public:
  bool plain = true;
  PlainChunk chunk;

  bool null() { return scalar(next_role(), true); }
  bool boolean(bool) { return scalar(next_role(), false); }
  bool number_integer(Json::number_integer_t) { return scalar(next_role(), false); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(next_role(), false); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(next_role(), false); }
  bool string(Json::string_t& value) {
    Role r = next_role();
    if (r == Role::Content) {
      chunk.content = std::move(value);
      return plain;
    }
    if (r == Role::FinishReason) {
      chunk.finish_reason = std::move(value);
      return plain;
    }
    return scalar(r, false);
  }
  bool binary(Json::binary_t&) { return plain = false; }
  bool start_object(std::size_t) {
    Role r = next_role();
    // An object as finish_reason is tolerated, but it is opened as Other so that none of its
    // members is taken for a known one.
    if (r != Role::Top && r != Role::FirstChoice && r != Role::Delta && r != Role::Other && r != Role::FinishReason)
      plain = false;
    return open(r == Role::FinishReason ? Role::Other : r, false);
  }
  bool key(Json::string_t& name) {
    // The value follows its key directly, so next_role reads key_ before a nested key can replace
    // it.
    key_.swap(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Role r = next_role();
    if (r != Role::Choices && r != Role::Other && r != Role::FinishReason) plain = false;
    return open(r == Role::FinishReason ? Role::Other : r, true);
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return plain = false; }

 private:
  enum class Role { Other, Top, Choices, FirstChoice, Delta, Usage, Content, FinishReason };
  struct Frame {
    Role role;
    bool array;
    std::size_t next_index;
  };

  // A second "content" in the same delta clears `plain` here, before its value could replace the
  // first.
  Role once(bool& seen, Role role) {
    if (seen) plain = false;
    seen = true;
    return role;
  }
  // The role of the value that starts now, from its container and key.
  Role next_role() {
    if (frames_.empty()) return once(top_seen_, Role::Top);
    Frame& f = frames_.back();
    // Of two choices the first finds next_index 0 and becomes FirstChoice; the second finds 1 and
    // becomes Other, so its delta never reaches the chunk.
    if (f.array) return f.role == Role::Choices && f.next_index++ == 0 ? Role::FirstChoice : Role::Other;
    switch (f.role) {
      case Role::Top:
        if (key_ == "choices") return once(choices_seen_, Role::Choices);
        if (key_ == "usage") return once(usage_seen_, Role::Usage);
        return Role::Other;
      case Role::FirstChoice:
        if (key_ == "delta") return once(delta_seen_, Role::Delta);
        if (key_ == "finish_reason") return once(reason_seen_, Role::FinishReason);
        return Role::Other;
      case Role::Delta:
        if (key_ == "content") return once(content_seen_, Role::Content);
        // The key alone is enough: even a null "tool_calls" ends the scan.
        if (key_ == "tool_calls") plain = false;
        return Role::Other;
      default:
        return Role::Other;
    }
  }
  // Null passes for usage and content, and Other and FinishReason take any scalar. The remaining
  // roles need a container, so "delta": null ends the scan.
  bool scalar(Role role, bool is_null) {
    if (role == Role::Usage || role == Role::Content) {
      if (!is_null) plain = false;
    } else if (role != Role::Other && role != Role::FinishReason) {
      plain = false;
    }
    return plain;
  }
  bool open(Role role, bool array) {
    if (frames_.size() >= kJsonDepthLimit) plain = false;
    if (!plain) return false;
    frames_.push_back({role, array, 0});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
  std::string key_;
  bool top_seen_ = false, choices_seen_ = false, usage_seen_ = false, delta_seen_ = false, content_seen_ = false,
       reason_seen_ = false;
};

}  // namespace

std::optional<PlainChunk> read_plain_chunk(std::string_view data) {
  DeltaScan scan;
  // Text after the JSON value fails the parse too. An empty object is plain and gives a PlainChunk
  // with both members unset.
  if (!Json::sax_parse(data, &scan) || !scan.plain) return std::nullopt;
  return std::move(scan.chunk);
}

}  // namespace brinvel::proxies
