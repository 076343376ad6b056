#pragma once
// The service error: the one error currency below the command boundary.
#include <concepts>
#include <cstdio>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace brinvel {

struct CommandError;
class FailureText;
class AppError;

namespace log {
enum class Level;
// A failure's words written to the log (base/log.h).
void write_failure(Level level, std::string_view target, const FailureText& words);
}  // namespace log

// A place where a failure's words leave the program as bytes for a person or a
// peer that takes plain text: an HTTP body, a frame of the terminal protocol, a
// JSON-RPC error's message, an exception a library can only carry text in.
// Each such place declares itself by specialising FailureSink for a tag of its
// own, beside the code that writes the bytes, and writes them there; the
// specialisation may read the words (FailureText::Key), nothing else may, and
// only the specialisations FailureText names below hold the key.
template <class Tag>
struct FailureSink;

// The sinks there are, each a tag beside the code that writes the words. They
// are named here, where the words are kept, because a sink is a way back to
// the words: one specialised anywhere else has no key and does not compile,
// so a new place that shows a failure's words is added to this list, where a
// reviewer sees it.
namespace json_detail {
struct Value;
struct FieldMark;
}  // namespace json_detail
namespace gateway {
struct PlainRefusal;
}
namespace db {
struct BoundWords;
}
namespace platform {
struct PlainLogs;
}
namespace app {
struct PanelProbe;
}
namespace browser {
struct ErrorRingHead;
}
namespace mcp_host {
struct RpcErrorMember;
struct RpcCallRefusalBody;
}  // namespace mcp_host
namespace pty_backend::proto {
struct ErrReply;
}
namespace fs {
struct ReportFile;
}
namespace http_server {
struct RefusalBody;
}

// What a failure says to a person. It is shown, composed with other words or
// streamed, never compared or searched: it has no ==, find or starts_with and
// no public conversion to a string one could search, so a caller that wants
// to tell failures apart has to read their kind or code, which is what they
// are for. Composing keeps the type: `"lead: " + words` and `words + tail`
// are failure words still, and so is an AppError made of them.
//
// The words leave the type only through the sinks that keep or show text: a
// JSON value (to_json in base/json.h, so a reply's member, a record's field or
// an event's payload takes a FailureText as it is), a stream, the log. Each
// of them holds a Key, whose constructor only they can call; the tests read
// words with the key words_for_test() gives, which is defined under tests/
// alone, so the program that names it does not link. Reading foreign words a
// peer or a library only gives as text is done where they enter, before they
// become a failure.
class FailureText {
 public:
  class Key {
    Key() = default;
    friend class FailureText;
    friend class AppError;
    friend void print_failure(std::FILE* to, std::string_view lead, const FailureText& words);
    friend void log::write_failure(log::Level level, std::string_view target, const FailureText& words);
    friend Key words_for_test();
    friend struct FailureSink<json_detail::Value>;
    friend struct FailureSink<json_detail::FieldMark>;
    friend struct FailureSink<gateway::PlainRefusal>;
    friend struct FailureSink<db::BoundWords>;
    friend struct FailureSink<platform::PlainLogs>;
    friend struct FailureSink<app::PanelProbe>;
    friend struct FailureSink<browser::ErrorRingHead>;
    friend struct FailureSink<mcp_host::RpcErrorMember>;
    friend struct FailureSink<mcp_host::RpcCallRefusalBody>;
    friend struct FailureSink<pty_backend::proto::ErrReply>;
    friend struct FailureSink<fs::ReportFile>;
    friend struct FailureSink<http_server::RefusalBody>;
    friend struct CommandError;
  };

  // Words become failure words freely (a record's field of failure words
  // takes a text of our own as well); only the way back is closed.
  FailureText(std::string words) : words_(std::move(words)) {}  // NOLINT
  FailureText(const char* words) : words_(words) {}  // NOLINT

