import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { CodexSettingsView, parsePairs } from "../src/codexConfig/CodexSettingsView";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import type { LazyView } from "../src/main/lazyView";
import { VIEWS } from "../src/main/views";

const flush = () => act(async () => {});

const limits = {
  fiveHour: { usedPercent: 42, windowMinutes: 300, resetsAt: 2000000000, resetsInSeconds: null, capturedAt: null },
  weekly: { usedPercent: 7, windowMinutes: 10080, resetsAt: null, resetsInSeconds: null, capturedAt: null },
  planType: "plus",
  source: "appServer",
  credits: { hasCredits: true, unlimited: false, balance: "12.5" },
  individualLimit: null,
  rateLimitReachedType: null,
  resetCreditsAvailable: 1,
  resetCredits: [{ id: "rc-1", resetType: null, status: null, grantedAt: null, expiresAt: null, title: "Reset", description: null }],
};

function setup(handlers: Record<string, FakeHandler> = {}) {
  const profiles = [
    { id: "p1", name: "Work", provider: "openai-oauth", api_key: "", base_url: "", is_active: true, model: "", auth_type: "oauth", workspace_id: "local" },
    { id: "p2", name: "Key", provider: "x", api_key: "sk", base_url: "https://x/v1", is_active: false, model: "glm-4.6", auth_type: "api_key", workspace_id: "local" },
  ];
  const fake = createFakeBridge("main", {
    list_codex_api_profiles: () => profiles,
    get_codex_auth_status: () => ({ mode: "oauth", hasValidAuth: true, authFileExists: true, authFilePath: "/h/.codex/auth.json", envApiKeyConflict: true }),
    get_codex_account_info: () => ({ email: "a@example.org", plan: "plus", name: "Ada", accountId: "acct", expiresAt: 1 }),
    get_codex_rate_limits: () => limits,
    list_codex_mcp_servers: () => [{ name: "tools", command: "node", args: ["s.js"], env: {}, disabled: false, server_type: "stdio", url: "", headers: {} }],
    switch_codex_api_profile: () => null,
    consume_codex_reset_credit: () => "reset",
    add_codex_mcp_server: () => null,
    toggle_codex_mcp_server: () => null,
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider>
      <CodexSettingsView />
    </I18nProvider>,
  );
  const calls = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { calls };
}

describe("codex settings view", () => {
  it("is registered with the rows it needs", async () => {
    const v = VIEWS.find((x) => x.id === "codexSettings");
    expect(await (v?.component as LazyView).load()).toBe(CodexSettingsView);
    expect(v?.capability).toContain("get_codex_rate_limits");
  });

  it("shows the sign-in, the account, the meters and warns of a competing key", async () => {
    setup();
    await flush();
    expect(screen.getByTestId("codex-auth-mode").textContent).toBe("已用订阅账号登录");
    expect(screen.getByTestId("codex-account").textContent).toBe("Ada · a@example.org · plus");
    expect(screen.getAllByRole("alert")[0]!.textContent).toContain("OPENAI_API_KEY");
    const meters = screen.getAllByRole("meter");
    expect(meters.map((m) => m.getAttribute("value"))).toEqual(["42", "7"]);
    expect(screen.getByText("余额：12.5")).toBeTruthy();
  });

  it("switches a profile, and spends a reset credit only after one question", async () => {
    const { calls } = setup();
    await flush();
    fireEvent.click(screen.getByText("切换到此档案"));
    await flush();
    expect(calls("switch_codex_api_profile")).toEqual([{ id: "p2" }]);
    fireEvent.click(screen.getByText("使用重置券"));
    await flush();
    expect(calls("consume_codex_reset_credit")).toEqual([]);
    fireEvent.click(within(screen.getByTestId("confirm-dialog")).getByText("使用重置券"));
    await flush();
    expect(calls("consume_codex_reset_credit")).toEqual([{ creditId: "rc-1" }]);
    expect(screen.getByRole("status").textContent).toBe("重置结果：reset");
  });

  it("adds a stdio server with its arguments and environment, and shows a refusal as the back end words it", async () => {
    const { calls } = setup({ toggle_codex_mcp_server: () => Promise.reject("未找到 mcp_servers 配置") });
    await flush();
    const form = screen.getByRole("form", { name: "添加服务器" });
    fireEvent.change(within(form).getByLabelText("名称"), { target: { value: "fs" } });
    fireEvent.change(within(form).getByLabelText("命令"), { target: { value: "npx" } });
    fireEvent.change(within(form).getByLabelText("参数（每行一个）"), { target: { value: "-y\n\nserver" } });
    fireEvent.change(within(form).getByLabelText("环境变量（每行 KEY=值）"), { target: { value: "A=1=2\nnoise" } });
    fireEvent.submit(form);
    await flush();
    expect(calls("add_codex_mcp_server")).toEqual([{ name: "fs", command: "npx", args: ["-y", "server"], env: { A: "1=2" } }]);
    fireEvent.click(screen.getByLabelText("启用"));
    await flush();
    expect(screen.getAllByRole("alert").some((a) => a.textContent === "未找到 mcp_servers 配置")).toBe(true);
  });

  it("reads KEY=value lines", () => {
    expect(parsePairs("A=1\n=x\nB= two \nC")).toEqual({ A: "1", B: " two " });
  });
});
