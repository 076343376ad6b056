#pragma once
// An upload's bytes over SFTP with many writes in flight. libssh 0.10's client
// waits for each WRITE's answer before it sends the next, one round trip
// through the server per chunk; this speaks SFTP version 3 itself
// (sftp_wire.h) on a session channel of its own on the host's pooled
// connection, sends up to `kUploadWritesInFlight` WRITE requests ahead and
// takes their STATUS answers as they come. Everything else of SFTP stays on
// libssh (sftp.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"

namespace brinvel::ssh {

class SshConnectionPool;

// As OpenSSH's own client: 64 writes of 32 KiB (2 MiB) ahead.
inline constexpr std::size_t kUploadChunk = 32768;
inline constexpr std::size_t kUploadWritesInFlight = 64;

enum class UploadEnd {
  Complete,  // every byte written, synced when the server offers it, closed
  Stopped,   // `acked` asked to stop: the remote file is closed and removed
};

// Whether the host's SFTP server answers its greeting within `limit_ms` (its
// own short conversation, closed again). libssh's client waits for that
// answer for ever, holding the connection, and a start-up file that reads
// standard input on the SFTP session takes the greeting.
Status<> sftp_server_greets(SshConnectionPool& pool, const std::string& host_id, int limit_ms);

// Copies what `fd` reads, from its current position to its end, into a new
// (or truncated) `remote_path` with permissions 0666 less the server's umask.
// `acked(n)` hears of each write the server confirmed (n bytes) and returns
// false to stop. A failure (the server's refusal in its words, a reply that is
// not SFTP, a local read, 15 s without an answer) closes the remote file and
// leaves what was written; the first refusal ends the upload. `created` runs
// once the server has opened `remote_path`, from when there is a file to clear
// away if the copy does not finish.
Result<UploadEnd> sftp_pipelined_upload(SshConnectionPool& pool, const std::string& host_id, int fd,
                                        const std::string& remote_path, const std::function<bool(std::size_t)>& acked,
                                        const std::function<void()>& created);

}  // namespace brinvel::ssh
