#pragma once
// The events the phone gateway sends the pages: what a phone asked of the
// program (a prompt, a key, a session to show, an attachment) and what the
// gateway did (a device paired or revoked, an address locked out, a row of
// its audit log). The payloads are JSON objects the page reads by their keys.
#include "shell/event.h"

namespace brinvel::gateway {

// What the gateway sends through: the one kind of declaration its routes name.
using GatewayEvent = shell::Event<Json>;

inline constexpr GatewayEvent kChatBridgeSend{"remote:chat-bridge-send"};
inline constexpr GatewayEvent kChatBridgeInterrupt{"remote:chat-bridge-interrupt"};
inline constexpr GatewayEvent kActivateSession{"remote:activate-session"};
inline constexpr GatewayEvent kSessionCreated{"remote:session-created"};
inline constexpr GatewayEvent kPromptFromMobile{"remote:prompt-from-mobile"};
inline constexpr GatewayEvent kKeyFromMobile{"remote:key-from-mobile"};
inline constexpr GatewayEvent kAttachmentReceived{"mobile-attachment-received"};
inline constexpr GatewayEvent kDevicePaired{"remote:device-paired"};
inline constexpr GatewayEvent kDeviceRevoked{"remote:device-revoked"};
inline constexpr GatewayEvent kAuthLockout{"remote:auth-lockout"};
inline constexpr GatewayEvent kAuditLog{"remote:audit-log"};

inline constexpr shell::EventDecl kGatewayEvents[] = {
    shell::declared(kChatBridgeSend),    shell::declared(kChatBridgeInterrupt), shell::declared(kActivateSession),
    shell::declared(kSessionCreated),    shell::declared(kPromptFromMobile),    shell::declared(kKeyFromMobile),
    shell::declared(kAttachmentReceived), shell::declared(kDevicePaired),       shell::declared(kDeviceRevoked),
    shell::declared(kAuthLockout),       shell::declared(kAuditLog),
};

}  // namespace brinvel::gateway
