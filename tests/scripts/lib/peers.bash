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
