# The real agents' command-line tools, installed from the npm registry into a
# temporary prefix for the script tests that drive them. Needs peers.bash and
# a fail function. The npm cache is the user's, so that a second test (and a
# second run) installs from it.
export npm_config_cache="${npm_config_cache:-$HOME/.npm}"

# install_agents PREFIX PACKAGE...: the tools end up in PREFIX/node_modules/.bin.
# An unreachable registry fails the test unless BRINVEL_SKIP_PEERS has agents.
install_agents() {
  local prefix=$1; shift
  mkdir -p "$prefix"
  if ! timeout 600 npm install --prefix "$prefix" --no-audit --no-fund "$@" >"$prefix/npm.log" 2>&1; then
    if grep -qiE 'ENOTFOUND|ETIMEDOUT|EAI_AGAIN|ECONNREFUSED|ECONNRESET|network' "$prefix/npm.log"; then
      if skip_requested agents; then
        skip_peer agents "the npm registry is not reachable"
      fi
      fail "the npm registry is not reachable from this machine (set BRINVEL_SKIP_PEERS=agents to skip)"
    fi
    cat "$prefix/npm.log"; fail "npm install of $*"
  fi
}
