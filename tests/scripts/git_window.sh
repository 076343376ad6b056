#!/usr/bin/env bash
# The Git view in the real program window: the GTK program under Xvfb,
# driven through WebKitWebDriver the way a person uses it. A project with an
# unstaged change and a bare repository as its remote: the user opens the
# project in the Git view, stages the file, has the real Claude Code (from the
# npm registry, against a stand-in Messages API on loopback) write the
# message, which streams into the message box, commits, previews the push
# and pushes; the bare repository then holds the commit. Then the same on a
# project of the loopback SSH host (Debian's sshd on a free port), added and
# connected in the Remote hosts view. Everything started here is stopped
# here, by process id.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd) || exit 1
source "$here/lib/procs.bash" || exit 1
source "$here/lib/peers.bash" || exit 1
fail() { echo "git_window: FAIL: $*"; exit 1; }

require_window "${BRINVEL_BIN_DIR:?BRINVEL_BIN_DIR is not set}/brinvel"
for tool in git /usr/sbin/sshd ssh-keygen; do
  if ! command -v "$tool" >/dev/null; then
    if skip_requested window; then skip_peer window "$tool is missing"; fi
    fail "$tool is missing (scripts/install-deps installs it); set BRINVEL_SKIP_PEERS=window to skip"
  fi
done

work=$(mktemp -d /tmp/brinvel-git-window.XXXXXX)
WORK=$work PORT=
source "$here/lib/sshd.bash" || exit 1
source "$here/lib/window_session.bash" || exit 1
pids=()
cleanup() {
  sshd_stop
  stop_started
  rm -rf "$work"
}
trap cleanup EXIT

source "$here/lib/npm_agents.bash" || exit 1
install_agents "$work/agents" @anthropic-ai/claude-code
agents="$work/agents/node_modules/.bin"
[ -x "$agents/claude" ] || fail "no claude after the install"

python3 "$here/lib/git_commit_standin.py" "$work/port" 2>"$work/standin.log" &
pids+=($!)
wait_started "${pids[-1]}" "the stand-in API's port" test -s "$work/port"
[ -s "$work/port" ] || fail "the stand-in API did not start: $(cat "$work/standin.log")"

mkdir -p "$work/home" "$work/tmp"
chmod 700 "$work/tmp"
printf '#!/bin/sh\necho "PATH=%s:%s"\n' "$agents" "$(dirname "$(command -v node)"):/usr/bin:/bin" >"$work/shell"
chmod +x "$work/shell"
export HOME="$work/home" SHELL="$work/shell" TMPDIR="$work/tmp" BRINVEL_LOG_DIR="$work/logs"
unset LC_ALL LC_MESSAGES LANGUAGE
export CLAUDE_CONFIG_DIR="$work/claude"
export ANTHROPIC_BASE_URL="http://127.0.0.1:$(cat "$work/port")" ANTHROPIC_API_KEY=sk-standin-key
export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
export GIT_CONFIG_NOSYSTEM=1

# A fresh account's project, named with "~": no identity anywhere, and git
# told not to guess one from the machine's name (as on most fresh machines).
(mkdir -p "$HOME/fresh" && cd "$HOME/fresh" && git init -q -b main && git config user.useConfigOnly true &&
  printf 'hello\n' > hello.txt) >/dev/null || fail "fresh fixture"

project="$work/project"
git init -q --bare -b main "$work/bare.git"
mkdir -p "$project"
(cd "$project" && git init -q -b main && git config user.name 'Test User' && git config user.email t@example.invalid &&
  printf 'one\n' > notes.txt && git add notes.txt && git commit -qm first && git remote add origin "$work/bare.git" &&
  git push -q -u origin main && printf 'two\n' >> notes.txt) >/dev/null || fail "fixture"

# The host: the same machine over loopback sshd, its project beside the local one.
sshd_prepare host_key
sshd_write_config "$S/sshd.conf" "$S/host_key"
sshd_start "$S/sshd.conf"
rproject="$work/remote-project"
git init -q --bare -b main "$work/remote-bare.git"
mkdir -p "$rproject"
(cd "$rproject" && git init -q -b main && git config user.name 'Test User' && git config user.email t@example.invalid &&
  printf 'a\n' > host.txt && git add host.txt && git commit -qm first && git remote add origin "$work/remote-bare.git" &&
  git push -q -u origin main && printf 'b\n' >> host.txt) >/dev/null || fail "host fixture"

