// libFuzzer target for the SFTP server's replies as an upload reads them off
// its channel: a step takes a whole reply or nothing, never more than it was
// given, says why it refuses, a reply cut anywhere only needs more, and every
// reply read is judged against a request without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ssh/sftp_wire.h"

using namespace brinvel::ssh;
using O = sftp_wire::ReadStep::Outcome;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const auto step = sftp_wire::read_reply(in);
    if (step.consumed > in.size()) std::abort();
    if ((step.outcome == O::Reply) != (step.consumed > 0)) std::abort();
    if ((step.outcome == O::Malformed) == step.error.shown(brinvel::words_for_test()).empty()) std::abort();
    if (step.outcome != O::Reply) break;
    // Any prefix of a whole reply is one that needs more.
    for (std::size_t cut = 0; cut < step.consumed; cut += 1 + cut / 8)
      if (sftp_wire::read_reply(in.substr(0, cut)).outcome != O::NeedMore) std::abort();
    for (std::uint8_t want : {sftp_wire::kStatus, sftp_wire::kHandle})
      (void)sftp_wire::reply_problem(step.reply, step.reply.id, want);
    in.remove_prefix(step.consumed);
  }
  return 0;
}
