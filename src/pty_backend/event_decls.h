#pragma once
// The events of the local terminals: what the pty host reports of its
// terminals (output dropped or missed, a process tree it could not bind) and
// the link to the host lost and found again.

#include "shell/event.h"

namespace brinvel::pty_backend {

// {session_id, dropped_bytes}: the oldest output of a terminal the page read too slowly.
inline constexpr shell::Event<Json> kOutputDropped{"pty-output-dropped"};
// {child_pid, error}
inline constexpr shell::Event<Json> kJobObjectDegraded{"pty-jobobject-degraded"};
// {session_id, requested_offset, actual_offset, missed_bytes}
inline constexpr shell::Event<Json> kHostGap{"pty-host-gap"};
// The host's endpoint.
inline constexpr shell::Event<Json> kHostReconnected{"pty-host-reconnected"};
// Why the link was given up.
inline constexpr shell::Event<Json> kHostLost{"pty-host-lost"};

inline constexpr shell::EventDecl kPtyBackendEvents[] = {
    shell::declared(kOutputDropped),
    shell::declared(kJobObjectDegraded),
    shell::declared(kHostGap),
    shell::declared(kHostReconnected),
    shell::declared(kHostLost),
};

}  // namespace brinvel::pty_backend