  // The words, for a sink that holds the key.
  const std::string& shown(Key) const { return words_; }

  // Composing: a head or a tail of any text, or of other failure words.
  friend FailureText operator+(std::string_view head, const FailureText& t) { return FailureText(std::string(head) + t.words_); }
  friend FailureText operator+(const std::string& head, const FailureText& t) { return FailureText(head + t.words_); }
  friend FailureText operator+(const char* head, const FailureText& t) { return FailureText(head + t.words_); }
  friend FailureText operator+(char head, const FailureText& t) { return FailureText(head + t.words_); }
  friend FailureText operator+(FailureText t, std::string_view tail) { return t += tail; }
  friend FailureText operator+(FailureText t, const std::string& tail) { return t += std::string_view(tail); }
  friend FailureText operator+(FailureText t, const char* tail) { return t += std::string_view(tail); }
  friend FailureText operator+(FailureText t, char tail) {
    t.words_ += tail;
    return t;
  }
  friend FailureText operator+(FailureText t, const FailureText& tail) { return t += tail; }
  FailureText& operator+=(std::string_view tail) {
    words_ += tail;
    return *this;
  }
  FailureText& operator+=(const std::string& tail) { return *this += std::string_view(tail); }
  FailureText& operator+=(const char* tail) { return *this += std::string_view(tail); }
  FailureText& operator+=(const FailureText& tail) {
    words_ += tail.words_;
    return *this;
  }

 private:
  friend class AppError;
  std::string words_;
};

// A failure's words on a standard stream of this process (a command line
// tool's error output): the lead, the words and a line end. There is no
// operator<<: a string stream would hand the words back as text one could
// search (the tests have one of their own, tests/support/failure_words.h).
void print_failure(std::FILE* to, std::string_view lead, const FailureText& words);

// The key the tests read a failure's words with (tests/support): the program
// itself has no definition of it.
FailureText::Key words_for_test();

class AppError {
 public:
  // Kinds after Other carry no prefix in text() and exist so that callers can
  // tell failures apart without reading their wording: a program that could
  // not be started, a time limit reached, a program that ended with a failing
  // status, a peer that refused the connection, credentials that were rejected,
  // a transfer that stopped part way (and may go on where it stopped), a thing
  // the caller names (a terminal) that is no longer there, an operation this
  // implementation does not offer, work the caller cancelled, a file another
  // writer changed meanwhile.
  enum class Kind {
    Io,
    Database,
    Json,
    Network,
    NotFound,
    InvalidInput,
    Other,
    StartFailed,
    TimedOut,
    ExitStatus,
    Refused,
    AuthFailed,
    Interrupted,
    Gone,
    Unsupported,
    Cancelled,
    Conflict,
    // The steps of an atomic file replacement (base/fs), so that a caller can
    // word the step its own way; the message is the system's reason and
    // text() names the step: "创建目录失败: ", "写入临时文件失败: ", "原子替换失败: ".
    CreateDirFailed,
    WriteFailed,
    ReplaceFailed,
  };

  // What a failure is made of: text of our own, or another failure's words
  // carried on, which stay out of reach of a search in the new failure too.
  class Words {
   public:
    template <class S>
      requires std::convertible_to<S, std::string>
    Words(S&& text) : text_(std::forward<S>(text)) {}  // NOLINT: every text is a failure's words
    Words(FailureText words) : text_(std::move(words.words_)) {}  // NOLINT

   private:
    friend class AppError;
    std::string text_;
  };

  AppError(Kind kind, Words message) : kind_(kind), message_(std::move(message.text_)) {}
  // A plain failure text: its display text is the text itself.
  explicit AppError(std::string message) : kind_(Kind::Other), message_(std::move(message)) {}
  explicit AppError(const char* message) : kind_(Kind::Other), message_(message) {}
  // Another failure's words carried on as a plain failure (its kind is not kept).
  explicit AppError(FailureText words) : kind_(Kind::Other), message_(std::move(words.words_)) {}

