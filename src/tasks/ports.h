#pragma once
// The port a task is expected to serve on: whether something listens there,
// and ending the processes that do. Ending is limited to processes of this
// user, and never touches this program, a process it descends from, or the
// pty host that keeps its terminals.
#include <cstdint>
#include <vector>

#include "base/result.h"

namespace brinvel::tasks {

// A TCP connection to 127.0.0.1:port within 300 ms; false for port 0.
bool check_port_listening(std::uint16_t port);
// The number of processes ended.
Result<std::uint32_t> stop_port_process(std::uint16_t port);

// The listeners' process ids as lsof's "-t" output or ss's "pid=" fields give them.
std::vector<std::uint32_t> parse_lsof_pids(const std::string& out);
std::vector<std::uint32_t> parse_ss_pids(const std::string& out);

}  // namespace brinvel::tasks
