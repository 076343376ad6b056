import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AgentSettingsView } from "../src/agentConfig/AgentSettingsView";
import { finalizeAntigravityNewLogin, updateAntigravityProfile, ANTIGRAVITY_SETTINGS_COMMANDS } from "../src/agentConfig/antigravityApi";
import { resetCapabilities } from "../src/api/capabilities";
import { createGrokProfile, getGrokAccountInfo, switchGrokProfile, GROK_SETTINGS_COMMANDS } from "../src/agentConfig/grokApi";
import { finalizeKimiNewLogin, setKimiDefaultModel, updateKimiProfile } from "../src/agentConfig/kimiApi";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";

const flush = () => act(async () => {});

const profile = (id: string, active: boolean, authType = "api_key", extra: Record<string, unknown> = {}) => ({
  id,
  name: `P-${id}`,
  provider: "xai",
  api_key: "k",
  base_url: "https://gw",
  is_active: active,
  model: "m",
  auth_type: authType,
  workspace_id: "local",
  use_proxy: false,
  ...extra,
});

const kimiStatus = {
  mode: "oauth",
  hasValidAuth: true,
  hasOauthCredentials: true,
  credentialsDir: "/h/.kimi-code/credentials",
  hasApiKey: false,
  configPath: "/h/.kimi-code/config.toml",
  defaultModel: "",
  modelAliases: ["kimi-code/k2", "kimi-code/k3"],
  needsDefaultModel: true,
  oauthProviderConfigured: true,
};

const LOGIN_ROWS = [
  ...GROK_SETTINGS_COMMANDS,
  "list_kimi_api_profiles",
  "get_kimi_auth_status",
  "switch_kimi_api_profile",
  ...ANTIGRAVITY_SETTINGS_COMMANDS,
];

function setup(tab: string, handlers: Record<string, FakeHandler> = {}, commands = LOGIN_ROWS) {
  resetCapabilities();
  const fake = createFakeBridge("main", {
    list_commands: () => commands.map((name) => ({ name, kind: "inline", args: [] })),
    list_grok_api_profiles: () => [profile("g1", true), profile("g2", false, "oauth")],
    get_grok_auth_status: () => ({ mode: "custom_model", hasValidAuth: true, authFileExists: true, authFilePath: "/h/.grok/auth.json", hasCustomModel: true, hasEnvApiKey: false }),
    list_kimi_api_profiles: () => [],
    get_kimi_auth_status: () => kimiStatus,
    list_antigravity_api_profiles: () => [profile("a1", false, "oauth", { provider: "google-oauth" })],
    get_antigravity_auth_status: () => ({ mode: "oauth", hasCredential: true, expiresAt: "2001-01-01T00:00:00Z", authMode: "oauth", expired: true }),
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider>
      <AgentSettingsView />
    </I18nProvider>,
  );
  return {
    calls: (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    open: async () => {
      await flush();
      fireEvent.click(screen.getByRole("tab", { name: tab }));
      await flush();
    },
  };
}

describe("Grok, Kimi Code and Antigravity api", () => {
  it("sends the exact argument keys and leaves optional ones out", async () => {
    const fake = createFakeBridge("main", {
      switch_grok_api_profile: () => null,
      create_grok_api_profile: () => "id",
      get_grok_account_info: () => null,
      update_kimi_api_profile: () => null,
      set_kimi_default_model: () => null,
      finalize_kimi_new_login: () => profile("k", true, "oauth"),
      update_antigravity_api_profile: () => null,
      finalize_antigravity_new_login: () => profile("a", true, "oauth"),
    });
    setFallbackBridge(fake);
    await switchGrokProfile(null);
    await switchGrokProfile("p1");
    await createGrokProfile({ name: "n", baseUrl: "u", apiKey: "k", model: "m" });
    await getGrokAccountInfo();
    await getGrokAccountInfo("p1");
    await updateKimiProfile("k1", { name: "n", baseUrl: "u", apiKey: "k", model: "m" });
    await setKimiDefaultModel("kimi-code/k3");
    await finalizeKimiNewLogin();
    await finalizeKimiNewLogin("Work");
    await updateAntigravityProfile("a1", "Me", true);
    await finalizeAntigravityNewLogin(undefined);
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["switch_grok_api_profile", {}],
      ["switch_grok_api_profile", { id: "p1" }],
      ["create_grok_api_profile", { name: "n", baseUrl: "u", apiKey: "k", model: "m" }],
      ["get_grok_account_info", {}],
      ["get_grok_account_info", { profileId: "p1" }],
      ["update_kimi_api_profile", { id: "k1", name: "n", baseUrl: "u", apiKey: "k", model: "m" }],
      ["set_kimi_default_model", { alias: "kimi-code/k3" }],
      ["finalize_kimi_new_login", {}],
      ["finalize_kimi_new_login", { name: "Work" }],
      ["update_antigravity_api_profile", { id: "a1", name: "Me", useProxy: true }],
      ["finalize_antigravity_new_login", {}],
    ]);
  });
});

