#!/usr/bin/env bash
# An SSH host in the real program window: the GTK program under Xvfb, driven
# through WebKitWebDriver the way a person uses it, against Debian's sshd on
# loopback with a real tmux on the "host". The user adds and connects the
# host, opens a terminal there inside tmux and runs a command; the SSH
# connection is killed under it (the tab ends), the user connects again and
# attaches to the tmux session from the new-terminal dialog, and finds the
# screen as it was. Then the session list shows the host's Claude Code
# session (a transcript the real Claude Code wrote against a stand-in API,
# copied into the host's home) beside the local ones, and the reader shows
# its messages. Everything started here is stopped here, by process id.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$HERE/lib/procs.bash" || exit 1
source "$HERE/lib/peers.bash" || exit 1
fail() { echo "ssh_window: FAIL: $*"; exit 1; }

require_window "${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}/brinvel"
for tool in tmux /usr/sbin/sshd ssh-keygen; do
  if ! command -v "$tool" >/dev/null; then
    if skip_requested window; then skip_peer window "$tool is missing"; fi
    fail "$tool is missing (scripts/install-deps installs it); set BRINVEL_SKIP_PEERS=window to skip"
  fi
done

WORK=$(mktemp -d /tmp/brinvel-ssh-window.XXXXXX)
PORT=
claude_standin=""
codex_standin=""
source "$HERE/lib/sshd.bash" || exit 1
source "$HERE/lib/window_session.bash" || exit 1
pids=()
cleanup() {
  # Every step runs: a stopped process's status must not end the clean-up.
  set +e
  [ -d "$WORK/tmux" ] && TMUX_TMPDIR="$WORK/tmux" tmux -L orvane kill-server 2>/dev/null
  for p in "$claude_standin" "$codex_standin"; do
    if [ -n "$p" ]; then kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; fi
  done
  sshd_stop
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$HERE/lib/npm_agents.bash" || exit 1
source "$HERE/lib/agent_turns.bash" || exit 1
start_agents_against_standins
run_agent_turns "list the remote sessions" "say hello from the host"

# The host: its own home holding the transcript, its own tmux socket folder.
sshd_prepare host_key
sshd_write_config "$S/sshd.conf" "$S/host_key"
mkdir -m 700 -p "$WORK/tmux"
sed -i "s|^SetEnv HOME=.*|SetEnv HOME=$REMOTE_HOME TMUX_TMPDIR=$WORK/tmux|" "$S/sshd.conf"
mkdir -p "$REMOTE_HOME/.claude"
cp -a "$CLAUDE_CONFIG_DIR/projects" "$REMOTE_HOME/.claude/projects"
sshd_start "$S/sshd.conf"

unset LC_ALL LC_MESSAGES LANGUAGE

# The driver gets the WebDriver address, the program and the artefact folder
# from run_window_driver.
cat >"$WORK/driver.mjs" <<JS
import fs from 'node:fs';
import { checkList, KEY, openSession, pageOf, webdriverCaller } from '$HERE/../e2e/webdriver.mjs';
const checks = checkList();
const check = checks.check;
const [webdriverUrl, binary, artifacts] = process.argv.slice(2);
const wd = webdriverCaller(webdriverUrl);
let session, run, until, click, type, screenshot, element, answerFirstRun;
const sshUser = process.env.SSH_USER, sshKey = process.env.SSH_KEY, sshdPid = process.env.SSHD_PID;
// The screen of the newest terminal tab.
const newestScreen = "var all = document.querySelectorAll('.terminal-host .xterm-rows'); var r = all[all.length - 1];";

async function clearAndType(selector, value) {
  const el = await element(selector);
  await wd('POST', \`/session/\${session}/element/\${el}/clear\`, {});
  await type(selector, value);
}

async function connectHost() {
  await click('[data-testid=rail-item-remote]');
  await until('the host listed', "return document.querySelector('[data-testid=remote-host-loop] button.primary') ? true : null;");
  await click('[data-testid=remote-host-loop] button.primary');
  await until('the host connected', "var l = document.querySelector('[data-testid=remote-host-loop]'); return l && l.querySelector('.fingerprint') && /Disconnect/.test(l.textContent) ? true : null;");
}

async function newTerminalOnHost() {
  await click('[data-testid=rail-item-terminals]');
  await click('[data-testid=terminal-new]');
  await until('the host offered', "var s = document.querySelector('[data-testid=new-terminal-where]'); return s && s.options.length === 2 ? true : null;");
  await click('[data-testid=new-terminal-where]');
  await click('[data-testid=new-terminal-where] option:nth-child(2)');
  await until('the host form', "return document.querySelector('[data-testid=new-terminal-tmux]') ? true : null;");
}

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, click, type, screenshot, element, answerFirstRun } = pageOf(wd, session, artifacts));
  try {
    await answerFirstRun('not-now');
    await click('[data-testid=rail-item-remote]');
    await clearAndType('#remote-form-alias', 'loop');
    await clearAndType('#remote-form-hostname', '127.0.0.1');
    await clearAndType('#remote-form-port', '$PORT');
    await clearAndType('#remote-form-username', sshUser);
    await clearAndType('#remote-form-key', sshKey);
    await click('[data-testid=remote-form] button[type=submit]');
    await connectHost();

    // A shell on the host inside tmux runs a command.
    await newTerminalOnHost();
    if (!(await run("return document.querySelector('[data-testid=new-terminal-tmux]').checked;")))
      await click('[data-testid=new-terminal-tmux]');
    // The offered name is replaced key by key (the field is the page's own state).
    await type('[data-testid=new-terminal-tmux-name]', KEY.backspace.repeat(30) + 'orvane-win');
    await click('[data-testid=new-terminal-open]');
    await until('a shell on the host', \`\${newestScreen} return r && /\\\\$|#/.test(r.textContent) ? true : null;\`);
    await type('.terminal-host .xterm-helper-textarea', \`printf 'SCREEN-%s\\\\n' kept-\$((6*7))\${KEY.enter}\`);
    const ran = await until('the command output', \`\${newestScreen} return r && r.textContent.indexOf('SCREEN-kept-42') >= 0 ? true : null;\`)
      .catch(() => false);
    check('a command typed in the host terminal runs there', ran === true, String(ran));
    await screenshot('ssh_window_terminal.png');

    // The connection dies under the terminal: its tab ends.
    const children = fs.readFileSync(\`/proc/\${sshdPid}/task/\${sshdPid}/children\`, 'utf8').split(/\\s+/).filter(Boolean);
    for (const pid of children) process.kill(Number(pid), 'SIGTERM');
    const ended = await until('the terminal ended', "return document.querySelector('.terminal-tab-button.status-exited') ? true : null;")
      .catch(() => false);
    check('the terminal ends when its connection is killed', ended === true, String(ended));

    // The user connects again and attaches to the tmux session: the screen is as it was.
    await click('[data-testid=rail-item-remote]');
    // The host card appears once the view has read the hosts.
    await until('the Disconnect button', "var b = [...document.querySelectorAll('[data-testid=remote-host-loop] button')].find((x) => /Disconnect/.test(x.textContent)); if (!b) return null; b.click(); return true;");
    await connectHost();
    await newTerminalOnHost();
    const listed = await until('the tmux session listed', "var l = [...document.querySelectorAll('[data-testid=tmux-session]')]; return l.length ? l.map((x) => x.querySelector('span').textContent) : null;")
      .catch(() => []);
    check('the host\\'s tmux sessions are listed', JSON.stringify(listed) === JSON.stringify(['orvane-win']), JSON.stringify(listed));
    await click('[data-testid=tmux-session] button');
    const again = await until('the screen as it was', \`\${newestScreen} return r && r.textContent.indexOf('SCREEN-kept-42') >= 0 ? r.textContent : null;\`)
      .catch(() => '');
    check('attaching again shows the terminal as it was', again.includes('SCREEN-kept-42'), again.slice(0, 400));
    await screenshot('ssh_window_reattached.png');

    // The host's Claude Code session beside the local ones, read on the host.
    await click('[data-testid=rail-item-projects]');
    const row = await until('the host session listed', "var h = document.querySelector('[data-testid=session-host]'); return h ? h.textContent : null;")
      .catch(() => '');
    check('the session list shows the host\\'s session with the host', row.includes('loop'), row);
    await run("var h = document.querySelector('[data-testid=session-host]'); h.closest('[data-testid=session-row]').click(); return true;");
    const read = await until('the host session read', "var m = [...document.querySelectorAll('[data-testid=chat-message]')].map((x) => x.textContent).join(' '); return m.indexOf('list the remote sessions') >= 0 ? true : null;")
      .catch(() => false);
    check('the reader shows the host session\\'s messages', read === true, String(read));
    await screenshot('ssh_window_sessions.png');
  } catch (e) {
    checks.error(e);
    await screenshot('ssh_window_failure.png').catch(() => {});
  } finally {
    await wd('DELETE', \`/session/\${session}\`).catch(() => {});
  }
}
main().catch(checks.error).finally(checks.finish);
JS

export SSH_USER="$USER_NAME" SSH_KEY="$WORK/client_key" SSHD_PID
run_window_driver "$WORK/driver.mjs"
