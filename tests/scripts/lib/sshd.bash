# A private OpenSSH server on loopback for the tests: its own host keys, key
# authentication for the user running the test (the key is $WORK/client_key),
# and HOME on the server side inside the test's directory ($REMOTE_HOME), so
# nothing of the machine's real home is touched. The caller sets WORK and
# defines fail; PORT is a free one chosen at start unless the caller sets it.
SSHD=/usr/sbin/sshd
SFTP_SERVER=/usr/lib/openssh/sftp-server
SSHD_PID=""
SSHD_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# sshd_test_begin: the preamble of a script whose only peer is this server. A
# private $WORK, removed at exit with the server stopped; fail, which shows the
# end of the server's log; lib/peers.bash; a free PORT chosen when the server
# is prepared; and the server and ssh-keygen present (missing: the test fails, or is
# skipped when BRINVEL_SKIP_PEERS has ssh).
sshd_test_begin() {
  WORK=$(mktemp -d)
  PORT=
  trap 'sshd_stop; rm -rf "$WORK"' EXIT
  fail() { echo "FAIL: $*"; [ -f "$WORK/sshd.log" ] && tail -20 "$WORK/sshd.log"; exit 1; }
  source "$SSHD_LIB_DIR/peers.bash"
  if [ ! -x "$SSHD" ] || ! command -v ssh-keygen >/dev/null; then
    skip_requested ssh && skip_peer ssh "OpenSSH's server is not installed"
    fail "OpenSSH's server is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
  fi
}

# sshd_client_env: the client side (brinvel-invoke) keeps its HOME, logs and
# runtime folder in $WORK and sees no desktop session of the machine.
sshd_client_env() {
  export HOME="$WORK/home" BRINVEL_LOG_DIR="$WORK/logs" XDG_RUNTIME_DIR="$WORK/run"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  mkdir -p "$HOME"
  unset DBUS_SESSION_BUS_ADDRESS DISPLAY
}

sshd_prepare() {  # host key names, each made in $S
  # A port the system has just handed out and taken back, so that tests run
  # side by side (and other users' servers) do not meet on a fixed one.
  [ -n "${PORT:-}" ] || PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  S="$WORK/sshd"
  REMOTE_HOME="$WORK/remote-home"
  mkdir -p "$S" "$REMOTE_HOME" "$WORK/home" "$WORK/logs"
  chmod 0755 "$WORK"
  local key
  for key in "$@"; do ssh-keygen -q -t ed25519 -N '' -f "$S/$key" || fail "host key $key"; done
  ssh-keygen -q -t ed25519 -N '' -C brinvel-test -f "$WORK/client_key" || fail "client key"
  cp "$WORK/client_key.pub" "$S/authorized_keys"
  chmod 0600 "$S/authorized_keys"
  USER_NAME=$(id -un)
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
}

sshd_write_config() {  # config file, host key file, extra configuration lines...
  local file=$1 key=$2
  shift 2
  cat >"$file" <<CONF
HostKey $key
ListenAddress 127.0.0.1
Port $PORT
PidFile $S/sshd.pid
AuthorizedKeysFile $S/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
AllowUsers $USER_NAME
SetEnv HOME=$REMOTE_HOME
CONF
  local line
  for line in "$@"; do printf '%s\n' "$line" >>"$file"; done
}

sshd_start() {  # config file
  "$SSHD" -D -e -f "$1" 2>>"$WORK/sshd.log" &
  SSHD_PID=$!
  # Until it listens or ends; a hang's ceiling only.
  local end=$((SECONDS + ${BRINVEL_TEST_HANG_S:-300}))
  while [ $SECONDS -lt $end ]; do
    (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && return 0
    kill -0 "$SSHD_PID" 2>/dev/null || fail "sshd ended at start (port $PORT in use?)"
    sleep 0.1
  done
  fail "sshd did not listen on $PORT"
}

sshd_stop() {
  if [ -n "$SSHD_PID" ]; then
    kill "$SSHD_PID" 2>/dev/null
    wait "$SSHD_PID" 2>/dev/null
    SSHD_PID=""
  fi
}

# A server whose sftp subsystem is Debian's sftp-server starting in
# $REMOTE_HOME (or the command given, which should end in it), with the client
# side's HOME and logs in $WORK. Needs fail and lib/peers.bash; a missing
# server fails unless the ssh skip was asked for.
sshd_start_sftp() {
  if [ ! -x "$SSHD" ] || [ ! -x "$SFTP_SERVER" ] || ! command -v ssh-keygen >/dev/null; then
    skip_requested ssh && skip_peer ssh "OpenSSH's server or its sftp-server is not installed"
    fail "OpenSSH's server or its sftp-server is not installed (scripts/install-deps; BRINVEL_SKIP_PEERS=ssh skips)"
  fi
  sshd_prepare host_a
  sshd_write_config "$S/sshd_a.conf" "$S/host_a" "Subsystem sftp ${1:-$SFTP_SERVER -d $REMOTE_HOME}"
  sshd_client_env
  sshd_start "$S/sshd_a.conf"
}

# sshd_chatty_shell: the host's ~/.bashrc prints a line on each stream first,
# as many servers' do, for every command sshd runs (after sshd_start). Plain
# ssh must show it, else the test would prove nothing.
sshd_chatty_shell() {
  printf 'echo BANNER\necho BANNER-ERR >&2\n' >"$REMOTE_HOME/.bashrc"
  local said
  said=$(ssh -i "$WORK/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR -p "$PORT" "$USER_NAME@127.0.0.1" 'echo ran' 2>"$WORK/chatty.err")
  [ "$said" = "$(printf 'BANNER\nran')" ] && grep -qx BANNER-ERR "$WORK/chatty.err" ||
    fail "the host's shell does not print its ~/.bashrc's lines over plain ssh: $said / $(cat "$WORK/chatty.err")"
}

# sshd_add_account NAME SHELL: an account made for the test (useradd, so the
# test runs as root) whose login shell is SHELL and whose home is
# $WORK/home-NAME, signing in with the test's client key (after sshd_prepare,
# before sshd_write_config). The server takes these accounts only, each in its
# own home; sshd_remove_accounts (the caller's EXIT trap) removes them.
SSHD_ACCOUNTS=()
sshd_add_account() {
  local name=$1 shell=$2
  # "*": no password, yet not a locked account (sshd refuses those to keys too).
  useradd -M -p "*" -d "$WORK/home-$name" -s "$shell" "$name" || fail "useradd $name"
  SSHD_ACCOUNTS+=("$name")
  mkdir -p "$WORK/home-$name"
  chown "$name" "$WORK/home-$name"
}
sshd_accounts_config() {  # config file: only the accounts sign in, each in its own home
  sed -i -e "s/^AllowUsers .*/AllowUsers ${SSHD_ACCOUNTS[*]}/" -e '/^SetEnv HOME=/d' "$1"
}
sshd_remove_accounts() {
  local name
  for name in "${SSHD_ACCOUNTS[@]+"${SSHD_ACCOUNTS[@]}"}"; do userdel "$name" 2>/dev/null; done
  SSHD_ACCOUNTS=()
}