describe("Grok tab", () => {
  it("shows the sign-in, tells key from login profiles, adds and edits a key profile", async () => {
    const { calls, open } = setup("Grok", { create_grok_api_profile: () => "new", update_grok_api_profile: () => null });
    await open();
    expect(screen.getByTestId("agent-auth").textContent).toBe("使用档案里的自定义端点");
    expect(within(screen.getByTestId("agent-profile-g1")).getByText("API 密钥")).toBeTruthy();
    expect(within(screen.getByTestId("agent-profile-g2")).getByText("账号登录")).toBeTruthy();
    // A login profile has no key fields to edit.
    expect(within(screen.getByTestId("agent-profile-g2")).queryByText("编辑")).toBeNull();

    const form = screen.getByRole("form", { name: "添加档案" });
    fireEvent.change(within(form).getByLabelText("名称"), { target: { value: "GW" } });
    fireEvent.change(within(form).getByLabelText("接口地址"), { target: { value: "https://x/v1" } });
    fireEvent.change(within(form).getByLabelText("API 密钥"), { target: { value: "sk" } });
    fireEvent.submit(form);
    await flush();
    expect(calls("create_grok_api_profile")).toEqual([{ name: "GW", baseUrl: "https://x/v1", apiKey: "sk", model: "" }]);

    fireEvent.click(within(screen.getByTestId("agent-profile-g1")).getByText("编辑"));
    const edit = screen.getByRole("form", { name: "编辑" });
    expect((within(edit).getByLabelText("名称") as HTMLInputElement).value).toBe("P-g1");
    fireEvent.change(within(edit).getByLabelText("模型"), { target: { value: "grok-x" } });
    fireEvent.submit(edit);
    await flush();
    expect(calls("update_grok_api_profile")).toEqual([{ id: "g1", name: "P-g1", baseUrl: "https://gw", apiKey: "k", model: "grok-x" }]);
  });

  it("shows the quota, or says no account is signed in", async () => {
    let quota: unknown = null;
    setup("Grok", { get_grok_quota: () => quota });
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "Grok" }));
    await flush();
    fireEvent.click(screen.getByText("查询额度"));
    await flush();
    expect(screen.getByTestId("grok-quota").textContent).toBe("没有登录 Grok 账号，无法查询额度。");
    quota = {
      weeklyUsagePercent: 42,
      weeklyPeriodEnd: null,
      monthlyLimitUsd: 150,
      monthlyUsedUsd: 12.5,
      monthlyPeriodEnd: null,
      plan: "SuperGrok",
      statusCode: 200,
      fetchedAt: "2026-01-01 00:00:00",
      hasData: true,
    };
    fireEvent.click(screen.getByText("查询额度"));
    await flush();
    expect(screen.getByTestId("grok-quota").textContent).toBe("SuperGrok · 本周已用 42% · 本月已用 12.5 / 150 美元");
  });

  it("adds an account: sets the login aside, names the new one, or puts the old one back", async () => {
    const { calls, open } = setup("Grok", {
      prepare_grok_new_login: () => ({ silentImported: true, hadPrevious: true }),
      finalize_grok_new_login: () => profile("g3", false, "oauth", { name: "Work" }),
      abort_grok_new_login: () => null,
    });
    await open();
    fireEvent.click(screen.getByText("添加另一个账号"));
    await flush();
    expect(screen.getByTestId("login-pending").textContent).toContain("grok login");
    expect(screen.getByRole("status").textContent).toBe("原来的登录已另存为账号档案。");
    fireEvent.change(screen.getByLabelText("账号档案名称"), { target: { value: " Work " } });
    fireEvent.click(screen.getByText("完成"));
    await flush();
    expect(calls("finalize_grok_new_login")).toEqual([{ name: "Work" }]);
    expect(screen.getByRole("status").textContent).toBe("已保存档案“Work”");
    expect(screen.queryByTestId("login-pending")).toBeNull();

    fireEvent.click(screen.getByText("添加另一个账号"));
    await flush();
    fireEvent.click(screen.getByText("放弃并还原原账号"));
    await flush();
    expect(calls("abort_grok_new_login")).toEqual([{}]);
    expect(screen.queryByTestId("login-pending")).toBeNull();
  });

  it("keeps the flow open and shows the back end's words when the new login is not there yet", async () => {
    const { calls, open } = setup("Grok", {
      prepare_grok_new_login: () => ({ silentImported: false, hadPrevious: false }),
      finalize_grok_new_login: () => Promise.reject("还没有登录 Grok 账号（未找到 auth.json），请先在会话里执行 grok login"),
    });
    await open();
    fireEvent.click(screen.getByText("添加另一个账号"));
    await flush();
    fireEvent.click(screen.getByText("完成"));
    await flush();
    expect(calls("finalize_grok_new_login")).toEqual([{}]);
    expect(screen.getByRole("alert").textContent).toBe("还没有登录 Grok 账号（未找到 auth.json），请先在会话里执行 grok login");
    expect(screen.getByTestId("login-pending")).toBeTruthy();
  });
});

