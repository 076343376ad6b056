#pragma once
// The service error: the one error currency below the command boundary.
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace brinvel {

struct CommandError;

// What a failure says to a person. It is shown, appended to a line or
// streamed, never compared or searched: it has no ==, find or starts_with and
// no conversion to a string one could search, so a caller that wants to tell
// failures apart has to read their kind or code, which is what they are for.
// shown() hands the words to a sink that keeps text (a reply's member, a
// field the interface shows later); reading foreign words a peer or a library
// only gives as text is done where they enter, before they become a failure.
class FailureText {
 public:
  explicit FailureText(std::string words) : words_(std::move(words)) {}

  const std::string& shown() const& { return words_; }
  std::string shown() && { return std::move(words_); }

  friend std::string operator+(std::string head, const FailureText& t) {
    head += t.words_;
    return head;
  }
  friend std::string operator+(const char* head, const FailureText& t) { return std::string(head) + t; }
  friend std::string operator+(const FailureText& t, std::string_view tail) {
    std::string out = t.words_;
    out += tail;
    return out;
  }
  friend std::string operator+(const FailureText& t, char tail) { return t.words_ + tail; }
  friend std::string& operator+=(std::string& line, const FailureText& t) { return line += t.words_; }
  friend std::ostream& operator<<(std::ostream& out, const FailureText& t);

 private:
  std::string words_;
};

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

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // A plain failure text: its display text is the text itself.
  explicit AppError(std::string message) : kind_(Kind::Other), message_(std::move(message)) {}
  // Another failure's words carried on as a plain failure (its kind is not kept).
  explicit AppError(FailureText words) : AppError(std::move(words).shown()) {}

  static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static AppError io(const std::error_code& ec) { return {Kind::Io, io_message(ec)}; }
  static AppError database(std::string m) { return {Kind::Database, std::move(m)}; }
  static AppError json(std::string m) { return {Kind::Json, std::move(m)}; }
  static AppError network(std::string m) { return {Kind::Network, std::move(m)}; }
  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static AppError other(std::string m) { return {Kind::Other, std::move(m)}; }
  static AppError start_failed(std::string m) { return {Kind::StartFailed, std::move(m)}; }
  static AppError timed_out(std::string m) { return {Kind::TimedOut, std::move(m)}; }
  static AppError exit_status(std::string m) { return {Kind::ExitStatus, std::move(m)}; }
  static AppError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  static AppError auth_failed(std::string m) { return {Kind::AuthFailed, std::move(m)}; }
  static AppError interrupted(std::string m) { return {Kind::Interrupted, std::move(m)}; }
  static AppError gone(std::string m) { return {Kind::Gone, std::move(m)}; }
  static AppError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static AppError cancelled(std::string m) { return {Kind::Cancelled, std::move(m)}; }
  static AppError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AppError create_dir_failed(std::string m) { return {Kind::CreateDirFailed, std::move(m)}; }
  static AppError write_failed(std::string m) { return {Kind::WriteFailed, std::move(m)}; }
  static AppError replace_failed(std::string m) { return {Kind::ReplaceFailed, std::move(m)}; }
  // A failure whose caller tests a code of its own ("NEED_PASSWORD"); its
  // display text is the message.
  static AppError coded(std::string code, std::string m) {
    AppError e(Kind::Other, std::move(m));
    e.code_ = std::move(code);
    return e;
  }
  // The same with a kind callers in the core decide on, and the code the
  // interface or a peer tests.
  static AppError coded(Kind kind, std::string code, std::string m) {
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
  std::string message;
  // What the caller acts on besides the words: compact JSON object text, or
  // empty for none.
  std::string data;
  // The wire form: compact JSON with "code" first, "message" second and
  // "data" last when there is some.
  std::string to_wire() const;
};

}  // namespace brinvel
