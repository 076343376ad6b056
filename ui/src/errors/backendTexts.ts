// The one owner of the back end's texts shown to a person. The back end keeps
// its own words (logs, phones and other clients read them); every view that
// shows one of its sentences (a failure, an install log line, a notice) puts
// it through here, and this table matches it exactly or by its pattern and
// gives the key and values of the same sentence in the translation tables,
// whose Chinese entry is the back end's own sentence again. A text no row
// matches is shown as it came: the window test that walks every view in
// English fails on such a text when it holds Chinese, and a row is added here.
// Documents the back end writes for a person (exports, reports) are made in
// the interface's language by the back end itself (the "app.language" setting).
import type { MessageKey, Translate } from "../i18n";

interface Row {
  readonly pattern: RegExp;
  readonly key: MessageKey;
  /** The names of the pattern's groups, in order, as the sentence's placeholders. */
  readonly vars?: readonly string[];
}

const ROWS: readonly Row[] = [
  // A failure with its advice comes before the plain failure it starts with.
  { pattern: /^安装失败: (.*)（可能是网络原因无法访问 (\S+)，请在 Grok 设置中开启「走代理」后重试）$/s, key: "install.failedGrok", vars: ["reason", "host"] },
  { pattern: /^安装失败：无法连接 (\S+)，在中国大陆通常需要代理。请在「设置 → Antigravity」中开启「走代理」并确认代理地址后重试。\n原始错误: (.*)$/s, key: "install.unreachableOriginal", vars: ["host", "reason"] },
  { pattern: /^安装失败：无法连接 (\S+)，在中国大陆通常需要代理。请在「设置 → Antigravity」中开启「走代理」并确认代理地址后重试。$/, key: "install.unreachable", vars: ["host"] },
  { pattern: /^路径不存在: (.+)$/s, key: "backend.pathMissing", vars: ["path"] },
  { pattern: /^未知的 Provider: (.+)$/s, key: "backend.unknownProvider", vars: ["name"] },
  { pattern: /^安装失败: (.+)$/s, key: "backend.installFailed", vars: ["reason"] },
  { pattern: /^执行 npm 失败: (.+)$/s, key: "backend.npmFailed", vars: ["reason"] },
  { pattern: /^启动 codex app-server 失败: (.+)$/s, key: "backend.codexStartFailed", vars: ["reason"] },
  { pattern: /^codex app-server 启动失败：(.+)$/s, key: "backend.codexStartFailedNow", vars: ["reason"] },
  { pattern: /^codex app-server 连续启动失败，已停止重试：(.+)$/s, key: "backend.codexGaveUp", vars: ["reason"] },
  { pattern: /^找不到 (\S+)。请先安装 Codex CLI（npm i -g @openai\/codex），或在设置里指定它的绝对路径。$/, key: "backend.codexMissing", vars: ["name"] },
  { pattern: /^app-server (\S+) 请求超时（(\d+)s）$/, key: "backend.codexTimeout", vars: ["method", "seconds"] },
  { pattern: /^读 app-server 输出失败: (.+)$/s, key: "backend.codexReadFailed", vars: ["reason"] },
  { pattern: /^app-server 未完成 initialize 握手$/, key: "backend.codexNoHandshake" },
  { pattern: /^app-server 未返回 (\S+) 响应$/, key: "backend.codexNoAnswer", vars: ["method"] },
  { pattern: /^当前未登录 Codex 账号（auth\.json 不存在）$/, key: "backend.codexSignedOut" },
  { pattern: /^远程主机暂不支持使用额度重置券，请在该主机本机的 Codex 里操作$/, key: "backend.codexRemoteReset" },
  { pattern: /^读取 config\.toml 失败: (.+)$/s, key: "backend.configTomlRead", vars: ["reason"] },
  { pattern: /^解析 config\.toml 失败: (.+)$/s, key: "backend.configTomlParse", vars: ["reason"] },
  { pattern: /^Server 名称不能为空$/, key: "backend.serverNameEmpty" },
  { pattern: /^URL 不能为空$/, key: "backend.urlEmpty" },
  { pattern: /^API Key 不能为空$/, key: "backend.apiKeyEmpty" },
  { pattern: /^下一步建议未启用$/, key: "backend.suggestionsOff" },
  { pattern: /^档案名称不能为空$/, key: "backend.profileNameEmpty" },
  { pattern: /^数据库未就绪$/, key: "backend.databaseNotReady" },
  { pattern: /^请求 (\S+) 失败: (.*)$/s, key: "backend.codexRequestFailed", vars: ["method", "reason"] },
  { pattern: /^请求 (\S+) 超时（(\d+) ms）$/, key: "backend.codexRequestTimeout", vars: ["method", "millis"] },
  { pattern: /^目录不存在: (.+)$/s, key: "backend.dirMissing", vars: ["path"] },
  { pattern: /^不是有效目录: (.+)$/s, key: "backend.notADir", vars: ["path"] },
  { pattern: /^检查更新失败（(.*)）$/s, key: "backend.updateCheckFailed", vars: ["reason"] },
  { pattern: /^(\S+)：更新清单格式非法：(.+)$/s, key: "backend.updateManifestBadWhy", vars: ["url", "reason"] },
  { pattern: /^(\S+)：更新清单格式非法$/, key: "backend.updateManifestBad", vars: ["url"] },
  { pattern: /^(\S+)：更新清单没有本平台（(.+)）的安装包$/, key: "backend.updateNoPackage", vars: ["url", "target"] },
  { pattern: /^(\S+)：只支持 http \/ https 地址$/, key: "backend.updateOnlyHttp", vars: ["url"] },
  { pattern: /^当前目录不是 Git 仓库$/, key: "backend.notRepo" },
  { pattern: /^提交消息不能为空$/, key: "backend.commitMessageEmpty" },
  { pattern: /^分支名不能为空$/, key: "backend.branchNameEmpty" },
  { pattern: /^额度接口限流中，约 (\d+) 分钟后自动重试$/, key: "backend.quotaRateLimited", vars: ["minutes"] },
  { pattern: /^额度请求失败: (.+)$/s, key: "backend.quotaRequestFailed", vars: ["reason"] },
  { pattern: /^额度接口返回 (\d+)$/, key: "backend.quotaStatus", vars: ["status"] },
  { pattern: /^未设置 (.+) 的安装脚本地址：请在设置项 (\S+) 中填写厂商提供的 HTTPS 安装脚本地址后再安装$/, key: "backend.scriptUrlUnset", vars: ["label", "key"] },
  { pattern: /^安装脚本地址必须是 HTTPS 地址（设置项 (\S+)）: (.+)$/, key: "backend.scriptUrlNotHttps", vars: ["key", "url"] },
  // The installers' progress lines and results.
  { pattern: /^将安装到前缀: (.+)$/, key: "install.prefix", vars: ["prefix"] },
  { pattern: /^未能确定 npm 全局前缀（npm prefix -g 无输出）$/, key: "install.noPrefix" },
  { pattern: /^当前已安装: (.+) \(([^()]+)\)$/, key: "install.installedAtVersion", vars: ["path", "version"] },
  { pattern: /^当前已安装: (.+)$/, key: "install.installedAt", vars: ["path"] },
  { pattern: /^当前未检测到该工具（按全新安装处理）$/, key: "install.notInstalled" },
  { pattern: /^正在安装 (.+) \.\.\.$/, key: "install.installing", vars: ["spec"] },
  { pattern: /^检测到残留文件\/链接冲突，正在用 --force 重试\.\.\.$/, key: "install.forceRetry" },
  { pattern: /^该错误重试 --force 无济于事（(.+)），已跳过重试以免波及现有版本$/s, key: "install.noForce", vars: ["reason"] },
  { pattern: /^npm 的全局前缀 (.+) 当前用户无权写入，改为安装到用户自己的前缀 (.+)（其 bin 目录已在本程序的 PATH 中）$/, key: "install.ownPrefix", vars: ["prefix", "own"] },
  { pattern: /^没有写入权限: (.+)$/s, key: "install.cause.denied", vars: ["path"] },
  { pattern: /^npm 仓库里没有这个包或这个版本 \((\S+)\)$/, key: "install.cause.missing", vars: ["code"] },
  { pattern: /^无法连接 npm 仓库 \((\S+)\)，请检查网络或代理$/, key: "install.cause.unreachable", vars: ["code"] },
  { pattern: /^磁盘空间不足 \(ENOSPC\)$/, key: "install.cause.diskFull" },
  { pattern: /^npm 报错 (\S+): (.*)$/s, key: "install.cause.other", vars: ["code", "line"] },
  { pattern: /^npm 未说明原因$/, key: "install.cause.none" },
  { pattern: /^注意：npm 报告安装成功，但 PATH 里仍找不到该命令，可能装到了不在 PATH 中的前缀。$/, key: "install.notOnPath" },
  { pattern: /^注意：新版本装在 (.+)，原有的在 (.+) —— 机器上现在有两份，实际生效的取决于 PATH 顺序，建议卸载其中一份。$/, key: "install.twoCopies", vars: ["path", "old"] },
  { pattern: /^安装被中断，且原有的 (\S+) 已被 npm 摘除（(.+) 现在不存在）。正在尝试装回原版本\.\.\.$/, key: "install.interrupted", vars: ["tool", "path"] },
  { pattern: /^自动恢复失败：(.*)\n请手动执行：npm install -g (\S+)$/s, key: "install.restoreFailed", vars: ["reason", "spec"] },
  { pattern: /^已恢复到 (\S+)$/, key: "install.restored", vars: ["spec"] },
  { pattern: /^安装完成!$/, key: "install.done" },
  { pattern: /^安装完成！若未自动识别，请点「重新检测」。$/, key: "install.doneScript" },
  { pattern: /^升级完成!$/, key: "install.upgraded" },
  { pattern: /^安装失败$/, key: "install.failed" },
  { pattern: /^升级失败$/, key: "install.upgradeFailed" },
  { pattern: /^安装失败，正在使用 --force 重试\.\.\.$/, key: "install.failedRetry" },
  { pattern: /^安装成功: (.+)$/, key: "install.succeeded", vars: ["spec"] },
  { pattern: /^(.+) 安装完成$/, key: "install.scriptDone", vars: ["label"] },
  { pattern: /^opencode 已升级到 (\S+)$/, key: "install.opencodeUpgraded", vars: ["version"] },
  { pattern: /^已开启「走代理」，安装脚本将通过代理 (\S+) 下载$/, key: "install.proxied", vars: ["address"] },
  { pattern: /^检测到 opencode 由官方安装脚本安装（(.+)），改走 `opencode upgrade`，避免 npm 再装出第二份导致版本显示错乱。$/, key: "install.opencodeScript", vars: ["path"] },
  { pattern: /^当前的 opencode 是官方安装脚本装的（(.+)），只能升到最新版、不支持指定版本。\n如需固定版本，请先删除 ~\/\.opencode 卸载它，再回来安装。$/, key: "install.opencodeNoVersion", vars: ["path"] },
  { pattern: /^找不到 npm，已中止安装。\n/, key: "install.noNpm" },
  { pattern: /^操作超时（超过 (\d+) 秒仍未完成，可能是网络异常或镜像不可达）$/, key: "install.timedOut", vars: ["seconds"] },
  // Refusals of the rows a person meets most (agents, files, git, settings,
  // profiles, tasks, hosts, terminals).
  { pattern: /^未知工具: (.+)$/s, key: "backend.unknownTool", vars: ["name"] },
  { pattern: /^未知工具$/, key: "backend.unknownToolBare" },
  { pattern: /^未知的工具: (.+)$/s, key: "backend.unknownToolOf", vars: ["name"] },
  { pattern: /^源文件不存在: (.+)$/s, key: "backend.sourceMissing", vars: ["path"] },
  { pattern: /^路径不能为空$/, key: "backend.pathEmpty" },
  { pattern: /^名称不能为空$/, key: "backend.nameEmpty" },
  { pattern: /^名称不能包含路径分隔符$/, key: "backend.nameHasSeparator" },
  { pattern: /^非法的项目\/文件名$/, key: "backend.badFileName" },
  { pattern: /^该文件不是 UTF-8 文本（二进制文件或非 UTF-8 编码），无法在编辑器中打开$/, key: "backend.notUtf8" },
  { pattern: /^设置键不能为空$/, key: "backend.settingKeyEmpty" },
  { pattern: /^远程名称不能为空$/, key: "backend.remoteNameEmpty" },
  { pattern: /^远程名称和 URL 均不能为空$/, key: "backend.remoteNameUrlEmpty" },
  { pattern: /^非法的 commit 引用$/, key: "backend.badCommitRef" },
  { pattern: /^diff 为空，无可生成的提交内容$/, key: "backend.emptyDiff" },
  { pattern: /^Failed to spawn git: (.+)$/s, key: "backend.gitSpawnFailed", vars: ["reason"] },
  { pattern: /^账号名称不能为空$/, key: "backend.accountNameEmpty" },
  { pattern: /^配置名称不能为空$/, key: "backend.configNameEmpty" },
  { pattern: /^该账号档案缺少登录凭据$/, key: "backend.profileNoCredentials" },
  { pattern: /^该档案里的登录凭据已损坏或为空，无法切换$/, key: "backend.profileBadCredentials" },
  { pattern: /^该 OAuth 档案缺少凭据数据，请重新导入$/, key: "backend.oauthNoCredentials" },
  { pattern: /^名称和命令不能为空$/, key: "backend.nameAndCommandEmpty" },
  { pattern: /^无法获取用户主目录$/, key: "backend.noHome" },
  { pattern: /^远程主机未连接$/, key: "backend.hostNotConnected" },
  { pattern: /^远程主机未连接，请先连接$/, key: "backend.hostNotConnectedConnect" },
  { pattern: /^Unavailable pid$/, key: "backend.terminalGone" },
  { pattern: /^Unavailable remote pty id$/, key: "backend.remoteTerminalGone" },
  // The leads the back end's one error type puts before a failure of its kind
  // (AppError::text()); the sentence after the lead is worded on its own.
  { pattern: /^IO 错误: (.*)$/s, key: "error.kind.io", vars: ["text"] },
  { pattern: /^数据库错误: (.*)$/s, key: "error.kind.database", vars: ["text"] },
  { pattern: /^JSON 解析错误: (.*)$/s, key: "error.kind.json", vars: ["text"] },
  { pattern: /^网络请求错误: (.*)$/s, key: "error.kind.network", vars: ["text"] },
  { pattern: /^未找到: (.*)$/s, key: "error.kind.not_found", vars: ["text"] },
  { pattern: /^参数无效: (.*)$/s, key: "error.kind.invalid_input", vars: ["text"] },
  { pattern: /^创建目录失败: (.*)$/s, key: "error.kind.create_dir_failed", vars: ["text"] },
  { pattern: /^写入临时文件失败: (.*)$/s, key: "error.kind.write_failed", vars: ["text"] },
  { pattern: /^原子替换失败: (.*)$/s, key: "error.kind.replace_failed", vars: ["text"] },
  // Last: any command of Latin words that failed ("git commit 失败: …").
  { pattern: /^([\x20-\x7e]+?) 失败: (.*)$/s, key: "backend.failedWith", vars: ["what", "reason"] },
  { pattern: /^([\x20-\x7e]+?) 失败：(.*)$/s, key: "backend.failedWithFull", vars: ["what", "reason"] },
];

