import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { ProxyStatus } from "../src/api/proxies";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { ProxiesView } from "../src/proxies/ProxiesView";

const flush = () => act(async () => {});

const reuseOff = { active: false, proxyRunning: false, port: 15800, model: "gpt-5.6-terra", email: null, plan: null };
const chatIdle = { running: false, port: 15900, upstream: null, model: null };

async function setup(handlers: Record<string, FakeHandler>) {
  const fake = createFakeBridge("main", {
    get_claude_codex_reuse_status: () => reuseOff,
    get_anthropic_chat_proxy_status: () => chatIdle,
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <ProxiesView />
    </I18nProvider>,
  );
  await flush();
  return fake;
}

describe("proxies page", () => {
  it("shows the Codex proxy's state, address, upstream and newest failure first", async () => {
    await setup({
      get_codex_proxy_status: () => ({ running: true, port: 15702, upstream: "http://127.0.0.1:11434/v1" }),
      get_proxy_errors: () => ({ codex: ["503 first", "502 second"] }),
    });
    expect(screen.getByTestId("proxy-codex-state").textContent).toBe("Running");
    expect(screen.getByText("127.0.0.1:15702")).toBeTruthy();
    expect(screen.getByTestId("proxy-codex-upstream").textContent).toBe("http://127.0.0.1:11434/v1");
    const items = Array.from(screen.getByTestId("proxy-codex-errors").querySelectorAll("li")).map((li) => li.textContent);
    expect(items).toEqual(["502 second", "503 first"]);
  });

  it.each([
    [false, "Start", "start_codex_proxy"],
    [true, "Stop", "stop_codex_proxy"],
  ])("running=%s: the button calls %s and the page reloads the state", async (running, label, cmd) => {
    let status: ProxyStatus = { running, port: 15700, upstream: null };
    const fake = await setup({
      get_codex_proxy_status: () => status,
      get_proxy_errors: () => ({ codex: [] }),
      start_codex_proxy: () => {
        status = { ...status, running: true };
        return 15700;
      },
      stop_codex_proxy: () => {
        status = { ...status, running: false };
        return null;
      },
    });
    expect(screen.getByText("None set yet")).toBeTruthy();
    expect(screen.getByText("No failed requests.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: label }));
    await flush();
    expect(fake.calls.map((c) => c.cmd)).toContain(cmd);
    expect(screen.getByTestId("proxy-codex-state").textContent).toBe(running ? "Stopped" : "Running");
  });

  it("shows a failed start as an error and keeps the page", async () => {
    await setup({
      get_codex_proxy_status: () => ({ running: false, port: 15700, upstream: null }),
      get_proxy_errors: () => ({}),
      start_codex_proxy: () => {
        throw "Codex 代理绑定 127.0.0.1:15700 失败: Address already in use";
      },
    });
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("Address already in use");
    expect(screen.getByTestId("proxy-codex-state").textContent).toBe("Stopped");
  });

  it("shows the Claude proxies on the page and switches the take-over on with the chosen model", async () => {
    const fake = await setup({
      get_codex_proxy_status: () => ({ running: false, port: 15700, upstream: null }),
      get_proxy_errors: () => ({}),
      get_anthropic_chat_proxy_status: () => ({ running: true, port: 15900, upstream: "http://10.0.0.2:8000/v1", model: "m" }),
      enable_claude_codex_reuse: (args) => ({ ...reuseOff, active: true, proxyRunning: true, model: String(args?.model) }),
    });
    expect(screen.getByTestId("claude-takeover-state").textContent).toContain("Take-over off");
    expect(screen.getByTestId("anthropic-chat-state").textContent).toContain("http://10.0.0.2:8000/v1");
    fireEvent.change(screen.getByDisplayValue("gpt-5.6-terra"), { target: { value: " gpt-up " } });
    fireEvent.click(screen.getByRole("button", { name: "Take over Claude Code" }));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "enable_claude_codex_reuse").map((c) => c.args)).toEqual([{ model: "gpt-up" }]);
    expect(screen.getByTestId("claude-takeover-state").textContent).toContain("Take-over on");
    expect(screen.getByRole("button", { name: "Give Claude Code back" })).toBeTruthy();
  });
});
