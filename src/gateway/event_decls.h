#pragma once
// The events the phone gateway sends the pages: what a phone asked of the
// program (a prompt, a key, a session to show, an attachment) and what the
// gateway did (a device paired or revoked, an address locked out, a row of
// its audit log).
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "gateway/store.h"
#include "shell/event.h"

namespace brinvel::gateway {

// A prompt for a chat session, typed (and sent when `submit`); the window
// answers the request's id through its row.
struct ChatBridgeSend {
  std::string req_id;
  std::string session_id;
  bool submit = false;
  std::string text;
  static constexpr auto fields =
      std::make_tuple(field("reqId", &ChatBridgeSend::req_id), field("sessionId", &ChatBridgeSend::session_id),
                      field("submit", &ChatBridgeSend::submit), field("text", &ChatBridgeSend::text));
};
// A chat session's turn to stop; answered as the prompt is.
struct ChatBridgeInterrupt {
  std::string req_id;
  std::string session_id;
  static constexpr auto fields = std::make_tuple(field("reqId", &ChatBridgeInterrupt::req_id),
                                                 field("sessionId", &ChatBridgeInterrupt::session_id));
};
// What a phone typed into a terminal: its start, and whether more followed.
struct PromptFromMobile {
  std::uint32_t pty_id = 0;
  std::string text;
  bool truncated = false;
  static constexpr auto fields = std::make_tuple(field("pty_id", &PromptFromMobile::pty_id),
                                                 field("text", &PromptFromMobile::text),
                                                 field("truncated", &PromptFromMobile::truncated));
};
// A named key a phone pressed in a terminal.
struct KeyFromMobile {
  std::string key;
  std::uint32_t pty_id = 0;
  static constexpr auto fields =
      std::make_tuple(field("key", &KeyFromMobile::key), field("pty_id", &KeyFromMobile::pty_id));
};
// A file a phone sent: the name it is kept under, its type, the name it came
// with, where it lies, its size and when it came.
struct AttachmentReceived {
  std::string filename;
  std::string mime;
  std::string original;
  std::string path;
  std::uint64_t size = 0;
  std::string timestamp;
  static constexpr auto fields = std::make_tuple(
      field("filename", &AttachmentReceived::filename), field("mime", &AttachmentReceived::mime),
      field("original", &AttachmentReceived::original), field("path", &AttachmentReceived::path),
      field("size", &AttachmentReceived::size), field("timestamp", &AttachmentReceived::timestamp));
};
struct DevicePaired {
  std::string device_id;
  std::string name;
  static constexpr auto fields =
      std::make_tuple(field("device_id", &DevicePaired::device_id), field("name", &DevicePaired::name));
};
struct DeviceRevoked {
  std::string device_id;
  static constexpr auto fields = std::make_tuple(field("device_id", &DeviceRevoked::device_id));
};
// An address locked out after too many failed attempts, and for how long.
struct AuthLockout {
  std::string ip;
  std::int64_t lockout_seconds = 0;
  static constexpr auto fields =
      std::make_tuple(field("ip", &AuthLockout::ip), field("lockout_seconds", &AuthLockout::lockout_seconds));
};

inline constexpr shell::Event<ChatBridgeSend> kChatBridgeSend{"remote:chat-bridge-send"};
inline constexpr shell::Event<ChatBridgeInterrupt> kChatBridgeInterrupt{"remote:chat-bridge-interrupt"};
// The session's id.
inline constexpr shell::Event<std::string> kActivateSession{"remote:activate-session"};
inline constexpr shell::Event<std::string> kSessionCreated{"remote:session-created"};
inline constexpr shell::Event<PromptFromMobile> kPromptFromMobile{"remote:prompt-from-mobile"};
inline constexpr shell::Event<KeyFromMobile> kKeyFromMobile{"remote:key-from-mobile"};
inline constexpr shell::Event<AttachmentReceived> kAttachmentReceived{"mobile-attachment-received"};
inline constexpr shell::Event<DevicePaired> kDevicePaired{"remote:device-paired"};
inline constexpr shell::Event<DeviceRevoked> kDeviceRevoked{"remote:device-revoked"};
inline constexpr shell::Event<AuthLockout> kAuthLockout{"remote:auth-lockout"};
inline constexpr shell::Event<RemoteAuditLog> kAuditLog{"remote:audit-log"};

inline constexpr shell::EventDecl kGatewayEvents[] = {
    shell::declared(kChatBridgeSend),    shell::declared(kChatBridgeInterrupt), shell::declared(kActivateSession),
    shell::declared(kSessionCreated),    shell::declared(kPromptFromMobile),    shell::declared(kKeyFromMobile),
    shell::declared(kAttachmentReceived), shell::declared(kDevicePaired),       shell::declared(kDeviceRevoked),
    shell::declared(kAuthLockout),       shell::declared(kAuditLog),
};

}  // namespace brinvel::gateway
