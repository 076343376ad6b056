import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ApiProfile } from "../src/api/apiProfiles";
import { I18nProvider, translate } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { applyOrder, maskKey, moveItem, proxyFormFrom, proxySettingsOf, resultDetail, validPort } from "../src/profiles/logic";
import { ProfilesView } from "../src/profiles/ProfilesView";
import { ProxySettings } from "../src/profiles/ProxySettings";

const flush = () => act(async () => {});

function profile(id: string, extra: Partial<ApiProfile> = {}): ApiProfile {
  return {
    id,
    name: `Profile ${id}`,
    provider: "custom",
    api_key: `sk-secret-key-of-${id}`,
    base_url: `https://${id}.example.test`,
    is_active: false,
    tool_id: "claude-code",
    model: "",
    use_proxy: false,
    key_auth_type: "auto",
    auth_type: "api_key",
    oauth_payload: null,
    workspace_id: "local",
    created_at: "2026-01-01 10:00:00",
    updated_at: "2026-01-01 10:00:00",
    ...extra,
  };
}

describe("profile list logic", () => {
  it("keeps the user's order, appends new profiles and drops deleted ones", () => {
    const list = [profile("a"), profile("b"), profile("c")];
    expect(applyOrder(list, ["c", "gone", "a"]).map((p) => p.id)).toEqual(["c", "a", "b"]);
    expect(moveItem(["a", "b", "c"], 0, 2)).toEqual(["b", "c", "a"]);
    expect(moveItem(["a", "b", "c"], 2, -1)).toEqual(["a", "b", "c"]);
  });

  it("masks keys so they can be recognised but not used", () => {
    expect(maskKey("sk-ant-0123456789wxyz")).toBe("sk-a…wxyz");
    expect(maskKey("short")).toBe("•••••");
    expect(maskKey("")).toBe("");
  });

  it("reads and writes the proxy settings with the interface's defaults", () => {
    const form = proxyFormFrom({ "network.proxy.codex": "true", "network.proxy.grok": "True", "network.proxyPort": "8080" });
    expect(form.host).toBe("127.0.0.1");
    expect(form.noProxy).toBe("localhost,127.0.0.1");
    expect(form.enabled["codex"]).toBe(true);
    expect(form.enabled["grok"]).toBe(false);
    const rows = Object.fromEntries(proxySettingsOf({ ...form, host: " h ", password: "p w" }));
    expect(rows["network.proxyHost"]).toBe("h");
    expect(rows["network.proxyPassword"]).toBe("p w");
    expect(rows["network.proxy.codex"]).toBe("true");
    for (const [port, ok] of [["1", true], ["65535", true], ["0", false], ["65536", false], ["+80", false], [" 80", false]] as const)
      expect(validPort(port), port).toBe(ok);
  });
});

