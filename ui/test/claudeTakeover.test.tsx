import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { ClaudeTakeoverPanel } from "../src/proxies/ClaudeTakeoverPanel";

const flush = () => act(async () => {});

const OFF = { active: false, proxyRunning: false, port: 15800, model: "gpt-5.6-terra", email: "me@x.test", plan: "plus" };
const CHAT = { running: true, port: 15900, upstream: "https://up.test/v1", model: "m" };

describe("the Claude take-over panel", () => {
  beforeEach(() => localStorage.setItem("app-language", "en"));

  function setup(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const fake = createFakeBridge("main", { get_anthropic_chat_proxy_status: () => CHAT, ...handlers });
    setFallbackBridge(fake);
    render(
      <I18nProvider>
        <ClaudeTakeoverPanel />
      </I18nProvider>,
    );
    return fake;
  }

  it("enables with the chosen model and disables again", async () => {
    let state = OFF;
    const fake = setup({
      get_claude_codex_reuse_status: () => state,
      enable_claude_codex_reuse: (a) => (state = { ...OFF, active: true, proxyRunning: true, model: String(a.model) }),
      disable_claude_codex_reuse: () => (state = OFF),
    });
    await flush();
    const panel = screen.getByTestId("claude-takeover");
    expect(panel.textContent).toContain("me@x.test (plus)");
    expect(screen.getByTestId("anthropic-chat-state").textContent).toContain("https://up.test/v1");
    fireEvent.change(screen.getByLabelText("Upstream model"), { target: { value: " gpt-x " } });
    fireEvent.click(screen.getByText("Take over Claude Code"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "enable_claude_codex_reuse")!.args).toEqual({ model: "gpt-x" });
    expect(screen.getByTestId("claude-takeover-state").textContent).toContain("127.0.0.1:15800");
    fireEvent.click(screen.getByText("Give Claude Code back"));
    await flush();
    expect(fake.calls.some((c) => c.cmd === "disable_claude_codex_reuse")).toBe(true);
    expect(screen.getByTestId("claude-takeover-state").textContent).toContain("Take-over off");
  });

  it("shows the back end's refusal as it is", async () => {
    setup({
      get_claude_codex_reuse_status: () => ({ ...OFF, email: null, plan: null }),
      enable_claude_codex_reuse: () => {
        throw "settings.json 顶层不是 JSON 对象，拒绝写入";
      },
    });
    await flush();
    expect(screen.getByTestId("claude-takeover").textContent).toContain("No Codex ChatGPT login found");
    fireEvent.click(screen.getByText("Take over Claude Code"));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("settings.json is not a JSON object at its top level; nothing was written");
  });
});
