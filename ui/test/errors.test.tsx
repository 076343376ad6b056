import { act, render, renderHook, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { describeError, errorText, useGuardedRun } from "../src/errors/errorText";
import { I18nProvider, translate } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { invoke, InvokeError } from "../src/ipc/invoke";
import { SessionsView } from "../src/sessions/SessionsView";

const zh = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("zh-CN", key, vars);
const en = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("en", key, vars);
const GENERIC_ZH = zh("error.internal");

let logged: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  logged = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => logged.mockRestore());

/** What `invoke` rejects with when the back end answers `raw`. */
async function failureOf(raw: unknown): Promise<unknown> {
  setFallbackBridge(
    createFakeBridge("main", {
      probe: () => {
        throw raw;
      },
    }),
  );
  return invoke("probe").catch((e: unknown) => e);
}

describe("errorText", () => {
  it.each([
    ["a plain back-end text", "路径不存在: /nope", "路径不存在: /nope"],
    ["a structured failure's message", '{"code":"not_found","message":"会话不存在"}', "会话不存在"],
    ["a structured failure that reads like a state fault", '{"code":"x","message":"state not managed for field `a`"}', "state not managed for field `a`"],
    ["the shell's text for a command nobody answers", "Command sync_now not found", "找不到命令 sync_now"],
    ["a state the program has not registered", "state not managed for field `db` on command `list_sessions`: the program has not registered it yet", GENERIC_ZH],
    ["arguments of the wrong shape", "invalid args `id` for command `toggle_favorite`: command toggle_favorite missing required key id", GENERIC_ZH],
  ])("%s", async (_case, raw, shown) => {
    expect(errorText(await failureOf(raw), zh)).toBe(shown);
  });

  it.each([
    ["a failure inside the page", new TypeError("list.map is not a function")],
    ["a thrown text that never went through invoke", "boom"],
    ["nothing at all", undefined],
  ])("%s gets the generic text in both languages and goes to the log", (_case, thrown) => {
    expect(errorText(thrown, zh)).toBe(GENERIC_ZH);
    expect(errorText(thrown, en)).toBe(en("error.internal"));
    expect(logged).toHaveBeenCalled();
  });

  it("marks only the dispatcher's own texts as internal, once, when the failure is parsed", () => {
    expect(new InvokeError("a", "state not managed for field `x`").internal).toBe(true);
    expect(new InvokeError("a", "会话 state not managed").internal).toBe(false);
    expect(describeError(new InvokeError("a", "磁盘已满"))).toEqual({ text: "磁盘已满" });
  });
});

describe("back-end texts a person meets often", () => {
  it.each([
    ["路径不存在: /opt/claude", "No file or folder at /opt/claude"],
    ["app-server thread/start 请求超时（30s）", "Codex's app-server did not answer thread/start within 30 s"],
    ["当前未登录 Codex 账号（auth.json 不存在）", "No Codex account is signed in (there is no auth.json)"],
    ["启动 codex app-server 失败: No such file or directory", "Codex's app-server did not start: No such file or directory"],
    ["请求 account/rateLimits/read 失败: ", "Codex's app-server refused account/rateLimits/read: "],
    ["请求 thread/list 超时（30000 ms）", "Codex's app-server did not answer thread/list within 30000 ms"],
  ])("%s reads in English, once, and as it came in Chinese", (text, english) => {
    const e = new InvokeError("probe", text);
    expect(errorText(e, en)).toBe(english);
    expect(errorText(e, zh)).toBe(text);
  });

  it("words a known cause inside a known failure too", () => {
    const text = "codex app-server 启动失败：找不到 codex。请在「智能体」视图里用安装按钮安装 Codex，或在设置里指定它的绝对路径。";
    const e = new InvokeError("probe", text);
    expect(errorText(e, en)).toBe(
      "Codex's app-server did not start: codex was not found. Install Codex with its Install button in the Agents view, or give its full path in the settings.",
    );
    expect(errorText(e, zh)).toBe(text);
  });

  it("leaves a text the catalogue does not know as it came, and words a known sentence after an unknown lead", () => {
    const e = new InvokeError("probe", "路径不存在");
    expect(errorText(e, en)).toBe("路径不存在");
    expect(errorText(new InvokeError("probe", "something else: 路径不存在: /x"), en)).toBe("something else: No file or folder at /x");
    expect(errorText(new InvokeError("probe", "something else: 路径不存在: /x"), zh)).toBe("something else: 路径不存在: /x");
  });
});

