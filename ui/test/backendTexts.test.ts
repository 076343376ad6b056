import { describe, expect, it } from "vitest";
import { wordBackendText } from "../src/errors/backendTexts";
import { errorText } from "../src/errors/errorText";
import { loadLanguage, translate } from "../src/i18n";
import { InvokeError } from "../src/ipc/invoke";

await loadLanguage("en");
await loadLanguage("zh-CN");
const zh = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("zh-CN", key, vars);
const en = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("en", key, vars);
const HAN = /[\u4e00-\u9fff]/;

// The back end's own sentences as its code writes them, with made-up values.
const SENTENCES = [
  "将安装到前缀: /usr/local",
  "未能确定 npm 全局前缀（npm prefix -g 无输出）",
  "当前已安装: /usr/local/bin/codex (0.41.0)",
  "当前已安装: /usr/local/bin/codex",
  "当前未检测到该工具（按全新安装处理）",
  "正在安装 @openai/codex@latest ...",
  "检测到残留文件/链接冲突，正在用 --force 重试...",
  "注意：新版本装在 /a/bin/codex，原有的在 /b/bin/codex —— 机器上现在有两份，实际生效的取决于 PATH 顺序，建议卸载其中一份。",
  "自动恢复失败：npm exited 1\n请手动执行：npm install -g @openai/codex@0.40.0",
  "安装完成!",
  "安装完成！若未自动识别，请点「重新检测」。",
  "安装成功: @openai/codex@latest",
  "Grok Build CLI 安装完成",
  "安装失败",
  "未设置 Grok Build CLI (grok) 的安装脚本地址：请在设置项 grok.installScriptUrl 中填写厂商提供的 HTTPS 安装脚本地址后再安装",
  "安装失败: curl: (6) Could not resolve host（可能是网络原因无法访问 example.invalid，请在 Grok 设置中开启「走代理」后重试）",
  "安装失败：无法连接 example.invalid，在中国大陆通常需要代理。请在「设置 → Antigravity」中开启「走代理」并确认代理地址后重试。\n原始错误: timed out",
  "检查更新失败（https://u.example/latest.json：更新清单没有本平台（linux-x86_64）的安装包）",
  "目录不存在: /home/ann/gone",
  "不是有效目录: /home/ann/file.txt",
  "git commit 失败: nothing to commit, working tree clean ",
  "git push origin main 失败: rejected",
  "当前目录不是 Git 仓库",
  "额度接口限流中，约 5 分钟后自动重试",
  "请求 account/rateLimits/read 失败: 当前未登录 Codex 账号（auth.json 不存在）",
];

// Failure replies of the rows a person meets most, as the rows answer them
// (values made up): each reads without Chinese in English, and a reply the
// back end words in English only reads in Chinese in a Chinese view.
const FAILURES = [
  "未知工具: grok",
  "未知的工具: nosuch",
  "参数无效: 不是有效目录: /home/ann/gone",
  "源文件不存在: /home/ann/a.txt",
  "未找到: 源文件不存在: /home/ann/a.txt",
  "路径不能为空",
  "名称不能为空",
  "名称不能包含路径分隔符",
  "非法的项目/文件名",
  "该文件不是 UTF-8 文本（二进制文件或非 UTF-8 编码），无法在编辑器中打开",
  "设置键不能为空",
  "远程名称不能为空",
  "远程名称和 URL 均不能为空",
  "非法的 commit 引用",
  "diff 为空，无可生成的提交内容",
  "账号名称不能为空",
  "配置名称不能为空",
  "该账号档案缺少登录凭据",
  "该档案里的登录凭据已损坏或为空，无法切换",
  "该 OAuth 档案缺少凭据数据，请重新导入",
  "名称和命令不能为空",
  "无法获取用户主目录",
  "远程主机未连接，请先连接",
  "安装失败: 没有写入权限: /usr/lib/node_modules/@anthropic-ai",
  "安装失败: 无法连接 npm 仓库 (EAI_AGAIN)，请检查网络或代理",
  "安装失败: npm 仓库里没有这个包或这个版本 (ETARGET)",
  "该错误重试 --force 无济于事（没有写入权限: /usr/lib/node_modules/@openai），已跳过重试以免波及现有版本",
  "npm 的全局前缀 /usr 当前用户无权写入，改为安装到用户自己的前缀 /home/ann/.npm-global（其 bin 目录已在本程序的 PATH 中）",
];
const ENGLISH_ONLY = ["Unavailable pid", "Unavailable remote pty id", "\"cmd\" must be a command name"];

