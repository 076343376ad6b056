#pragma once
// Keep-awake: sessions that work hold the machine awake under their id; the
// first holder asks the desktop for an inhibitor, the last one to leave drops
// it. The inhibitor is a file descriptor (logind) or a bus cookie
// (ScreenSaver): either ends with the process, so a crash never leaves the
// machine awake.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/state.h"

namespace brinvel::desktop {

inline constexpr const char* kKeepAwakeTarget = "brinvel_lib::services::keepawake";
inline constexpr const char* kKeepAwakeReason = "AI agent task in progress";
inline constexpr const char* kKeepAwakeApp = "Brinvel";

// A held inhibition; destroying it releases it.
class InhibitHandle {
 public:
  virtual ~InhibitHandle() = default;
};

// Idle and sleep inhibited, the display left alone.
class KeepAwakeFacility {
 public:
  virtual ~KeepAwakeFacility() = default;
  virtual Result<std::unique_ptr<InhibitHandle>> inhibit(std::string_view reason, std::string_view app) = 0;
};

class KeepAwakeState {
 public:
  explicit KeepAwakeState(std::shared_ptr<KeepAwakeFacility> facility) : facility_(std::move(facility)) {}
  // "申请 wake lock 失败: {}" when the request is refused; the id stays a
  // holder. A holder joins without a request while an inhibitor is held; with
  // none held (the first holder, or after a refusal) it asks again.
  Status<> acquire(const std::string& session_id);
  void release(const std::string& session_id);
  // Exit: every holder leaves and the inhibitor goes.
  void release_all();
  size_t holder_count() const;
  bool inhibited() const;

 private:
  std::shared_ptr<KeepAwakeFacility> facility_;
  mutable std::mutex mu_;
  std::set<std::string> holders_;          // guarded by mu_
  std::unique_ptr<InhibitHandle> handle_;  // guarded by mu_
};

// The machine stays awake while agents work, whether or not the interface
// asked: terminals running an agent and chats in the middle of a turn are
// counted by probes, and while any works one holder ("agent-work") sits
// among the interface's own holders, so they all share one inhibitor.
inline constexpr const char* kAgentWorkHolder = "agent-work";

class AgentWorkKeepAwake {
 public:
  // Each probe counts the sessions of one kind that work now.
  using Probe = std::function<std::size_t()>;
  AgentWorkKeepAwake(std::shared_ptr<KeepAwakeState> state, std::vector<Probe> probes)
      : state_(std::move(state)), probes_(std::move(probes)) {}
  // Counts the working sessions and joins or leaves the holders; returns the count.
  std::size_t check();
  bool holding() const;

 private:
  std::shared_ptr<KeepAwakeState> state_;
  std::vector<Probe> probes_;
  mutable std::mutex mu_;
  bool holding_ = false;  // guarded by mu_
};

// What counts as agents at work: each subsystem whose sessions keep the
// machine awake adds its probe from its own module, so the keep-awake never
// reaches into the subsystems it counts. The count is the sum of the probes.
class WorkProbes {
 public:
  void add(AgentWorkKeepAwake::Probe probe);
  std::size_t count() const;
  // How many probes were added.
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<AgentWorkKeepAwake::Probe> probes_;  // guarded by mu_
};
// The program's probes as managed state, made by whichever module asks first:
// the modules adding to it start before and after the keep-awake's own.
std::shared_ptr<WorkProbes> work_probes(shell::StateRegistry& state);

// The desktop's facility: logind's Inhibit on the system bus, else
// org.freedesktop.ScreenSaver on the session bus. Addresses empty: the
// standard buses.
std::shared_ptr<KeepAwakeFacility> make_desktop_keepawake(std::string system_bus_address = "",
                                                          std::string session_bus_address = "");

}  // namespace brinvel::desktop
