#include "base/error.h"

#include <nlohmann/json.hpp>

namespace brinvel {

std::string AppError::text() const {
  switch (kind_) {
    case Kind::Io: return "IO 错误: " + message_;
    case Kind::Database: return "数据库错误: " + message_;
    case Kind::Json: return "JSON 解析错误: " + message_;
    case Kind::Network: return "网络请求错误: " + message_;
    case Kind::NotFound: return "未找到: " + message_;
    case Kind::InvalidInput: return "参数无效: " + message_;
    case Kind::CreateDirFailed: return "创建目录失败: " + message_;
    case Kind::WriteFailed: return "写入临时文件失败: " + message_;
    case Kind::ReplaceFailed: return "原子替换失败: " + message_;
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
    case Kind::Conflict: return message_;
  }
  return message_;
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

CommandError AppError::to_command_error() const { return CommandError{std::string(code()), text(), data_}; }

std::string_view AppError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Io: return "io";
    case Kind::Database: return "database";
    case Kind::Json: return "json";
    case Kind::Network: return "network";
    case Kind::NotFound: return "not_found";
    case Kind::InvalidInput: return "invalid_input";
    case Kind::Other: return "other";
    case Kind::StartFailed: return "start_failed";
    case Kind::TimedOut: return "timed_out";
    case Kind::ExitStatus: return "exit_status";
    case Kind::Refused: return "refused";
    case Kind::AuthFailed: return "auth_failed";
    case Kind::Interrupted: return "interrupted";
    case Kind::Gone: return "gone";
    case Kind::Unsupported: return "unsupported";
    case Kind::Cancelled: return "cancelled";
    case Kind::Conflict: return "conflict";
    case Kind::CreateDirFailed: return "create_dir_failed";
    case Kind::WriteFailed: return "write_failed";
    case Kind::ReplaceFailed: return "replace_failed";
  }
  return "other";
}

CommandError AppError::to_page_error() const {
  CommandError c{std::string(code()), message_, {}};
  c.data.emplace_back("kind", std::string(kind_name(kind_)));
  if (!en_.empty()) c.data.emplace_back("en", en_);
  for (const auto& d : data_) c.data.push_back(d);
  return c;
}

std::string AppError::io_message(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string CommandError::to_wire() const {
  try {
    nlohmann::ordered_json j;
    j["code"] = code;
    j["message"] = message;
    if (!data.empty()) {
      auto& d = j["data"];
      d = nlohmann::ordered_json::object();
      for (const auto& [k, v] : data) d[k] = v;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return message;
  }
}

}  // namespace brinvel
