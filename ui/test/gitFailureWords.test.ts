// git's failures against remotes that cannot answer, as the back end sends
// them (tests/git/messages_test.cpp makes these with the real git): curl's
// sentence git passes on is already the program's own, and the system's and
// the resolver's descriptions carry their numbers. Each reads in the
// person's language with no library's words or raw code left.
import { describe, expect, it } from "vitest";
import { errorText } from "../src/errors/errorText";
import { translate } from "../src/i18n";
import { InvokeError } from "../src/ipc/invoke";
import { englishSentencesIn, HAN, LIBRARY_WORDS, RAW_CODE } from "./helpers/failureRule";

const en = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("en", key, vars);
const zh = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("zh-CN", key, vars);

const CANNOT_READ =
  "\nfatal: Could not read from remote repository.\n\nPlease make sure you have the correct access rights\nand the repository exists.";
const CANNOT_READ_ZH = "\n致命错误：无法读取远程仓库。\n\n请确认您有正确的访问权限并且仓库存在。";

// [case, the English view's text, the Chinese view's, words the English view shows]
const CASES: ReadonlyArray<readonly [string, string, string, string]> = [
  [
    "a port nobody listens on",
    "git pull 失败: fatal: unable to access 'http://127.0.0.1:9/r.git/': 无法连接到 127.0.0.1 的端口 9（连接被拒绝或不可达）",
    "git pull 失败: 致命错误：无法访问 'http://127.0.0.1:9/r.git/'：无法连接到 127.0.0.1 的端口 9（连接被拒绝或不可达）",
    "fatal: unable to access 'http://127.0.0.1:9/r.git/': Could not connect to 127.0.0.1 on port 9 (the connection was refused or the host is unreachable)",
  ],
  [
    "a proxy whose name does not resolve",
    "git pull 失败: fatal: unable to access 'http://git.nowhere.invalid/r.git/': 无法解析代理服务器的主机名: proxy.nowhere.invalid",
    "git pull 失败: 致命错误：无法访问 'http://git.nowhere.invalid/r.git/'：无法解析代理服务器的主机名: proxy.nowhere.invalid",
    "The proxy's host name could not be resolved: proxy.nowhere.invalid",
  ],
  [
    "a host name that does not resolve",
    "git pull 失败: fatal: unable to access 'https://git.nowhere.invalid/r.git/': 无法解析主机名: git.nowhere.invalid",
    "git pull 失败: 致命错误：无法访问 'https://git.nowhere.invalid/r.git/'：无法解析主机名: git.nowhere.invalid",
    "The host name could not be resolved: git.nowhere.invalid",
  ],
  [
    "a self-signed certificate",
    "git pull 失败: fatal: unable to access 'https://127.0.0.1:9/r.git/': 服务器 127.0.0.1 的证书未通过验证",
    "git pull 失败: 致命错误：无法访问 'https://127.0.0.1:9/r.git/'：服务器 127.0.0.1 的证书未通过验证",
    "The certificate of the server 127.0.0.1 did not pass verification",
  ],
  [
    "a server that refuses",
    "git pull 失败: fatal: unable to access 'http://127.0.0.1:9/forbidden/r.git/': 服务器 127.0.0.1 拒绝了访问（HTTP 403）",
    "git pull 失败: 致命错误：无法访问 'http://127.0.0.1:9/forbidden/r.git/'：服务器 127.0.0.1 拒绝了访问（HTTP 403）",
    "The server 127.0.0.1 refused access (HTTP 403)",
  ],
  [
    "a server that never answers",
    "git pull 失败: fatal: unable to access 'http://127.0.0.1:9/r.git/': 连接 127.0.0.1 超时",
    "git pull 失败: 致命错误：无法访问 'http://127.0.0.1:9/r.git/'：连接 127.0.0.1 超时",
    "Connecting to 127.0.0.1 timed out",
  ],
  [
    "an ssh port nobody listens on",
    `git pull 失败: SSH 无法连接到 127.0.0.1 的端口 9: 连接被拒绝：对方没有在这个端口上接受连接${CANNOT_READ}`,
    `git pull 失败: SSH 无法连接到 127.0.0.1 的端口 9: 连接被拒绝：对方没有在这个端口上接受连接${CANNOT_READ_ZH}`,
    "SSH could not connect to 127.0.0.1 on port 9: ",
  ],
  [
    "an ssh host that does not resolve",
    `git pull 失败: SSH 无法解析主机名 git.nowhere.invalid: Name or service not known (resolver error -2)${CANNOT_READ}`,
    `git pull 失败: SSH 无法解析主机名 git.nowhere.invalid: Name or service not known (resolver error -2)${CANNOT_READ_ZH}`,
    "SSH could not resolve the host name git.nowhere.invalid: ",
  ],
  [
    "a lock file another git left",
    "git add 失败: fatal: Unable to create '/r/.git/index.lock': File exists (os error 17).\n\nAnother git process seems to be running in this repository, e.g.",
    "git add 失败: 致命错误：无法创建 '/r/.git/index.lock'：File exists (os error 17)。\n\n似乎另外一个 git 进程在这个仓库中运行，例如：'git commit' 命令打",
    "fatal: Unable to create '/r/.git/index.lock': File exists.\n",
  ],
  [
    "an ssh key the host refuses",
    `git pull 失败: git@127.0.0.1: Permission denied (publickey).\r${CANNOT_READ}`,
    `git pull 失败: git@127.0.0.1：权限被拒绝（publickey）。\r${CANNOT_READ_ZH}`,
    "git@127.0.0.1: Permission denied (publickey).",
  ],
];

describe("git's failures against remotes that cannot answer", () => {
  it.each(CASES)("%s", (_case, english, chinese, shows) => {
    const inEnglish = errorText(new InvokeError("git_pull", english, "OTHER"), en);
    const inChinese = errorText(new InvokeError("git_pull", chinese, "OTHER"), zh);
    expect(inEnglish, "the English view shows Chinese").not.toMatch(HAN);
    expect(inEnglish).toContain(shows);
    expect(inChinese).toMatch(HAN);
    expect(englishSentencesIn(inChinese, new Set()), "English left in the Chinese view").toEqual([]);
    for (const shown of [inEnglish, inChinese]) {
      expect(shown, "a raw code").not.toMatch(RAW_CODE);
      expect(shown, "a library's words").not.toMatch(LIBRARY_WORDS);
    }
  });
});
