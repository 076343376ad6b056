#pragma once
// Reads many terminals on one thread: each master and, where the terminal
// ends with its child, the child's pidfd are in one epoll set. The read
// buffer is shared and only allocated when output first comes, so an idle
// terminal costs its record and a descriptor or two, never a thread or a
// buffer of its own. Used by the pty host and by the in-process terminals.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task_owner.h"
#include "pty_backend/pty_process.h"

namespace brinvel::pty_backend {

// A terminal as the loop sees it. The loop calls it from its own thread only.
class LoopTerminal {
 public:
  virtual ~LoopTerminal() = default;
  // The master side, non-blocking.
  virtual int output_fd() const = 0;
  // The child whose end, together with the end of the output, ends the
  // terminal (watched through its pidfd); none: the end of the output is the end.
  virtual std::shared_ptr<ChildProcess> watched_child() const { return nullptr; }
  // How many bytes the terminal takes now. 0 holds it back (its master is no
  // longer read, so the program waits) until it calls on_room.
  virtual size_t room_or_hold() = 0;
  virtual void append(const char* p, size_t n) = 0;
  // The end of one turn of reads (after one or more appends): a terminal that
  // gathers its appends hands them on here, one hand-over per turn.
  virtual void turn_done() {}
  // Nobody takes the output any more: the loop lets go of the terminal at once.
  virtual bool abandoned() { return false; }
  // The output has ended: 0 when every slave side is closed, else the read error.
  virtual void output_ended(int errnum) { (void)errnum; }
  // The watched child has ended with this code (-1 when it could not be awaited).
  virtual void child_ended(std::int32_t code) { (void)code; }

  // Set by the loop when the terminal is added: call it (from any thread) when
  // a held terminal has room again, or when it has been abandoned.
  std::function<void()> on_room;
};

class OutputLoop {
 public:
  // `wake` (may be empty) is called on the loop thread after a pass that added
  // output or ended a terminal; `log_target` names the loop's own errors.
  OutputLoop(std::function<void()> wake, std::string log_target, const char* thread_name);
  ~OutputLoop();
  OutputLoop(const OutputLoop&) = delete;
  OutputLoop& operator=(const OutputLoop&) = delete;

  // The terminal's master must be non-blocking. The loop keeps the terminal
  // until its output has ended (and its watched child is gone).
  void add(const std::shared_ptr<LoopTerminal>& t);

 private:
  enum Key : std::uint64_t { kMaster = 0, kPid = 1 };
  struct Entry {
    std::shared_ptr<LoopTerminal> terminal;
    UniqueFd pidfd;
    bool master_in = false;
    bool child_gone = false;
    bool output_done = false;
    int error = 0;
  };
  using Iter = std::map<std::uint64_t, Entry>::iterator;

  void signal();
  void watch(std::uint64_t serial, Key key, int fd, bool on);
  void set_master(std::uint64_t serial, Entry& e, bool on);
  void run();
  bool take_requests(bool& appended);
  bool service(Iter it);
  void finish(Iter it);

  static constexpr int kReadsPerTurn = 16;
  std::function<void()> wake_;
  const std::string log_target_;
  UniqueFd epoll_, events_;
  tasks::Thread thread_;
  std::mutex mu_;  // stopping_, added_, resumed_
  bool stopping_ = false;
  std::vector<std::shared_ptr<LoopTerminal>> added_, resumed_;
  // Loop thread only.
  std::map<std::uint64_t, Entry> entries_;
  std::map<const LoopTerminal*, std::uint64_t> serials_;
  std::uint64_t next_serial_ = 1;
  std::unique_ptr<char[]> buf_;
};

}  // namespace brinvel::pty_backend