describe("the Profiles view", () => {
  function setup() {
    const calls: { cmd: string; args: unknown }[] = [];
    let profiles = [profile("a", { is_active: true }), profile("b")];
    const fake = createFakeBridge("main", {
      list_api_profiles_in_workspace: () => profiles,
      check_env_conflicts: () => [["ANTHROPIC_API_KEY", "sk-a…1234"]],
      test_api_profile: (args) => {
        calls.push({ cmd: "test", args });
        return { ok: false, latency_ms: 42, status_code: 401, message: "invalid x-api-key", message_code: "auth_failed", probed_url: "https://b.example.test/v1/messages" };
      },
      switch_api_profile: (args) => {
        calls.push({ cmd: "switch", args });
        profiles = profiles.map((p) => ({ ...p, is_active: p.id === (args as { id?: string }).id }));
        return null;
      },
    });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <ProfilesView />
      </I18nProvider>,
    );
    return calls;
  }

  it("lists without showing keys, tests with result and latency, and activates", async () => {
    localStorage.setItem("app-language", "en");
    const calls = setup();
    await flush();
    const rows = screen.getAllByTestId("profile-row");
    expect(rows).toHaveLength(2);
    expect(document.body.textContent).not.toContain("sk-secret-key-of-b");
    expect(screen.getByRole("alert").textContent).toContain("ANTHROPIC_API_KEY");
    fireEvent.click(within(rows[1]!).getByText("Test"));
    await flush();
    const result = within(screen.getAllByTestId("profile-row")[1]!).getByTestId("test-result");
    expect(result.textContent).toContain("Key refused");
    expect(result.textContent).toContain("42 ms");
    expect(calls[0]).toEqual({ cmd: "test", args: expect.objectContaining({ toolId: "claude-code", apiKey: "sk-secret-key-of-b" }) });
    fireEvent.click(within(screen.getAllByTestId("profile-row")[1]!).getByText("Use"));
    await flush();
    expect(calls[1]).toEqual({ cmd: "switch", args: { id: "b" } });
    expect(within(screen.getAllByTestId("profile-row")[1]!).getByText("In use")).toBeTruthy();
  });

  it("shows the key in the edit dialog only on demand", async () => {
    localStorage.setItem("app-language", "en");
    setup();
    await flush();
    fireEvent.click(within(screen.getAllByTestId("profile-row")[0]!).getByText("Edit"));
    const input = screen.getByTestId("key-input") as HTMLInputElement;
    expect(input.type).toBe("password");
    fireEvent.click(screen.getByText("Show"));
    expect((screen.getByTestId("key-input") as HTMLInputElement).type).toBe("text");
  });
});

describe("what a failed test adds to its headline", () => {
  const en = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("en", key, vars);
  const zh = (key: Parameters<typeof translate>[1], vars?: Record<string, string | number>) => translate("zh-CN", key, vars);
  const result = (message_code: string, message: string) => ({ ok: false, latency_ms: 3, status_code: null, message, message_code, probed_url: "https://x.test" });
  it.each([
    ["a refused connection, in the interface's language", result("network_error", "无法连接到 127.0.0.1（连接被拒绝或不可达）"),
      " · Could not connect to 127.0.0.1 (the connection was refused or the host is unreachable)", " · 无法连接到 127.0.0.1（连接被拒绝或不可达）"],
    ["a host that does not resolve", result("network_error", "无法解析主机名: api.example.invalid"),
      " · The host name could not be resolved: api.example.invalid", " · 无法解析主机名: api.example.invalid"],
    ["the provider's own sentence, quoted as its words", result("auth_failed", "invalid x-api-key"),
      " · the provider answered: “invalid x-api-key”", " · 服务商的答复：“invalid x-api-key”"],
    ["a time-out the headline says already", result("timeout", "request timeout after 15s"), "", ""],
    ["a missing key the headline says already", result("missing_key", "api_key is empty"), "", ""],
  ])("%s", (_case, r, english, chinese) => {
    expect(resultDetail(r as never, en)).toBe(english);
    expect(resultDetail(r as never, zh)).toBe(chinese);
  });
});

describe("the proxy's test", () => {
  it.each([
    ["the address requests leave from", JSON.stringify({ origin: "203.0.113.7" }), "The proxy works: requests leave from 203.0.113.7", "代理可用：出口地址 203.0.113.7"],
    ["a proxy that carried a request but gave no address", "代理连通（未获取到出口 IP）", "The proxy works (the address requests leave from could not be read)", "代理连通（未获取到出口 IP）"],
  ])("says %s in the view's language, never the back end's document", async (_case, answer, english, chinese) => {
    for (const [language, said] of [["en", english], ["zh-CN", chinese]] as const) {
      setFallbackBridge(
        createFakeBridge("main", {
          get_all_settings: () => ({ "proxy.host": "127.0.0.1", "proxy.port": "8080" }),
          set_setting: () => null,
          test_proxy: () => answer,
        }),
      );
      const { unmount } = render(
        <I18nProvider initialLanguage={language}>
          <ProxySettings />
        </I18nProvider>,
      );
      await flush();
      fireEvent.click(screen.getByText(translate(language, "proxy.test")));
      await flush();
      expect(screen.getByTestId("proxy-status").textContent).toBe(said);
      unmount();
    }
  });
});
