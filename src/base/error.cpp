#include "base/error.h"
#include "base/error_wire.h"

#include "base/json.h"

#include <cstring>
#include <ostream>

namespace brinvel {

namespace {

// The kind's prefix before the message, for the kinds that carry one.
std::string_view kind_prefix(AppError::Kind kind) {
  using Kind = AppError::Kind;
  switch (kind) {
    case Kind::Io: return "IO 错误: ";
    case Kind::Database: return "数据库错误: ";
    case Kind::Json: return "JSON 解析错误: ";
    case Kind::Network: return "网络请求错误: ";
    case Kind::NotFound: return "未找到: ";
    case Kind::InvalidInput: return "参数无效: ";
    case Kind::CreateDirFailed: return "创建目录失败: ";
    case Kind::WriteFailed: return "写入临时文件失败: ";
    case Kind::ReplaceFailed: return "原子替换失败: ";
    case Kind::Other:
    case Kind::StartFailed:
    case Kind::TimedOut:
    case Kind::ExitStatus:
    case Kind::Refused:
    case Kind::AuthFailed:
    case Kind::Interrupted:
    case Kind::Gone:
    case Kind::Unsupported:
    case Kind::Cancelled:
    case Kind::Conflict: return "";
  }
  return "";
}

}  // namespace

FailureText AppError::text() const {
  std::string words(kind_prefix(kind_));
  words += message_;
  return FailureText(std::move(words));
}

void print_failure(std::FILE* to, std::string_view lead, const FailureText& words) {
  std::string line(lead);
  line += words.shown(FailureText::Key());
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

std::string_view AppError::code() const {
  if (!code_.empty()) return code_;
  switch (kind_) {
    case Kind::Io: return "IO_ERROR";
    case Kind::Database: return "DB_ERROR";
    case Kind::NotFound: return "NOT_FOUND";
    case Kind::InvalidInput: return "INVALID_INPUT";
    case Kind::Json:
    case Kind::Network:
    case Kind::Other:
    case Kind::StartFailed:
    case Kind::TimedOut:
    case Kind::ExitStatus:
    case Kind::Refused:
    case Kind::AuthFailed:
    case Kind::Interrupted:
    case Kind::Gone:
    case Kind::Unsupported:
    case Kind::Cancelled:
    case Kind::Conflict:
    case Kind::CreateDirFailed:
    case Kind::WriteFailed:
    case Kind::ReplaceFailed: return "INTERNAL";
  }
  return "INTERNAL";
}

// The command failure is the wire record the window's bridge and the rows'
// coded replies send; its message is that sink's copy of the words.
CommandError AppError::to_command_error() const { return CommandError{std::string(code()), text(), data_}; }

std::string_view kind_word(AppError::Kind kind) {
  using Kind = AppError::Kind;
  switch (kind) {
    case Kind::Io: return "IO";
    case Kind::Database: return "DATABASE";
    case Kind::Json: return "JSON";
    case Kind::Network: return "NETWORK";
    case Kind::NotFound: return "NOT_FOUND";
    case Kind::InvalidInput: return "INVALID_INPUT";
    case Kind::Other: return "OTHER";
    case Kind::StartFailed: return "START_FAILED";
    case Kind::TimedOut: return "TIMED_OUT";
    case Kind::ExitStatus: return "EXIT_STATUS";
    case Kind::Refused: return "REFUSED";
    case Kind::AuthFailed: return "AUTH_FAILED";
    case Kind::Interrupted: return "INTERRUPTED";
    case Kind::Gone: return "GONE";
    case Kind::Unsupported: return "UNSUPPORTED";
    case Kind::Cancelled: return "CANCELLED";
    case Kind::Conflict: return "CONFLICT";
    case Kind::CreateDirFailed: return "CREATE_DIR_FAILED";
    case Kind::WriteFailed: return "WRITE_FAILED";
    case Kind::ReplaceFailed: return "REPLACE_FAILED";
  }
  return "OTHER";
}

namespace {

// {"code","message","data"}, "data" only when the failure's data is the text
// of a JSON object (anything else is dropped rather than sent malformed).
template <class Words>
Json failure_record(const std::string& code, const Words& message, const std::string& data) {
  Json j;
  j["code"] = code;
  j["message"] = message;
  if (!data.empty()) {
    auto parsed = Json::parse(data, nullptr, false);
    if (parsed.is_object()) j["data"] = std::move(parsed);
  }
  return j;
}

// The record in compact JSON; text that is not UTF-8 is sent with
// replacement characters.
template <class Words>
std::string page_failure_json(const std::string& code, const Words& message, const std::string& data) {
  return failure_record(code, message, data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_wire(const AppError& e) {
  // A code of the failure's own; code() falls back to its kind's older word.
  const bool own_code = e.code() != AppError(e.kind(), std::string()).code();
  return page_failure_json(std::string(own_code ? e.code() : kind_word(e.kind())), e.message(), e.data());
}

std::string page_wire(const CommandError& e) { return page_failure_json(e.code, e.message, e.data); }

std::string AppError::io_message(const std::error_code& ec) {
  // The system's own description is strerror's, which follows LC_MESSAGES:
  // under a Chinese locale it would reach an English interface in Chinese.
  // The locale-free description and the number go out instead, and the
  // interface words the number in its own language.
  const bool system = ec.category() == std::generic_category() || ec.category() == std::system_category();
  const char* description = system ? ::strerrordesc_np(ec.value()) : nullptr;
  return (description ? std::string(description) : ec.message()) + " (os error " + std::to_string(ec.value()) + ")";
}

std::string CommandError::to_wire() const {
  try {
    return failure_record(code, message, data).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return plain_body();
  }
}

std::string CommandError::plain_body() const { return message.shown(FailureText::Key()); }

}  // namespace brinvel
