# The real agents' command-line tools (and the SDK clients), installed from
# the npm registry for the script tests that drive them. Needs peers.bash and
# a fail function. The npm cache is the user's, so that a second run installs
# from it.
export npm_config_cache="${npm_config_cache:-$HOME/.npm}"

# Every package a script test asks for. Under ctest they are installed once,
# together, into the build tree ($BRINVEL_TEST_PEERS_DIR): the first script
# that needs one installs the whole set while the others wait on the lock, so
# a run pays for one install instead of one per script.
BRINVEL_NPM_PEERS=(@anthropic-ai/claude-code @anthropic-ai/sdk @google/gemini-cli
  @modelcontextprotocol/sdk @openai/codex openai opencode-ai)

# npm_install_into PREFIX LOG PACKAGE...: one npm install; an unreachable
# registry fails the test unless BRINVEL_SKIP_PEERS has agents.
npm_install_into() {
  local prefix=$1 log=$2; shift 2
  mkdir -p "$prefix"
  # A hang's ceiling: unpacking the agents takes minutes on a busy machine.
  if ! timeout 1800 npm install --prefix "$prefix" --no-audit --no-fund "$@" >"$log" 2>&1; then
    if grep -qiE 'ENOTFOUND|ETIMEDOUT|EAI_AGAIN|ECONNREFUSED|ECONNRESET|network' "$log"; then
      if skip_requested agents; then
        skip_peer agents "the npm registry is not reachable"
      fi
      fail "the npm registry is not reachable from this machine (set BRINVEL_SKIP_PEERS=agents to skip)"
    fi
    cat "$log"; fail "npm install of $*"
  fi
}

# install_agents PREFIX PACKAGE...: the tools end up in PREFIX/node_modules/.bin.
# With BRINVEL_TEST_PEERS_DIR set (ctest sets it) PREFIX/node_modules is a
# link to the shared install, keyed by the package list and the day: a
# changed list installs anew, and a build tree kept for days still tests
# the agents' current releases. Else PREFIX gets its own install.
install_agents() {
  local prefix=$1; shift
  local shared=${BRINVEL_TEST_PEERS_DIR:-} p k known
  if [ -n "$shared" ]; then
    # Only packages of the shared set are taken from it.
    for p in "$@"; do
      known=""
      for k in "${BRINVEL_NPM_PEERS[@]}"; do [ "$p" = "$k" ] && known=1; done
      [ -n "$known" ] || { shared=""; break; }
    done
  fi
  if [ -z "$shared" ]; then
    npm_install_into "$prefix" "$prefix/npm.log" "$@"
    return
  fi
  local key dir
  key=$( (date +%F; printf '%s\n' "${BRINVEL_NPM_PEERS[@]}") | sha256sum | cut -c1-16)
  dir="$shared/npm-$key"
  mkdir -p "$shared" "$prefix"
  (
    # The lock is held by the one installing; the others wait for it and
    # then find the finished install. A failed install leaves no mark, and
    # the next script tries again.
    flock -w 1800 9 || fail "timed out waiting for the shared npm install in $dir"
    if [ ! -e "$dir/.installed" ]; then
      # Earlier days' installs (about 1.3 GB each) are not used again; one
      # from the last day may still serve a run that began before midnight.
      find "$shared" -mindepth 1 -maxdepth 1 -type d -name 'npm-*' -mmin +1440 -exec rm -rf {} +
      rm -rf "$dir"
      npm_install_into "$dir" "$shared/npm-$key.log" "${BRINVEL_NPM_PEERS[@]}"
      touch "$dir/.installed"
    fi
  ) 9>"$shared/npm-$key.lock" || exit $?
  ln -sfn "$dir/node_modules" "$prefix/node_modules"
}