# The driver gets the WebDriver address, the program and the artefact folder
# from run_window_driver.
cat >"$work/driver.mjs" <<JS
import fs from 'node:fs';
import { checkList, openSession, pageOf, webdriverCaller } from '$here/../e2e/webdriver.mjs';
const project = process.env.GIT_PROJECT;
const checks = checkList();
const check = checks.check;
const [webdriverUrl, binary, artifacts] = process.argv.slice(2);
const wd = webdriverCaller(webdriverUrl);
let session, run, until, click, type, screenshot, element, answerFirstRun;
const sshUser = process.env.SSH_USER, sshKey = process.env.SSH_KEY, rproject = process.env.GIT_RPROJECT;
const text = (id) => \`var e = document.querySelector('[data-testid=\${id}]'); return e ? (e.value !== undefined ? e.value : e.textContent) : null;\`;
async function gitFlow(where, dir, file) {
  // The view may still be settling the field for the workspace just picked:
  // type again until it holds exactly this folder.
  for (let tries = 0; ; ++tries) {
    const box = await element('[data-testid=git-project]');
    await wd('POST', \`/session/\${session}/element/\${box}/clear\`, {});
    await type('[data-testid=git-project]', dir);
    const value = await run("return document.querySelector('[data-testid=git-project]').value;");
    if (value === dir || tries === 4) break;
    await new Promise((s) => setTimeout(s, 500));
  }
  await click('[data-testid=git-open]');
  // Opening a host's repository waits on the connection: give it longer than an element look-up.
  await until(\`the repository open \${where}\`, "return document.querySelector('[data-testid=git-tab-changes]') ? true : null;");
  await click('[data-testid=git-tab-changes]');
  await until(\`the unstaged change \${where}\`, "return document.querySelector('[data-testid=git-stage]') ? true : null;");
  await click('[data-testid=git-stage]');
  await until(\`the staged file \${where}\`, "return document.querySelector('[data-testid=git-unstage]') && !document.querySelector('[data-testid=git-stage]') ? true : null;");
  await click('[data-testid=git-write-message]');
  const drafted = await until(\`the drafted message \${where}\`,
    "var m = document.querySelector('[data-testid=git-message]'); return m && !m.readOnly && m.value.indexOf('feat(git)') === 0 ? m.value : null;");
  // The interface is English: the agent is asked in English and answers in English.
  check(\`\${where}: the agent drafts the message from the staged diff, in the interface's language\`, drafted === \`feat(git): add \${file}\`, drafted);
  await screenshot(\`git_drafted_\${where.replace(/ /g, '_')}.png\`);
  await click('[data-testid=git-commit]');
  const note = await until(\`the commit \${where}\`, "var e = document.querySelector('[data-testid=git-note]'); return e && e.textContent.indexOf('Committed') === 0 ? e.textContent : null;");
  check(\`\${where}: committing names the new commit\`, /^Committed [0-9a-f]{7,}/.test(note), note);
  await click('[data-testid=git-tab-remotes]');
  await until(\`the remotes \${where}\`, "var s = document.querySelector('.git-sync select'); return s && s.options.length ? true : null;");
  await click('[data-testid=git-preview]');
  const preview = await until(\`the push preview \${where}\`, "var p = document.querySelector('[data-testid=git-push-preview]'); return p ? p.textContent : null;");
  check(\`\${where}: the push preview lists the commit and the file\`, preview.includes(\`feat(git): add \${file}\`), preview);
  await screenshot(\`git_push_preview_\${where.replace(/ /g, '_')}.png\`);
  await click('[data-testid=git-push]');
  await until(\`the push \${where}\`, "var e = document.querySelector('[data-testid=git-note]'); return e && e.textContent === 'Pushed.' ? true : null;");
  // The history: one line per commit, the author and the age in their own columns.
  await click('[data-testid=git-tab-history]');
  const rows = await until(\`the history \${where}\`, "var r = document.querySelectorAll('.git-commit-row'); return r.length >= 2 ? [...r].map(function (b) { return Math.round(b.getBoundingClientRect().height); }) : null;");
  check(\`\${where}: each history row is one line\`, rows.every((h) => h <= 40), JSON.stringify(rows));
  // The subject takes the room before the author: a narrow pane cut it to two letters.
  const widths = await run("return [...document.querySelectorAll('.git-commit-row')].map(function (b) { return { subject: b.querySelector('.git-message').clientWidth, author: b.querySelector('.git-author').clientWidth, text: b.querySelector('.git-message').textContent }; });");
  check(\`\${where}: each subject is wider than its author and shows at least its first words\`,
    widths.every((w) => w.subject >= w.author && w.subject >= 100), JSON.stringify(widths));
  await screenshot(\`git_history_\${where.replace(/ /g, '_')}.png\`);
}

// A fresh account: the commit is refused for want of an identity; git's words
// stay on screen with the form that sets it, and the commit is then made.
async function freshFlow() {
  await type('[data-testid=git-project]', '~/fresh');
  await click('[data-testid=git-open]');
  await until('the fresh repository open from ~/fresh', "return document.querySelector('[data-testid=git-stage]') ? true : null;");
  const opened = await run("return document.querySelector('[data-testid=git-project]').value;");
  check('"~/fresh" opens the home folder\'s fresh', opened === process.env.GIT_FRESH, opened);
  await click('[data-testid=git-stage]');
  await until('the staged file', "return document.querySelector('[data-testid=git-unstage]') ? true : null;");
  await type('[data-testid=git-message]', 'first commit');
  await click('[data-testid=git-commit]');
  const refused = await until('the refusal and the identity form', \`
    var e = document.querySelector('[data-testid=git-error]'), f = document.querySelector('[data-testid=git-identity]');
    return e && f ? e.textContent : null;\`);
  check('a commit without an identity shows what git said, after the refresh', /identity|who you are/i.test(refused), refused);
  await screenshot('git_identity_form.png');
  await type('[data-testid=git-identity-name]', 'Fresh User');
  await type('[data-testid=git-identity-email]', 'fresh@example.invalid');
  await click('[data-testid=git-identity-save]');
  const note = await until('the commit after the identity', "var e = document.querySelector('[data-testid=git-note]'); return e && e.textContent.indexOf('Committed') === 0 ? e.textContent : null;");
  check('with the identity set the commit is made', /^Committed [0-9a-f]{7,}/.test(note), note);
  await screenshot('git_identity_committed.png');
  const box = await element('[data-testid=git-project]');
  await wd('POST', \`/session/\${session}/element/\${box}/clear\`, {});
}

async function main() {
  session = (await openSession(wd, binary)).sessionId;
  ({ run, until, click, type, screenshot, element, answerFirstRun } = pageOf(wd, session, artifacts));
  try {
    // The first-run notice covers the rail until it is answered.
    await answerFirstRun('not-now');
    await click('[data-testid=rail-item-git]');
    await freshFlow();
    await gitFlow('local', project, 'notes.txt');
    // A host added and connected in the Remote hosts view, then its project in the Git view.
    await click('[data-testid=rail-item-remote]');
    const field = async (name, value) => {
      const el = await element(\`#remote-form-\${name}\`);
      await wd('POST', \`/session/\${session}/element/\${el}/clear\`, {});
      await type(\`#remote-form-\${name}\`, value);
    };
    await field('alias', 'loop');
    await field('hostname', '127.0.0.1');
    await field('port', '$PORT');
    await field('username', sshUser);
    await field('key', sshKey);
    await click('[data-testid=remote-form] button[type=submit]');
    await click('[data-testid=remote-host-loop] button.primary');
    await until('the host connected', "var l = document.querySelector('[data-testid=remote-host-loop]'); return l && l.querySelector('.fingerprint') && /Disconnect/.test(l.textContent) ? true : null;");
    await click('[data-testid=rail-item-git]');
    await click('[data-testid=git-refresh]');
    await until('the host offered', "var s = document.querySelector('[data-testid=git-workspace]'); return s && s.options.length === 2 ? true : null;");
    await click('[data-testid=git-workspace]');
    await click('[data-testid=git-workspace] option:nth-child(2)');
    await gitFlow('on the host', rproject, 'host.txt');
  } catch (e) {
    checks.error(e);
    await screenshot('git_failure.png').catch(() => {});
  } finally {
    await wd('DELETE', \`/session/\${session}\`).catch(() => {});
  }
}
main().catch(checks.error).finally(checks.finish);
JS

export GIT_FRESH="$HOME/fresh" GIT_PROJECT="$project" GIT_RPROJECT="$rproject" SSH_USER="$USER_NAME" SSH_KEY="$work/client_key"
run_window_driver "$work/driver.mjs"
status=0
head=$(git -C "$work/bare.git" log -1 --format=%s main)
[ "$head" = "feat(git): add notes.txt" ] || { echo "git_window: FAIL: the bare remote's head is '$head'"; status=1; }
head=$(git -C "$work/remote-bare.git" log -1 --format=%s main)
[ "$head" = "feat(git): add host.txt" ] || { echo "git_window: FAIL: the host's bare remote's head is '$head'"; status=1; }
who=$(git -C "$HOME/fresh" log -1 --format='%an <%ae>' 2>/dev/null || true)
[ "$who" = "Fresh User <fresh@example.invalid>" ] || { echo "git_window: FAIL: the fresh commit is by '$who'"; status=1; }
[ "$(git config --file "$HOME/.gitconfig" user.email 2>/dev/null)" = fresh@example.invalid ] ||
  { echo "git_window: FAIL: the identity is not in ~/.gitconfig"; status=1; }
leftover=$(find "$TMPDIR" -name 'diff-*.patch' | wc -l)
[ "$leftover" -eq 0 ] || { echo "git_window: FAIL: patch files left behind"; status=1; }
exit "$status"
