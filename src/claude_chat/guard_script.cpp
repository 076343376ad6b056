// The guard's hook script, written out unchanged into Claude Code's "hooks"
// directory. Claude Code runs it with node before each shell tool call.
#include "claude_chat/danger_guard.h"

namespace brinvel::claude_chat {

// Gives the script one path from input to exit code. main() parses the hook's JSON from stdin and
// exits 0 when it is not JSON or holds no command string. detect() returns the first matching
// entry of RULES, and no match also exits 0. On a match askWorkbench() gives true, false or null:
// false blocks at once, while null, or an exception turned into null, goes on to systemDialog(),
// which answers false outside Windows. A refusal sets process.exitCode instead of calling
// process.exit(), so node can finish writing the stderr text before it ends.
const std::string& guard_script_text() {
  // The raw literal keeps backslashes as typed, so the regular expressions reach node unchanged;
  // the text must not contain the closing delimiter. RULES order decides the label shown: "rm -rf
  // build" hits rm-rf, while "rm -r build" lacks an f flag and falls through to ps-remove-recurse.
  // A request is written under a .req.tmp name and then renamed, so no half-written .req.json
  // appears. A request file that vanishes counts as picked up: by default an unpicked request
  // gives up after 4000 ms, a picked one after 120000 ms, with a check about every 150 ms.
  static const std::string text = R"JS('use strict';
// Asks the workbench before Claude Code runs a destructive shell command.
// Exit 0 lets the command run; exit 2 blocks it and tells the model why.
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');

const shortFlag = (letter) => new RegExp('(^|\\s)-[a-z]*' + letter + '[a-z]*(\\s|$)', 'i');
const RULES = [
  { id: 'rm-no-preserve-root', label: 'rm 关闭根目录保护（--no-preserve-root），可删除整个系统',
    test: (c) => /--no-preserve-root\b/i.test(c) && /\brm\b/i.test(c) },
  { id: 'rm-rf', label: 'rm 递归强制删除（-rf），删除的目录/文件不进回收站、不可恢复',
    test: (c) => /\brm\b/i.test(c) && (shortFlag('r').test(c) || /--recursive\b/i.test(c)) &&
      (shortFlag('f').test(c) || /--force\b/i.test(c)) },
  { id: 'win-format', label: 'format 格式化磁盘分区，会清空整个盘', test: (c) => /\bformat\s+[a-z]:/i.test(c) },
  { id: 'mkfs', label: 'mkfs 重建文件系统，会清空目标设备', test: (c) => /\bmkfs\b/i.test(c) },
  { id: 'dd-to-device', label: 'dd 直接写入块设备（of=/dev/...），会覆盖磁盘数据',
    test: (c) => /\bdd\b/i.test(c) && /\bof=\/dev\//i.test(c) },
  { id: 'overwrite-device', label: '重定向写入块设备（> /dev/sd..），会破坏磁盘',
    test: (c) => />\s*\/dev\/(sd|nvme|hd|disk|vd)/i.test(c) },
  { id: 'fork-bomb', label: 'Fork 炸弹，会耗尽系统进程导致死机',
    test: (c) => /:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:/.test(c) },
  { id: 'sql-drop', label: 'SQL DROP/TRUNCATE，会删表/删库/清空表数据',
    test: (c) => /\b(drop\s+(table|database|schema)|truncate\s+table)\b/i.test(c) },
  { id: 'win-del-recursive', label: 'del /s 递归删除子目录下所有文件',
    test: (c) => /\bdel\b/i.test(c) && /(^|\s)\/s\b/i.test(c) },
  { id: 'win-rd-recursive', label: 'rd /s（rmdir /s）递归删除整个目录树',
    test: (c) => /\b(rd|rmdir)\b/i.test(c) && /(^|\s)\/s\b/i.test(c) },
  { id: 'ps-remove-recurse', label: '递归删除目录树（Remove-Item -Recurse / rm -r 等），删除整个目录',
    test: (c) => (/\bRemove-Item\b/i.test(c) || /(^|[\s;|(&{])(rm|ri|rmdir|rd|del|erase)\b/i.test(c)) &&
      (/(^|\s)-recurse\b/i.test(c) || /(^|\s)-rec\b/i.test(c) || /(^|\s)-r\b/i.test(c)) },
  { id: 'ps-dotnet-delete', label: 'PowerShell 调用 .NET 删除方法（DeleteDirectory / Directory.Delete 等）',
    test: (c) => /\bFileSystem\]::Delete(Directory|File)/i.test(c) || /\bIO\.(Directory|File)\]::Delete\b/i.test(c) },
  { id: 'git-clean-force', label: 'git clean -fd 删除所有未跟踪文件/目录，不进回收站',
    test: (c) => /\bgit\s+clean\b/i.test(c) && shortFlag('f').test(c) && shortFlag('d').test(c) },
  { id: 'git-reset-hard', label: 'git reset --hard 丢弃所有未提交改动，不可恢复',
    test: (c) => /\bgit\s+reset\s+--hard\b/i.test(c) },
  { id: 'chmod-recursive-000', label: 'chmod -R 000 递归移除所有权限，会导致目录不可访问',
    test: (c) => /\bchmod\b/i.test(c) && /(^|\s)-R\b/.test(c) && /(^|\s)0{3}(\s|$)/.test(c) },
];

function detect(command) {
  const c = command.trim();
  if (!c) return null;
  for (const rule of RULES) {
    try {
      if (rule.test(c)) return rule;
    } catch (_) { /* a rule that throws does not match */ }
  }
  return null;
}

const uid = typeof process.getuid === 'function' ? process.getuid() : null;

function exchangeDir() {
  return path.join(os.tmpdir(), 'brinvel-danger-guard-' + (uid === null ? 'user' : uid));
}

// Only a private directory of this user may carry requests and answers.
function checkDir(dir) {
  const st = fs.lstatSync(dir);
  if (st.isSymbolicLink() || !st.isDirectory()) throw new Error('not a directory');
  if (uid !== null && st.uid !== uid) throw new Error('foreign owner');
  if ((st.mode & 0o077) !== 0) throw new Error('open to others');
}

function ownFile(p) {
  const st = fs.lstatSync(p);
  return st.isFile() && !st.isSymbolicLink() && (uid === null || st.uid === uid);
}

function sleep(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function remove(p) {
  try { fs.unlinkSync(p); } catch (_) { /* already gone */ }
}

function limits() {
  const test = process.env.BRINVEL_TEST_AUTOMATION === '1';
  const num = (name, dflt) => {
    const v = test ? Number(process.env[name]) : NaN;
    return Number.isFinite(v) && v > 0 ? v : dflt;
  };
  return { total: num('BRINVEL_GUARD_TEST_WAIT_MS', 120000), pickup: num('BRINVEL_GUARD_TEST_PICKUP_MS', 4000) };
}

// true / false: the workbench's answer; null: nobody answered.
function askWorkbench(command, label) {
  const { total, pickup } = limits();
  const dir = exchangeDir();
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  checkDir(dir);
  const id = crypto.randomBytes(8).toString('hex');
  const tmp = path.join(dir, id + '.req.tmp');
  const req = path.join(dir, id + '.req.json');
  const res = path.join(dir, id + '.res.json');
  const k = fs.constants;
  const fd = fs.openSync(tmp, k.O_WRONLY | k.O_CREAT | k.O_EXCL | k.O_NOFOLLOW, 0o600);
  try {
    fs.writeSync(fd, JSON.stringify({ id, command, label, sessionId: process.env.BRINVEL_SESSION_ID || '', ts: Date.now() }));
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, req);
  const start = Date.now();
  let picked = false;
  for (;;) {
    const elapsed = Date.now() - start;
    if (fs.existsSync(res)) {
      checkDir(dir);
      if (!ownFile(res)) {
        remove(res);
        remove(req);
        return null;
      }
      const rfd = fs.openSync(res, k.O_RDONLY | k.O_NOFOLLOW);
      let text;
      try { text = fs.readFileSync(rfd, 'utf8'); } finally { fs.closeSync(rfd); }
      remove(res);
      remove(req);
      const answer = JSON.parse(text);
      return answer !== null && typeof answer === 'object' && answer.approved === true;
    }
    if (!fs.existsSync(req)) picked = true;
    if (!picked && elapsed >= pickup) {
      remove(req);
      return null;
    }
    if (elapsed >= total) {
      remove(req);
      return null;
    }
    sleep(150);
  }
}

// Only Windows has a dialog to fall back on; elsewhere nobody can be asked.
function systemDialog(command, label) {
  if (process.platform !== 'win32') return false;
  try {
    const message = '⚠️ 检测到危险命令，是否允许执行？\n\n类型：' + label + '\n\n命令：\n' + command +
      '\n\n【是】= 执行    【否】= 取消（不执行，默认）';
    const b64 = Buffer.from(message, 'utf16le').toString('base64');
    const script = '$m=[Text.Encoding]::Unicode.GetString([Convert]::FromBase64String(\'' + b64 + '\'));' +
      '$r=(New-Object -ComObject WScript.Shell).Popup($m,0,\'危险命令防护\',308);if($r -eq 6){exit 0}else{exit 1}';
    const r = require('child_process').spawnSync('powershell', ['-NoProfile', '-Command', script], { timeout: 280000 });
    return r.status === 0;
  } catch (_) {
    return false;
  }
}

function main(input) {
  let data;
  try { data = JSON.parse(input); } catch (_) { process.exit(0); }
  const command = data && data.tool_input && typeof data.tool_input.command === 'string' ? data.tool_input.command : '';
  if (!command) process.exit(0);
  const rule = detect(command);
  if (!rule) process.exit(0);
  let approved = null;
  try { approved = askWorkbench(command, rule.label); } catch (_) { approved = null; }
  if (approved === null) approved = systemDialog(command, rule.label);
  if (approved) process.exit(0);
  process.stderr.write('🛑 该删除已被「危险命令防护」拦截，用户未批准执行。\n命中规则：' + rule.label + '\n命令：' + command +
    '\n\n【重要，必须遵守】不要再尝试用其它命令（rmdir / del / Remove-Item / 先移动再删 / 写脚本删除 等）' +
    '绕过或换方式完成同一删除——这会违背用户的意图。请立即停下，向用户说明该操作已被拦截，' +
    '并询问用户下一步怎么做（要删请让用户自行确认执行、改用别的方式、或放弃本次删除）。');
  process.exitCode = 2;
}

if (process.argv[2] === '--detect') {
  // Used by the workbench's tests: the rule a command hits, or nothing.
  const rule = detect(process.argv[3] || '');
  process.stdout.write(rule ? rule.id : '');
} else {
  let input = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (d) => { input += d; });
  process.stdin.on('end', () => main(input));
}
)JS";
  // The function-local static is built once, on the first call, even when several threads call
  // together, and lives until the program ends, so the returned reference stays valid for callers
  // that keep it. The literal starts right after its opening parenthesis, which keeps 'use strict'
  // as the first statement; node honours it only there.
  return text;
}

}  // namespace brinvel::claude_chat
