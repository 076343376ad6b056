import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { AgentSettingsView } from "../src/agentConfig/AgentSettingsView";
import { AGENT_APIS, AGENT_SETTINGS_COMMANDS, switchPiProfile } from "../src/agentConfig/api";
import { resetCapabilities } from "../src/api/capabilities";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import type { LazyView } from "../src/main/lazyView";
import { VIEWS } from "../src/main/views";

const flush = () => act(async () => {});

const profile = (id: string, active: boolean) => ({
  id,
  name: `P-${id}`,
  provider: "custom",
  api_key: "k",
  base_url: "https://gw",
  is_active: active,
  model: "m",
  auth_type: "api_key",
  workspace_id: "local",
});

function setup(handlers: Record<string, FakeHandler> = {}, commands?: string[]) {
  resetCapabilities();
  const fake = createFakeBridge("main", {
    ...(commands ? { list_commands: () => commands.map((name) => ({ name, kind: "inline", args: [] })) } : {}),
    list_gemini_api_profiles: () => [profile("g1", true), profile("g2", false)],
    get_gemini_auth_status: () => ({ hasOAuth: true, hasApiKey: false, hasEnvApiKey: false, hasProfileApiKey: false, activeProfileName: null, mode: "oauth" }),
    list_opencode_api_profiles: () => [],
    get_opencode_auth_status: () => ({ hasApiKey: false, hasEnvApiKey: false, hasProfileApiKey: false, activeProfileName: null, activeProvider: null, mode: "none" }),
    list_pi_api_profiles: () => [],
    get_pi_auth_status: () => ({ credentials: [{ provider: "anthropic", authType: "oauth" }], authPath: "/h/auth.json" }),
    switch_gemini_api_profile: () => null,
    create_opencode_api_profile: () => profile("o1", false),
    read_opencode_auth: () => '{"provider":"x"}',
    write_opencode_auth: () => Promise.reject("auth.json 内容不是有效的 JSON，未写入: x"),
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider>
      <AgentSettingsView />
    </I18nProvider>,
  );
  return { calls: (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

describe("agent settings api", () => {
  it("sends the exact argument keys and leaves id out to use no profile", async () => {
    const fake = createFakeBridge("main", { switch_pi_api_profile: () => null, create_pi_api_profile: () => "id" });
    setFallbackBridge(fake);
    await switchPiProfile(null);
    await switchPiProfile("p1");
    await AGENT_APIS.pi.create({ name: "n", provider: "openai", apiKey: "k", baseUrl: "u", model: "m" });
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["switch_pi_api_profile", {}],
      ["switch_pi_api_profile", { id: "p1" }],
      ["create_pi_api_profile", { name: "n", provider: "openai", apiKey: "k", baseUrl: "u", model: "m" }],
    ]);
  });

  it("each tab's rows are offered by the view registration", async () => {
    const v = VIEWS.find((x) => x.id === "agentSettings");
    expect(await (v?.component as LazyView).load()).toBe(AgentSettingsView);
    for (const id of ["gemini", "opencode", "pi"] as const) expect(v?.capability).toContain(AGENT_SETTINGS_COMMANDS[id][0]);
  });
});

describe("agent settings view", () => {
  it("shows Gemini's sign-in and switches a profile", async () => {
    const { calls } = setup();
    await flush();
    expect(screen.getByTestId("agent-auth").textContent).toBe("已用账号登录");
    fireEvent.click(within(screen.getByTestId("agent-profile-g2")).getByText("切换到此档案"));
    await flush();
    expect(calls("switch_gemini_api_profile")).toEqual([{ id: "g2" }]);
    fireEvent.click(screen.getByText("不使用档案"));
    await flush();
    expect(calls("switch_gemini_api_profile")).toEqual([{ id: "g2" }, {}]);
  });

  it("adds an OpenCode profile and shows a refused file save as the back end words it", async () => {
    const { calls } = setup();
    await flush();
    fireEvent.click(screen.getByRole("tab", { name: "OpenCode" }));
    await flush();
    const form = screen.getByRole("form", { name: "添加档案" });
    fireEvent.change(within(form).getByLabelText("名称"), { target: { value: "GW" } });
    fireEvent.change(within(form).getByLabelText("提供方"), { target: { value: "custom" } });
    fireEvent.submit(form);
    await flush();
    expect(calls("create_opencode_api_profile")).toEqual([
      { name: "GW", provider: "custom", apiKey: "", baseUrl: "", model: "", useProxy: false },
    ]);
    fireEvent.click(screen.getByText("打开文件"));
    await flush();
    const text = screen.getByLabelText("文件内容") as HTMLTextAreaElement;
    expect(text.value).toBe('{"provider":"x"}');
    fireEvent.change(text, { target: { value: "{oops" } });
    fireEvent.click(screen.getByText("保存文件"));
    await flush();
    expect(calls("write_opencode_auth")).toEqual([{ content: "{oops" }]);
    expect(screen.getByRole("alert").textContent).toBe("auth.json 内容不是有效的 JSON，未写入: x");
  });

  it("offers only the agents whose rows the back end has", async () => {
    setup({}, [...AGENT_SETTINGS_COMMANDS.pi]);
    await flush();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Pi"]);
    expect(screen.getByTestId("agent-auth").textContent).toBe("anthropic (oauth)");
  });
});
