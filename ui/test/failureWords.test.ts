// The failures' words are a chunk of their own, fetched with the first
// failure. Each case starts from modules loaded anew, as a page that has
// shown no failure yet (test/setup.ts loads the words for the other tests).
import { act, createElement } from "react";
import { render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

type Modules = {
  i18n: typeof import("../src/i18n");
  match: typeof import("../src/errors/failureMatch");
  errorText: typeof import("../src/errors/errorText");
  backendTexts: typeof import("../src/errors/backendTexts");
  bridge: typeof import("../src/ipc/bridge");
  invoke: typeof import("../src/ipc/invoke");
};

let m: Modules;
beforeEach(async () => {
  vi.resetModules();
  m = {
    i18n: await import("../src/i18n"),
    match: await import("../src/errors/failureMatch"),
    errorText: await import("../src/errors/errorText"),
    backendTexts: await import("../src/errors/backendTexts"),
    bridge: await import("../src/ipc/bridge"),
    invoke: await import("../src/ipc/invoke"),
  };
  await m.i18n.loadLanguage("en");
});

type Key = Parameters<Modules["i18n"]["translate"]>[1];
const en = () => (key: Key, vars?: Record<string, string | number>) => m.i18n.translate("en", key, vars);

describe("the failures' words come with the first failure", () => {
  it("are not loaded with the language's texts", () => {
    expect(m.match.failureWordsLoaded()).toBe(false);
    expect(m.errorText.showError({ text: "源文件不存在: /a" }, en())).toBe("源文件不存在: /a");
  });

  it.each([
    ["a failure with its kind", '{"code":"NOT_FOUND","message":"源文件不存在: /home/ann/a.txt"}', "Not found: The source file does not exist: /home/ann/a.txt"],
    ["a plain sentence", "AI 未生成任何内容", "The AI produced nothing"],
  ])("a failed call rejects once they are here: %s", async (_case, raw, shown) => {
    m.bridge.setFallbackBridge(
      m.bridge.createFakeBridge("main", {
        probe: () => {
          throw raw;
        },
      }),
    );
    const failure = await m.invoke.invoke("probe").catch((e: unknown) => e);
    expect(m.match.failureWordsLoaded()).toBe(true);
    expect(m.errorText.errorText(failure, en())).toBe(shown);
  });

  it("a failure no one is shown fetches none: the update check in the background, a quiet call", async () => {
    m.bridge.setFallbackBridge(
      m.bridge.createFakeBridge("main", {
        updater_check: () => {
          throw '{"code":"NETWORK","message":"检查更新失败（https://u.example/latest.json：无法连接）"}';
        },
        frontend_heartbeat: () => {
          throw "AI 未生成任何内容";
        },
      }),
    );
    const { checkInBackground } = await import("../src/updates/autoCheck");
    await expect(checkInBackground()).rejects.toBeInstanceOf(m.invoke.InvokeError);
    await m.invoke.invokeQuietly("frontend_heartbeat");
    expect(m.match.failureWordsLoaded()).toBe(false);
  });

  it("a language loaded after them has them too", async () => {
    await m.match.loadFailureWords();
    await m.i18n.loadLanguage("zh-CN");
    expect(m.errorText.showError({ text: "AI 润色未启用" }, en())).toBe("AI polishing is turned off");
    expect(m.i18n.translate("zh-CN", "failure:AI 润色未启用" as never)).toBe("AI 润色未启用");
  });

  it("a text drawn before they came is drawn again in words", async () => {
    function Line() {
      const { t } = m.i18n.useI18n();
      return createElement("p", null, m.backendTexts.wordBackendText("安装失败", t));
    }
    await act(async () => {
      render(createElement(m.i18n.I18nProvider, { initialLanguage: "en", children: createElement(Line) }));
    });
    // Drawing the line asked for the words; the page shows them once here.
    expect(await screen.findByText("The install failed")).toBeTruthy();
    expect(m.match.failureWordsLoaded()).toBe(true);
  });
});
