#pragma once
// The chat bridge: a phone's prompt or interrupt for a session goes to the
// main window as an event and the route waits for the window's answer, one
// per request id. The window answers through a row; only the main window's
// own page may answer, so no other page (a browser tab, a child view) can
// claim that a prompt was delivered.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"

namespace brinvel::gateway {

// The main window's answer to one bridge request.
struct ChatBridgeAck {
  std::string req_id;
  bool ok = false;
  std::optional<std::string> detail;
};

struct BridgeOutcome {
  bool delivered = false;
  // When not delivered: why, in the program's words or the window's.
  FailureText error = "";
};

class ChatBridge {
 public:
  // A request waiting for its answer; made before the event goes out so that
  // an answer can never arrive before anyone listens.
  class Pending {
   public:
    Pending(ChatBridge& bridge, std::string req_id);
    ~Pending();
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    const std::string& req_id() const { return req_id_; }
    // The first answer within the time-out, or the time-out's text.
    BridgeOutcome wait(std::chrono::milliseconds timeout);

   private:
    ChatBridge& bridge_;
    std::string req_id_;
  };

  // Offers an answer to the waiting request of its id. False when no request
  // waits for it (unknown, answered already, or timed out).
  bool answer(const ChatBridgeAck& ack);
  std::size_t waiting() const;

 private:
  struct Slot {
    std::optional<BridgeOutcome> outcome;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

inline constexpr const char* kBridgeTimeoutText = "桌面端没有响应（窗口可能已关闭）";
inline constexpr const char* kBridgeRefusedText = "桌面端没能处理这条请求";
inline constexpr std::chrono::milliseconds kPromptAckTimeout{8000};
inline constexpr std::chrono::milliseconds kInterruptAckTimeout{5000};

}  // namespace brinvel::gateway