describe("failures from outside the program's own sentences", () => {
  const refused = (key: string, reason: string) =>
    JSON.stringify({
      code: "ARGUMENT_REFUSED",
      message: `invalid args \`${key}\` for command \`git_status\`: ${reason}`,
      data: { key, reason },
    });
  const RELATIVE = "路径必须是绝对路径（或以 ~/ 开头），相对路径不会被解析: 「src」";

  it.each([
    [
      "a relative path the decoder refused names the field and what to change",
      refused("projectPath", RELATIVE),
      "Not accepted (project folder): The path must be absolute (or start with ~/); a relative path is not resolved: “src”",
      "未被接受（项目文件夹）：" + RELATIVE,
    ],
    [
      "a refusal of a field the tables do not name gives its key",
      refused("branchName", RELATIVE),
      "Not accepted (branchName): The path must be absolute (or start with ~/); a relative path is not resolved: “src”",
      "未被接受（branchName）：" + RELATIVE,
    ],
    [
      "a system error is worded by its number",
      "读取目录失败: Permission denied (os error 13)",
      "Reading the folder failed: Permission denied",
      "读取目录失败: 权限不够",
    ],
    [
      "an unknown system number says so without the raw code",
      "读取目录失败: Something rare (os error 250)",
      "Reading the folder failed: A system error (number 250)",
      "读取目录失败: 系统错误（编号 250）",
    ],
    [
      "the JSON library's failure is worded by its id with the place it names",
      "[json.exception.parse_error.101] parse error at line 3, column 7: syntax error while parsing object - unexpected end of input; expected string literal",
      "The text is not valid JSON (line 3, column 7)",
      "内容不是有效的 JSON（第 3 行第 7 列）",
    ],
    [
      "an id without words of its own is worded by its group",
      "[json.exception.type_error.302] type must be string, but is number",
      "A JSON value has the wrong type",
      "JSON 中的值类型不对",
    ],
  ])("%s", async (_case, raw, english, chinese) => {
    const e = await failureOf(raw);
    expect(errorText(e, en)).toBe(english);
    expect(errorText(e, zh)).toBe(chinese);
  });

  it("a number with a description of the program's own keeps that description", () => {
    const e = new InvokeError("probe", "启动失败: out of pseudo-terminals (os error 24)");
    expect(errorText(e, zh)).toBe("启动失败: out of pseudo-terminals (os error 24)");
  });

  it("a value of the wrong shape stays the page's own fault", async () => {
    const e = await failureOf(
      JSON.stringify({ code: "OTHER", message: "invalid args `id` for command `x`: invalid type: integer `5`, expected a string" }),
    );
    expect(errorText(e, en)).toBe(en("error.internal"));
  });

  it("joins causes with the interface's own punctuation in English and leaves Chinese as it is", () => {
    const text = "检查更新失败（源 A：请求超时；源 B：拒绝连接）";
    expect(errorText(new InvokeError("probe", text), en)).not.toMatch(/[：；（）]/);
    expect(errorText(new InvokeError("probe", text), zh)).toBe(text);
  });

  it("says a broken config.toml's fault once, its lead naming the file and the cause where", () => {
    const e = new InvokeError("probe", "解析 config.toml 失败: 不是有效的 TOML：第 2 行第 15 列");
    expect(errorText(e, en)).toBe("config.toml could not be read: Not valid TOML: line 2, column 15");
  });

  it("words each cause of a joined list, the first as well as the last", () => {
    const text =
      "检查更新失败（http://127.0.0.1:9/update.json: 无法连接到 127.0.0.1（连接被拒绝或不可达）；" +
      "https://u.invalid/update.json: 无法解析主机名: u.invalid）";
    const english = errorText(new InvokeError("probe", text), en);
    expect(english).not.toMatch(/[\u3000-\u9fff\uff00-\uffef]/);
    expect(english).toContain("Could not connect to 127.0.0.1");
    expect(english).toContain("http://127.0.0.1:9/update.json");
  });

  it.each([
    ["a refused typed path", "路径必须是绝对路径，相对路径不会被解析: 「shop/src」", 'a relative path is not resolved: "shop/src"'],
    ["a refused typed path that may start with ~/", "路径必须是绝对路径（或以 ~/ 开头），相对路径不会被解析: 「a b」", "“a b”"],
  ])("quotes a value in the interface's own marks in English: %s", (_case, text, shown) => {
    const english = errorText(new InvokeError("probe", text), en);
    expect(english).toContain(shown);
    expect(english).not.toMatch(/[\u3000-\u303f\uff00-\uffef]/);
    expect(errorText(new InvokeError("probe", text), zh)).toContain("「");
  });
});

