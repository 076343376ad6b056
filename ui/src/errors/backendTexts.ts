// The back end's texts a person meets often, in the interface's language. The
// back end keeps its own words (logs and other clients read them); this table
// matches a text exactly or by its pattern and gives the key of the same
// sentence in the translation tables, whose Chinese entry is the back end's
// own sentence again. A text no row matches is shown as it came.
import type { MessageKey } from "../i18n";

interface Row {
  readonly pattern: RegExp;
  readonly key: MessageKey;
  /** The names of the pattern's groups, in order, as the sentence's placeholders. */
  readonly vars?: readonly string[];
}

const ROWS: readonly Row[] = [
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
  { pattern: /^档案名称不能为空$/, key: "backend.profileNameEmpty" },
  { pattern: /^数据库未就绪$/, key: "backend.databaseNotReady" },
  { pattern: /^请求 (\S+) 失败: (.*)$/s, key: "backend.codexRequestFailed", vars: ["method", "reason"] },
  { pattern: /^请求 (\S+) 超时（(\d+) ms）$/, key: "backend.codexRequestTimeout", vars: ["method", "millis"] },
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
