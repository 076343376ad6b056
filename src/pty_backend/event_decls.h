#pragma once
// The events of the local terminals: what the pty host reports of its
// terminals (output dropped or missed, a process tree it could not bind) and
// the link to the host lost and found again.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "shell/event.h"

namespace brinvel::pty_backend {

// The oldest output of a terminal the page read too slowly: how much of it
// has gone so far.
struct OutputDropped {
  std::string session_id;
  std::uint64_t dropped_bytes = 0;
  static constexpr auto fields = std::make_tuple(field("session_id", &OutputDropped::session_id),
                                                 field("dropped_bytes", &OutputDropped::dropped_bytes));
};
// A terminal's process tree the host could not bind, so that ending the
// terminal may leave some of it running.
struct JobObjectDegraded {
  std::uint32_t child_pid = 0;
  FailureText error = "";
  static constexpr auto fields = std::make_tuple(field("child_pid", &JobObjectDegraded::child_pid),
                                                 field("error", &JobObjectDegraded::error));
};
// Output a terminal's reader asked for that the host no longer held.
struct HostGap {
  std::string session_id;
  std::uint64_t requested_offset = 0;
  std::uint64_t actual_offset = 0;
  std::uint64_t missed_bytes = 0;
  static constexpr auto fields =
      std::make_tuple(field("session_id", &HostGap::session_id), field("requested_offset", &HostGap::requested_offset),
                      field("actual_offset", &HostGap::actual_offset), field("missed_bytes", &HostGap::missed_bytes));
};

inline constexpr shell::Event<OutputDropped> kOutputDropped{"pty-output-dropped"};
inline constexpr shell::Event<JobObjectDegraded> kJobObjectDegraded{"pty-jobobject-degraded"};
inline constexpr shell::Event<HostGap> kHostGap{"pty-host-gap"};
// The host's endpoint.
inline constexpr shell::Event<std::string> kHostReconnected{"pty-host-reconnected"};
// Why the link was given up.
inline constexpr shell::Event<std::string> kHostLost{"pty-host-lost"};

inline constexpr shell::EventDecl kPtyBackendEvents[] = {
    shell::declared(kOutputDropped),
    shell::declared(kJobObjectDegraded),
    shell::declared(kHostGap),
    shell::declared(kHostReconnected),
    shell::declared(kHostLost),
};

}  // namespace brinvel::pty_backend