/**
 * The key and placeholders of a back-end text the tables word, or null. A
 * placeholder that is itself such a text (a cause inside a failure) is
 * worded too, by `word`.
 */
export function backendText(
  text: string,
  word?: (key: MessageKey, vars: Record<string, string>) => string,
): { key: MessageKey; vars: Record<string, string> } | null {
  for (const row of ROWS) {
    const m = row.pattern.exec(text);
    if (!m) continue;
    const vars: Record<string, string> = {};
    (row.vars ?? []).forEach((name, i) => {
      const value = m[i + 1] ?? "";
      const inner = word ? backendText(value, word) : null;
      vars[name] = inner && word ? word(inner.key, inner.vars) : value;
    });
    return { key: row.key, vars };
  }
  return null;
}

/**
 * A back-end text in the interface's language: the sentence the tables word,
 * else the text as it came. For texts that are not failures (log lines,
 * notices, results); failures go through `showError`, which adds the original.
 */
export function wordBackendText(text: string, t: Translate): string {
  const known = backendText(text, (key, vars) => t(key, vars));
  return known ? t(known.key, known.vars) : text;
}

/** Each line of a back end's log in the interface's language. */
export function wordBackendLines(text: string, t: Translate): string {
  const whole = backendText(text);
  if (whole) return wordBackendText(text, t);
  return text
    .split("\n")
    .map((line) => wordBackendText(line, t))
    .join("\n");
}
