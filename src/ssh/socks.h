#pragma once
// A local SOCKS5 proxy per saved host: a listener on 127.0.0.1 whose CONNECT
// requests leave from the host through direct-tcpip channels of the host's
// pooled connection. It only binds to loopback, yet every local user of the
// machine can reach it (no authentication is offered, as browsers expect), so
// it serves on the loopback server core's rules (base/stream_server.h): the
// opening exchanges on one event loop, a cap on open connections, a time
// limit on each exchange and an accept loop that backs off instead of ending.
//
// And the other direction: the proxy variables that programs started on a
// host get, so their traffic uses the host's proxy or the reverse tunnel to
// the user's local proxy.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/database.h"

namespace brinvel::ssh {

class SshConnectionPool;

// The port of the host's listener, started on the first call and kept for
// the rest of the process (it does not need the host to be connected: each
// client looks the connection up anew).
Result<std::uint16_t> socks_ensure_listener(const std::shared_ptr<SshConnectionPool>& pool,
                                            const std::string& host_id);
// The port of the host's running listener, if any.
std::optional<std::uint16_t> socks_listener_port(const std::string& host_id);

// How long a client has for its greeting and request together.
inline constexpr std::chrono::milliseconds kSocksHandshakeLimit{10000};

// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and their lower-case forms, all `url`.
std::map<std::string, std::string> proxy_env_for_url(const std::string& url);
// What programs started on the host get: its own proxy URL, else in "local"
// mode the reverse tunnel of its connection; empty otherwise (an unknown host too).
Result<std::map<std::string, std::string>> get_remote_proxy_env(const db::Database& db, SshConnectionPool& pool,
                                                               const std::string& host_id);

}  // namespace brinvel::ssh