describe("Kimi Code tab", () => {
  it("offers the model aliases as the default model", async () => {
    const { calls, open } = setup("Kimi Code", { set_kimi_default_model: () => null });
    await open();
    expect(screen.getByTestId("agent-auth").textContent).toBe("已用账号登录");
    expect(screen.getByText("还没有设置默认模型。")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("默认模型"), { target: { value: "kimi-code/k3" } });
    fireEvent.click(screen.getByText("设为默认模型"));
    await flush();
    expect(calls("set_kimi_default_model")).toEqual([{ alias: "kimi-code/k3" }]);
  });
});

describe("Antigravity tab", () => {
  it("keeps logins only, shows an expired login, and sets a profile's proxy flag", async () => {
    const { calls, open } = setup("Antigravity", { update_antigravity_api_profile: () => null });
    await open();
    expect(screen.getByTestId("agent-auth").textContent).toBe("已用账号登录 · 登录已过期");
    expect(screen.queryByRole("form", { name: "添加档案" })).toBeNull();
    fireEvent.click(within(screen.getByTestId("agent-profile-a1")).getByLabelText("使用代理"));
    await flush();
    expect(calls("update_antigravity_api_profile")).toEqual([{ id: "a1", name: "P-a1", useProxy: true }]);
  });

  it("shows a refused switch as the back end words it", async () => {
    const refusal = "写入 Antigravity 凭据失败: locked";
    const { calls, open } = setup("Antigravity", { switch_antigravity_api_profile: () => Promise.reject(refusal) });
    await open();
    fireEvent.click(within(screen.getByTestId("agent-profile-a1")).getByText("切换到此档案"));
    await flush();
    expect(calls("switch_antigravity_api_profile")).toEqual([{ id: "a1" }]);
    expect(screen.getByRole("alert").textContent).toBe(refusal);
  });

  it("opens and saves settings.json", async () => {
    const { calls, open } = setup("Antigravity", { read_antigravity_config: () => "{}", write_antigravity_config: () => null });
    await open();
    fireEvent.click(screen.getByText("打开文件"));
    await flush();
    fireEvent.change(screen.getByLabelText("文件内容"), { target: { value: '{"a":1}' } });
    fireEvent.click(screen.getByText("保存文件"));
    await flush();
    expect(calls("write_antigravity_config")).toEqual([{ content: '{"a":1}' }]);
  });
});

describe("which tabs are offered", () => {
  it("offers only the agents whose rows the back end has", async () => {
    setup("Grok", {}, [...GROK_SETTINGS_COMMANDS, ...ANTIGRAVITY_SETTINGS_COMMANDS]);
    await flush();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Grok", "Antigravity"]);
  });
});
