import { act, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactElement } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetCapabilities } from "../src/api/capabilities";
import type { ClientCheck, IntegrationStatus } from "../src/integrations/api";
import type { StatusLineStatus } from "../src/statusline/api";
import { I18nProvider } from "../src/i18n";
import { IntegrationsView } from "../src/integrations/IntegrationsView";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { StatusLineView } from "../src/statusline/StatusLineView";

const flush = () => act(async () => {});

const KINDS = ["claude_code", "codex", "cursor", "cline", "zed", "opencode", "grok", "kimi", "codebuddy", "pi"] as const;

function status(connected: Partial<Record<(typeof KINDS)[number], Partial<ClientCheck>>>): IntegrationStatus {
  const checks = KINDS.map((kind) => ({
    kind,
    connected: false,
    transport: null,
    problems: [],
    tokenState: "unknown" as const,
    ...connected[kind],
  }));
  return { claudeCode: false, codex: false, cursor: false, cline: false, zed: false, opencode: false, grok: false, kimi: false, codebuddy: false, pi: false, checks };
}

const callsOf = (fake: { calls: Array<{ cmd: string; args: Record<string, unknown> }> }, cmd: string) =>
  fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

function renderIn(node: ReactElement, handlers: Record<string, FakeHandler>) {
  const fake = createFakeBridge("main", handlers);
  setFallbackBridge(fake);
  render(<I18nProvider initialLanguage="en">{node}</I18nProvider>);
  return fake;
}

beforeEach(() => resetCapabilities());

describe("integrations view", () => {
  const sidecar = { path: "/opt/brinvel-mcp", exists: true, flavor: "prod", entryName: "brinvel", claudeConfigDir: "", codexHome: "" };

  it("shows each client's state and findings, and connects and disconnects with the right input", async () => {
    let current = status({ codex: { connected: true, transport: "stdio", tokenState: "invalid", problems: ["token gone"] } });
    const fake = renderIn(<IntegrationsView />, {
      list_commands: () => ["integration_status", "integrate_claude_code", "disconnect_codex", "integrate_cursor"].map((name) => ({ name, kind: "task", args: ["input"] })),
      integration_status: () => current,
      resolve_sidecar_info: () => sidecar,
      integrate_claude_code: () => ({ configPath: "/h/.claude.json", tokenId: "t", tokenName: "Claude Code", entryName: "brinvel", replacedCount: 0 }),
      disconnect_codex: () => {
        current = status({});
        return { configPath: "/h/.codex/config.toml", removedEntry: true, deletedToken: true };
      },
    });
    await flush();
    expect(screen.getByTestId("client-codex-state").textContent).toBe("Connected (stdio)");
    expect(within(screen.getByTestId("client-codex")).getByText("token gone")).toBeTruthy();
    expect(screen.getByTestId("client-codex").textContent).toContain("no longer stored");
    // A client whose rows this back end lacks is not offered.
    expect((within(screen.getByTestId("client-grok")).getByRole("button") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(within(screen.getByTestId("client-claude_code")).getByText("Connect"));
    await flush();
    expect(callsOf(fake, "integrate_claude_code")).toEqual([{ input: { scope: "user" } }]);
    expect(screen.getByRole("status").textContent).toContain("/h/.claude.json");

    fireEvent.click(within(screen.getByTestId("client-codex")).getByText("Disconnect"));
    await flush();
    expect(callsOf(fake, "disconnect_codex")).toEqual([{ input: {} }]);
    expect(screen.getByTestId("client-codex-state").textContent).toBe("Not connected");
  });

  it("says so when the companion executable is missing and shows a failure as its text", async () => {
    renderIn(<IntegrationsView />, {
      integration_status: () => status({}),
      resolve_sidecar_info: () => ({ ...sidecar, path: "", exists: false }),
      integrate_cursor: () => {
        throw JSON.stringify({ code: "OTHER", message: "未找到 brinvel-mcp sidecar 二进制（dev 模式请先跑 `node scripts/build-brinvel-mcp --dev`）" });
      },
    });
    await flush();
    expect(screen.getAllByRole("alert")[0]!.textContent).toContain("companion executable was not found");
    fireEvent.click(within(screen.getByTestId("client-cursor")).getByText("Connect"));
    await flush();
    expect(screen.getAllByRole("alert").some((a) => a.textContent?.includes("The brinvel-mcp sidecar program was not found"))).toBe(true);
  });
});

describe("status-line view", () => {
  const base: StatusLineStatus = {
    mode: "none",
    enabled: false,
    command: null,
    script_deployed: false,
    script_path: "/h/.claude/extensions/cc_quota_statusline.js",
    settings_path: "/h/.claude/settings.json",
    bundled_version: "2.5.0",
    deployed_version: null,
    drift_detected: false,
    user_managed: false,
    update_available: false,
    command_path_managed: true,
  };
  const on: StatusLineStatus = { ...base, mode: "builtin", enabled: true, script_deployed: true, deployed_version: "2.5.0", command: "node x" };

  // The status read when the view opened predates the other tool: the
  // question names the command the refusal found, from its data.
  it.each([
    ["replaces it when the user agrees", "confirm-ok", [{ enabled: true, force: false }, { enabled: true, force: true }], "The status line is on."],
    ["keeps it when the user declines", "confirm-cancel", [{ enabled: true, force: false }], "The status line is off."],
  ])("asks before replacing another tool's status line and %s", async (_name, answer, setupCalls, state) => {
    const fake = renderIn(<StatusLineView />, {
      get_statusline_status: () => base,
      setup_statusline: ({ force }) => {
        // As the window sends the refusal: its code, its sentence and the other command as data.
        if (!force)
          throw JSON.stringify({
            code: "THIRD_PARTY_DETECTED",
            message: "Claude Code 已在使用其他状态栏: ccline --theme nord",
            data: { command: "ccline --theme nord" },
          });
        return on;
      },
    });
    await flush();
    expect(screen.getByTestId("statusline-state").textContent).toBe("The status line is off.");
    fireEvent.click(screen.getByText("Turn on"));
    await flush();
    expect(screen.getByTestId("confirm-dialog").textContent).toContain(
      "Claude Code already runs another status line (ccline --theme nord). Replace it? A copy of settings.json is kept.",
    );
    fireEvent.click(screen.getByTestId(answer));
    await flush();
    expect(callsOf(fake, "setup_statusline")).toEqual(setupCalls);
    expect(callsOf(fake, "get_statusline_status")).toHaveLength(1);
    expect(screen.getByTestId("statusline-state").textContent).toBe(state);
    expect(screen.queryByTestId("confirm-dialog")).toBeNull();
  });

  it("shows drift and updates, and turns the line off without asking", async () => {
    const fake = renderIn(<StatusLineView />, {
      get_statusline_status: () => ({ ...on, drift_detected: true, update_available: true, deployed_version: "2.4.0" }),
      setup_statusline: () => base,
      update_statusline_script: () => on,
    });
    await flush();
    expect(screen.getByTestId("statusline-drift").textContent).toContain("edited");
    expect(screen.getByTestId("statusline-version").textContent).toBe("Built-in version 2.5.0, deployed 2.4.0");
    fireEvent.click(screen.getByText("Redeploy the built-in script"));
    await flush();
    expect(screen.queryByTestId("statusline-drift")).toBeNull();
    fireEvent.click(screen.getByText("Turn off"));
    await flush();
    expect(callsOf(fake, "setup_statusline")).toEqual([{ enabled: false, force: false }]);
    expect(screen.getByTestId("statusline-state").textContent).toBe("The status line is off.");
  });
});
