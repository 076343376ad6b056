#pragma once
// The page a tab shows in place of a load that failed. The engine's own
// page is English whatever the person reads and speaks in the engine's
// terms; this one says, in the reader's language, what failed and what to
// do about it, chosen by the failure's kind and the engine's error (a closed
// table of its error domains and codes, as the program words curl's codes).
#include <optional>
#include <string>

#include "database/interface_language.h"
#include "shell/app_handle.h"
#include "shell/child_views.h"

namespace brinvel::browser {

// What a failed load comes to for the person who asked for it.
enum class FailureCause {
  NotFound,        // the name of the address does not resolve
  Refused,         // nothing answers on the address's port
  NoAnswer,        // the server did not answer in time
  Unreachable,     // no route to the host or to the network
  Broken,          // the connection ended before the page came
  Unreadable,      // the server's answer is not HTTP the engine can read
  SecureChannel,   // no secure connection could be made (not the certificate)
  Proxy,           // the proxy in between failed or wants a password
  Redirects,       // the site sends the browser round in a loop
  BlockedPort,     // the browser never opens this port, for safety
  Unsupported,     // an address of a kind the browser does not open
  LocalAddress,    // the site sent the browser to an address of this computer
  Certificate,     // the site's certificate is not trusted
  Password,        // the site asks for a password the browser does not give
  Crashed,         // the page's process ended
  Other,           // an error the table does not name
};

// The cause of a failed load (a `Failed` event of the shell).
FailureCause failure_cause(const shell::PageLoadEvent& failed);
// The stable name of a cause, as the page carries it for whoever reads the
// document (`data-cause` on its body).
const char* cause_name(FailureCause cause);

// The whole failure page in `language`.
std::string failure_page_html(const shell::PageLoadEvent& failed, db::Language language);

// What the shell asks for a tab's failed load: none while a tool waits for
// that load's answer (it tells the failure in words and the tab keeps the
// page it showed), else the page in the language of the person reading.
std::optional<std::string> failure_page_for(shell::AppHandle& app, const std::string& label,
                                            const shell::PageLoadEvent& failed);

}  // namespace brinvel::browser
