#!/bin/bash
# Every row that runs a command on an SSH host, against Debian's sshd on
# loopback, for accounts whose login shells are bash, dash, zsh, fish and
# tcsh, each under start-up files as hosts' owners keep them: none, chatter on
# both streams before the command and at the shell's exit (with a line that
# looks like PATH=), strict options (set -eu, noclobber, errexit), a read of
# standard input, and an unguarded exec of another shell. Each answer is what
# plain ssh with git, ls and cat says of the same account, or a sentence that
# says what happened; no file appears in the account's home; a write that
# answers success is on the host. The table of rows comes from the program's
# own list: a row taking a host that is neither here nor named with the test
# that holds it fails. One brinvel-invoke --script process per shell.
set -u
INVOKE="$BRINVEL_BIN_DIR/brinvel-invoke"
SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
LIB="$SCRIPT_DIR/lib"
source "$LIB/sshd.bash" || exit 1
sshd_test_begin
trap 'sshd_stop; sshd_remove_accounts; rm -rf "$WORK"' EXIT

if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null; then
  skip_requested ssh && skip_peer ssh "the login-shell accounts need root to be made"
  fail "the login-shell accounts need root and useradd (BRINVEL_SKIP_PEERS=ssh skips)"
fi
SHELLS=()
for sh in bash dash zsh fish tcsh; do
  path=$(command -v "$sh") || {
    skip_requested shells && skip_peer shells "$sh is not installed"
    fail "$sh is not installed (scripts/install-deps installs it; BRINVEL_SKIP_PEERS=shells skips)"
  }
  SHELLS+=("$sh=$path")
done
command -v git >/dev/null || fail "git is not installed"

sshd_prepare host_a
chmod 0644 "$S/authorized_keys"
ACCOUNTS=()
for entry in "${SHELLS[@]}"; do
  name="brv${entry%%=*}$$"
  sshd_add_account "$name" "${entry#*=}"
  ACCOUNTS+=("${entry%%=*}=$name")
done
sshd_write_config "$S/sshd.conf" "$S/host_a" "Subsystem sftp $SFTP_SERVER"
sshd_accounts_config "$S/sshd.conf"
sshd_client_env
sshd_start "$S/sshd.conf"

python3 "$LIB/login_shell_rows.py" "$INVOKE" "$WORK" "$PORT" "$LIB" "${ACCOUNTS[@]}" || fail "the table"
echo "every host row under five login shells and their start-up files: ok"
