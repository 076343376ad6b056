#pragma once
// Brings a piece of work back after it has ended: waits a back-off delay,
// starts it again, and keeps trying until a start holds, the plan gives up,
// or the supervisor is stopped. The waits are timers on the run time's
// workers and the starts run on its blocking pool, so nothing is held while
// the supervisor waits and no thread of its own outlives it.
//
// The plan owns its rules: how long to wait before each start, whether to
// give up, and what a start is. The supervisor owns only the order of events
// and the stop: after stop() returns no start runs and none is running
// (unless stop() was called from within the start itself).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace brinvel {

class Runtime;

class Supervisor {
 public:
  enum class Start {
    Up,      // the work runs: the recovery is over until the next trigger
    Failed,  // try again after the next delay
    Fatal,   // give up now, whatever the delays say
  };
  struct Plan {
    // The wait before the n-th start of a recovery (n from 1), or none to give up.
    std::function<std::optional<std::chrono::milliseconds>(std::uint32_t n)> delay;
    // The n-th start of the recovery.
    std::function<Start(std::uint32_t n)> start;
    // Once when a recovery gives up; `attempts` starts were made in it.
    std::function<void(std::uint32_t attempts)> gave_up;
  };

  // Waits and starts on `runtime` (the process-wide one when none).
  explicit Supervisor(Plan plan, Runtime* runtime = nullptr);
  // Stops.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Begins a recovery unless the supervisor is stopped; true when it began.
  // During a recovery's wait it changes nothing (false). During a start it
  // means the work ended again, so a start that reports Up does not end the
  // recovery: the next start follows its delay (true).
  bool trigger();
  // No further start: a wait under way ends now; a start under way finishes
  // and its outcome is dropped. Returns once no start runs.
  void stop();
  bool stopped() const;
  // A recovery is waiting or starting.
  bool recovering() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace brinvel