describe("views show failures through errorText", () => {
  it("the sessions view shows the generic text instead of the dispatcher's fault text", async () => {
    setFallbackBridge(
      createFakeBridge("main", {
        list_sessions: () => {
          throw "state not managed for field `library` on command `list_sessions`: the program has not registered it yet";
        },
      }),
    );
    render(
      <I18nProvider>
        <SessionsView />
      </I18nProvider>,
    );
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toBe(GENERIC_ZH);
  });
});

describe("the runner every view shares", () => {
  /** A work that ends when the test says so. */
  function pending() {
    let settle!: { resolve(): void; reject(e: unknown): void };
    const promise = new Promise<void>((resolve, reject) => (settle = { resolve, reject }));
    return { work: () => promise, ...settle };
  }
  const backEnd = (text: string) => new InvokeError("probe", text);
  const wrapper = ({ children }: { children: ReactNode }) => <I18nProvider>{children}</I18nProvider>;

  it("keeps the view busy while an action runs, shows its failure in words and clears it on the next action", async () => {
    const { result } = renderHook(() => useGuardedRun(), { wrapper });
    const first = pending();
    let done!: Promise<unknown>;
    act(() => void (done = result.current.run(first.work)));
    expect(result.current.busy).toBe(true);
    await act(async () => {
      first.reject(backEnd("磁盘已满"));
      await done;
    });
    expect(result.current).toMatchObject({ busy: false, error: "磁盘已满" });

    const second = pending();
    act(() => void (done = result.current.run(second.work)));
    expect(result.current).toMatchObject({ busy: true, error: null });
    await act(async () => {
      second.resolve();
      await done;
    });
    expect(result.current).toMatchObject({ busy: false, error: null });
  });

  it("gives the work's result, or nothing when it failed", async () => {
    const { result } = renderHook(() => useGuardedRun(), { wrapper });
    await act(async () => {
      expect(await result.current.run(async () => 42)).toBe(42);
      expect(await result.current.run(() => Promise.reject(backEnd("不行")))).toBeUndefined();
    });
    expect(result.current.error).toBe("不行");
  });

  it("lets a read show its own failure without wiping the action's or marking the view busy", async () => {
    const { result } = renderHook(() => useGuardedRun(), { wrapper });
    await act(() => result.current.run(() => Promise.reject(backEnd("提交失败"))));
    const read = pending();
    let done!: Promise<unknown>;
    act(() => void (done = result.current.read(read.work)));
    expect(result.current).toMatchObject({ busy: false, error: "提交失败" });
    await act(async () => {
      read.resolve();
      await done;
    });
    expect(result.current.error).toBe("提交失败");
    await act(() => result.current.read(() => Promise.reject(backEnd("列表读不出"))));
    expect(result.current.error).toBe("列表读不出");
  });

  it("tells which named works are under way while they overlap, and is busy until the last ends", async () => {
    const { result } = renderHook(() => useGuardedRun(), { wrapper });
    const connect = pending();
    const test = pending();
    const again = pending();
    const ends: Promise<unknown>[] = [];
    act(() => {
      ends.push(result.current.run(connect.work, "connect:a"));
      ends.push(result.current.run(test.work, "test"));
      ends.push(result.current.read(again.work, "connect:a"));
    });
    expect(result.current.busyWith("connect:a")).toBe(true);
    expect(result.current.busyWith("test")).toBe(true);
    expect(result.current.busyWith("connect:b")).toBe(false);
    await act(async () => {
      test.resolve();
      await ends[1];
    });
    expect(result.current).toMatchObject({ busy: true });
    expect(result.current.busyWith("test")).toBe(false);
    await act(async () => {
      connect.resolve();
      await ends[0];
    });
    // The second work of the same name is still under way.
    expect(result.current.busyWith("connect:a")).toBe(true);
    await act(async () => {
      again.reject(new TypeError("x is undefined"));
      await ends[2];
    });
    expect(result.current).toMatchObject({ busy: false, error: GENERIC_ZH });
    expect(result.current.busyWith("connect:a")).toBe(false);
  });

  it("shows a failure the view found itself until it is cleared", () => {
    const { result } = renderHook(() => useGuardedRun(), { wrapper });
    act(() => result.current.setError("先选一个目录"));
    expect(result.current.error).toBe("先选一个目录");
    act(() => result.current.setError(null));
    expect(result.current.error).toBeNull();
  });
});
