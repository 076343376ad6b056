# Shared by the script tests that need a peer (the real agents, clang's
# fuzzer, the GTK window). A missing peer fails the test; it is skipped only
# when the person running the tests asks for it with
# BRINVEL_SKIP_PEERS=agents,fuzz,window (any of them). A skip ends with the
# code ctest reports as "skipped" (77), never as a pass.
BRINVEL_SKIP_CODE=77
skip_requested() { case ",${BRINVEL_SKIP_PEERS:-}," in *",$1,"*) return 0;; esac; return 1; }
# skip_peer NAME REASON: says why and ends the test as skipped.
skip_peer() {
  echo "SKIPPED on request (BRINVEL_SKIP_PEERS contains $1): $2"
  exit "$BRINVEL_SKIP_CODE"
}
# require_window BINARY: the program window and what drives it (Xvfb,
# WebKitWebDriver, node) are there, else the test fails (or is skipped on
# request). The caller defines fail.
require_window() {
  local binary=$1 tool
  if [ ! -x "$binary" ]; then
    if skip_requested window; then skip_peer window "$binary is not built"; fi
    fail "$binary is not built (configured with BRINVEL_BUILD_GTK=OFF?); set BRINVEL_SKIP_PEERS=window to skip"
  fi
  for tool in Xvfb WebKitWebDriver node; do
    if ! command -v "$tool" >/dev/null; then
      if skip_requested window; then skip_peer window "$tool is missing"; fi
      fail "$tool is missing (scripts/install-deps installs it); set BRINVEL_SKIP_PEERS=window to skip"
    fi
  done
}
