#pragma once
// The events the remote hosts send the pages: a host's connection lost,
// found again or given up, an install's progress on a host and a transfer's.
#include <string>

#include "providers/install/install_stage.h"
#include "shell/event.h"
#include "ssh/transfers.h"

namespace brinvel::ssh {

// Each carries the host's id.
inline constexpr shell::Event<std::string> kHostDisconnected{"remote-host-disconnected"};
inline constexpr shell::Event<std::string> kHostReconnected{"remote-host-reconnected"};
inline constexpr shell::Event<std::string> kHostReconnectFailed{"remote-host-reconnect-failed"};
inline constexpr shell::Event<providers::InstallProgressEvent> kRemoteInstallProgress{"remote-install-progress"};
inline constexpr shell::Event<TransferProgress> kTransferProgress{"sftp-transfer-progress"};

inline constexpr shell::EventDecl kSshEvents[] = {
    shell::declared(kHostDisconnected), shell::declared(kHostReconnected), shell::declared(kHostReconnectFailed),
    shell::declared(kRemoteInstallProgress), shell::declared(kTransferProgress),
};

}  // namespace brinvel::ssh