describe("failure replies in the interface's language", () => {
  it.each(FAILURES)("%s: no Chinese in an English view, the back end's words in a Chinese one", (text) => {
    const shown = errorText(new InvokeError("probe", text), en);
    expect(shown).not.toMatch(HAN);
    expect(errorText(new InvokeError("probe", text), zh)).toBe(text);
  });
  it.each(ENGLISH_ONLY)("%s: worded in Chinese in a Chinese view", (text) => {
    expect(errorText(new InvokeError("probe", text), zh)).toMatch(HAN);
    expect(errorText(new InvokeError("probe", text), en)).not.toMatch(HAN);
  });
});

describe("the back end's sentences in the interface's language", () => {
  it.each(SENTENCES)("%s has an English wording without Chinese, and stays itself in Chinese", (text) => {
    const english = wordBackendText(text, en);
    expect(english).not.toBe(text);
    expect(english).not.toMatch(HAN);
    expect(wordBackendText(text, zh)).toBe(text);
  });

  it("keeps the values: paths, versions and commands read the same in English", () => {
    expect(wordBackendText("当前已安装: /usr/local/bin/codex (0.41.0)", en)).toBe("Installed now: /usr/local/bin/codex (0.41.0)");
    expect(wordBackendText("git commit 失败: nothing to commit", en)).toBe("git commit failed: nothing to commit");
    expect(wordBackendText("检查更新失败（https://u.example/x.json：只支持 http / https 地址）", en)).toBe(
      "Checking for updates failed (https://u.example/x.json: only http and https addresses are supported)",
    );
  });

  it("words each line of an install log and leaves the installer's own output as it came", () => {
    const log = "正在安装 @openai/codex@latest ...\nadded 1 package in 2s\n安装完成!";
    expect(wordBackendText(log, en)).toBe("Installing @openai/codex@latest…\nadded 1 package in 2s\nInstalled!");
    expect(wordBackendText(log, zh)).toBe(log);
  });

  it("shows a failure in English once, without the back end's words under it", () => {
    expect(errorText(new InvokeError("probe", "不是有效目录: /tmp/x"), en)).toBe("/tmp/x is not a folder");
  });

  it("words the lead of a failure's kind from its code and the bare sentence after it", () => {
    // scan_project_tasks on a missing folder, as the window sends it.
    const failure = new InvokeError("scan_project_tasks", "不是有效目录: /tmp/gone", "INVALID_INPUT");
    expect(errorText(failure, en)).toBe("Invalid input: /tmp/gone is not a folder");
    expect(errorText(failure, zh)).toBe("参数无效: 不是有效目录: /tmp/gone");
    expect(errorText(new InvokeError("probe", "路径不存在: /x", "NOT_FOUND"), en)).toBe("Not found: No file or folder at /x");
    // A kind without a lead, and a failure's own code, add nothing.
    expect(errorText(new InvokeError("probe", "路径不存在: /x", "TIMED_OUT"), en)).toBe("No file or folder at /x");
    expect(errorText(new InvokeError("probe", "路径不存在: /x", "NEED_PASSWORD"), en)).toBe("No file or folder at /x");
    // A kind's lead inside a cause (an error's text quoted in another) is worded too.
    expect(errorText(new InvokeError("probe", "IO 错误: Permission denied (os error 13)"), en)).toBe("Input/output error: Permission denied");
  });

  it("leaves a sentence the catalogue does not know as it came", () => {
    expect(wordBackendText("某个没有的句子: x", en)).toBe("某个没有的句子: x");
    expect(wordBackendText("npm WARN deprecated", en)).toBe("npm WARN deprecated");
    expect(wordBackendText("启动 codex CLI 失败: x", en)).toBe("Starting the codex CLI failed: x");
  });
});
