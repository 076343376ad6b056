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

CommandError AppError::to_command_error() const { return CommandError{std::string(code()), text()}; }

std::string AppError::io_message(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string CommandError::to_wire() const {
  try {
    nlohmann::ordered_json j;
    j["code"] = code;
    j["message"] = message;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return message;
  }
}

}  // namespace brinvel