  static AppError io(Words m) { return {Kind::Io, std::move(m)}; }
  static AppError io(const std::error_code& ec) { return {Kind::Io, io_message(ec)}; }
  static AppError database(Words m) { return {Kind::Database, std::move(m)}; }
  static AppError json(Words m) { return {Kind::Json, std::move(m)}; }
  static AppError network(Words m) { return {Kind::Network, std::move(m)}; }
  static AppError not_found(Words m) { return {Kind::NotFound, std::move(m)}; }
  static AppError invalid_input(Words m) { return {Kind::InvalidInput, std::move(m)}; }
  static AppError other(Words m) { return {Kind::Other, std::move(m)}; }
  static AppError start_failed(Words m) { return {Kind::StartFailed, std::move(m)}; }
  static AppError timed_out(Words m) { return {Kind::TimedOut, std::move(m)}; }
  static AppError exit_status(Words m) { return {Kind::ExitStatus, std::move(m)}; }
  static AppError refused(Words m) { return {Kind::Refused, std::move(m)}; }
  static AppError auth_failed(Words m) { return {Kind::AuthFailed, std::move(m)}; }
  static AppError interrupted(Words m) { return {Kind::Interrupted, std::move(m)}; }
  static AppError gone(Words m) { return {Kind::Gone, std::move(m)}; }
  static AppError unsupported(Words m) { return {Kind::Unsupported, std::move(m)}; }
  static AppError cancelled(Words m) { return {Kind::Cancelled, std::move(m)}; }
  static AppError conflict(Words m) { return {Kind::Conflict, std::move(m)}; }
  static AppError create_dir_failed(Words m) { return {Kind::CreateDirFailed, std::move(m)}; }
  static AppError write_failed(Words m) { return {Kind::WriteFailed, std::move(m)}; }
  static AppError replace_failed(Words m) { return {Kind::ReplaceFailed, std::move(m)}; }
  // A failure whose caller tests a code of its own ("NEED_PASSWORD"); its
  // display text is the message.
  static AppError coded(std::string code, Words m) {
    AppError e(Kind::Other, std::move(m));
    e.code_ = std::move(code);
    return e;
  }
  // The same with a kind callers in the core decide on, and the code the
  // interface or a peer tests.
  static AppError coded(Kind kind, std::string code, Words m) {
    AppError e(kind, std::move(m));
    e.code_ = std::move(code);
    return e;
  }

  // The same failure carrying what the interface acts on besides the words
  // (the command another tool runs, say): the compact text of a JSON object,
  // which crosses to the page as the failure's "data". Text, so that this
  // lowest header stays free of the JSON library.
  AppError with_data(std::string object) const& {
    AppError e(*this);
    e.data_ = std::move(object);
    return e;
  }
  AppError with_data(std::string object) && {
    data_ = std::move(object);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // The underlying message, without the kind's prefix.
  FailureText message() const { return FailureText(message_); }
  // The failure's data as compact JSON object text; empty when it has none.
  const std::string& data() const { return data_; }
  // The display text: the kind's prefix followed by the message.
  FailureText text() const;
  // The code the interface tests for this kind.
  std::string_view code() const;
  CommandError to_command_error() const;

  // An OS error worded the way the system words it, with its code.
  static std::string io_message(const std::error_code& ec);

 private:
  Kind kind_;
  std::string message_;
  std::string code_;
  std::string data_;
};

// The structured failure of commands whose interface tests a code.
struct CommandError {
  std::string code;
  FailureText message;
  // What the caller acts on besides the words: compact JSON object text, or
  // empty for none.
  std::string data;
  // The wire form: compact JSON with "code" first, "message" second and
  // "data" last when there is some.
  std::string to_wire() const;
  // The body of a row that answers a failure as plain text: the words alone.
  std::string plain_body() const;
};

}  // namespace brinvel
