#pragma once
// Replies the page reads while they are written. A streamed reply answers
// the page's message with the address of its stream; the page fetches it
// from the app's own scheme and reads the JSON text as the row writes it
// into one end of a socket pair, WebKit reading the other. The socket's
// buffer is all that is held here, and a page that stops reading holds the
// writer back. The text ends with a NUL byte (never part of JSON text) and
// "j" when the reply is whole, or "e" and the error text.
#include <optional>
#include <string>
#include <string_view>

namespace brinvel::gtk {

// The path under the app's scheme a stream is read from: "/__reply/ID".
inline constexpr std::string_view kReplyStreamPath = "/__reply/";

class ReplyStream {
 public:
  // A new stream with a random id, its read end waiting to be taken; none
  // when no socket could be made.
  static std::optional<ReplyStream> open();
  ReplyStream(ReplyStream&& o) noexcept : id_(std::move(o.id_)), fd_(o.fd_) { o.fd_ = -1; }
  ReplyStream& operator=(ReplyStream&&) = delete;
  ~ReplyStream();
  const std::string& id() const { return id_; }
  // Writes all of `piece`; false when the page went away, or took no byte
  // for the wait limit (then the stream is dropped).
  bool write(std::string_view piece);
  // Ends the text: whole, or failed with `error`, and closes the write end.
  void finish(const std::optional<std::string>& error);

 private:
  ReplyStream(std::string id, int fd) : id_(std::move(id)), fd_(fd) {}
  std::string id_;
  int fd_ = -1;
};

// The read end of the stream `id`, taken once (the caller owns it); -1 when
// no stream has that id.
int take_reply_stream(std::string_view id);

}  // namespace brinvel::gtk
