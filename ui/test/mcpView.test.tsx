import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { resetCapabilities } from "../src/api/capabilities";
import { MCP_AGENTS, addMcpServer, addHttpMcpServer, updateMcpServer } from "../src/mcp/serversApi";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { McpView } from "../src/mcp/McpView";
import { mapOf } from "../src/mcp/form";
import { commandList } from "./helpers/commands";
import { pick } from "./helpers/picker";

const flush = () => act(async () => {});
const row = { command: "", args: [], env: {}, disabled: false, scope: "user", url: "", headers: {} };

async function setup(commands: string[], handlers: Record<string, FakeHandler> = {}) {
  resetCapabilities();
  const fake = createFakeBridge("main", {
    list_commands: () => commandList(commands),
    list_mcp_tokens: () => [],
    ...handlers,
  });
  setFallbackBridge(fake);
  render(
    <I18nProvider initialLanguage="en">
      <McpView />
    </I18nProvider>,
  );
  await flush();
  await flush();
  return fake;
}

const rowsOf = (a: keyof typeof MCP_AGENTS) => {
  const r = MCP_AGENTS[a];
  return [r.list, r.add, r.addHttp, r.update, r.updateHttp, r.toggle, r.remove];
};
const TOKEN_ROWS = ["list_mcp_tokens", "create_mcp_token", "delete_mcp_token"];

afterEach(() => setFallbackBridge(createFakeBridge()));

describe("MCP servers page", () => {
  it("offers only the agents whose rows exist, and lists, adds, toggles and removes", async () => {
    let servers = [{ ...row, name: "files", command: "npx", args: ["-y", "pkg"], serverType: "stdio" }];
    const fake = await setup([...rowsOf("codebuddy"), ...rowsOf("pi"), ...TOKEN_ROWS], {
      list_codebuddy_mcp_servers: () => servers,
      add_codebuddy_mcp_server: ({ name }) => {
        servers = [...servers, { ...row, name: name as string, command: "node", serverType: "stdio" }];
        return null;
      },
      toggle_codebuddy_mcp_server: () => null,
      remove_codebuddy_mcp_server: () => null,
    });
    const agent = screen.getByTestId("mcp-agent");
    fireEvent.click(agent);
    const options = within(agent.parentElement!.querySelector<HTMLElement>("[role=listbox]")!).getAllByRole("option");
    expect(options.map((o) => o.getAttribute("data-value"))).toEqual(["codebuddy", "pi"]);
    fireEvent.click(options[0]!);
    await flush();
    expect(screen.getByTestId("mcp-server-files").textContent).toContain("npx -y pkg");

    fireEvent.click(screen.getByTestId("mcp-add"));
    fireEvent.change(screen.getByTestId("mcp-name"), { target: { value: "local" } });
    fireEvent.change(screen.getByTestId("mcp-command"), { target: { value: "node" } });
    fireEvent.change(screen.getByTestId("mcp-args"), { target: { value: "server.js\n--port 3\n" } });
    fireEvent.click(screen.getByTestId("mcp-save"));
    await flush();
    const add = fake.calls.find((c) => c.cmd === "add_codebuddy_mcp_server")!;
    expect(add.args).toEqual({ workspaceId: "local", name: "local", command: "node", args: ["server.js", "--port 3"], env: {}, scope: "user" });
    expect(screen.getByTestId("mcp-server-local")).toBeTruthy();

    fireEvent.click(within(screen.getByTestId("mcp-server-files")).getByText("Disable"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "toggle_codebuddy_mcp_server")!.args).toMatchObject({ name: "files", disabled: true });

    fireEvent.click(within(screen.getByTestId("mcp-server-files")).getByText("Remove"));
    await flush();
    expect(fake.calls.some((c) => c.cmd === "remove_codebuddy_mcp_server")).toBe(false);
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Remove"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "remove_codebuddy_mcp_server")!.args).toMatchObject({ name: "files" });
  });

  it("a refused toggle stays said after the list is read again", async () => {
    const fake = await setup(rowsOf("codebuddy"), {
      list_codebuddy_mcp_servers: () => [{ ...row, name: "files", command: "npx", serverType: "stdio" }],
      toggle_codebuddy_mcp_server: () => {
        throw "config.json 被其他程序锁定";
      },
    });
    fireEvent.click(within(screen.getByTestId("mcp-server-files")).getByText("Disable"));
    await flush();
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "list_codebuddy_mcp_servers").length).toBe(2);
    expect(screen.getByRole("alert").textContent).toBe("config.json 被其他程序锁定");
  });

  it("sends a remote host's workspace id and shows the back end's refusal", async () => {
    const fake = await setup([...rowsOf("claude-code"), ...TOKEN_ROWS], {
      list_mcp_servers: ({ workspaceId }) => {
        if (workspaceId === "remote:h1") throw new Error("Remote host h1 未连接");
        return [];
      },
    });
    pick(screen.getByTestId("mcp-workspace"), "remote");
    fireEvent.change(screen.getByLabelText("Host id"), { target: { value: " h1 " } });
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "list_mcp_servers").at(-1)!.args.workspaceId).toBe("remote:h1");
    expect(screen.getByRole("alert").textContent).toContain("The remote host h1 is not connected");
  });

  it("shows a new token once with a copy button, and deletes after asking", async () => {
    let tokens: unknown[] = [];
    const token = { id: "t1", name: "phone", scopeWorkspaceIds: null, ipAllowlist: null, createdAt: "2024-01-01 10:00:00", lastUsedAt: null, revoked: false };
    const fake = await setup([...rowsOf("gemini"), ...TOKEN_ROWS], {
      list_gemini_mcp_servers: () => [],
      list_mcp_tokens: () => tokens,
      create_mcp_token: () => {
        tokens = [token];
        return { ...token, token: "bvt_secret" };
      },
      delete_mcp_token: () => null,
    });
    fireEvent.change(screen.getByTestId("mcp-token-name"), { target: { value: "phone" } });
    fireEvent.change(screen.getByTestId("mcp-token-scope"), { target: { value: " local, ws-2 ," } });
    fireEvent.click(screen.getByTestId("mcp-token-create"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "create_mcp_token")!.args).toEqual({
      name: "phone",
      scopeWorkspaceIds: ["local", "ws-2"],
      ipAllowlist: null,
    });
    expect((screen.getByTestId("mcp-token-value") as HTMLInputElement).value).toBe("bvt_secret");
    expect(screen.getByTestId("mcp-token-copy")).toBeTruthy();
    // The list shows the name only; once dismissed the plain token is gone from the page.
    expect(screen.getByTestId("mcp-token-list").textContent).not.toContain("bvt_secret");
    fireEvent.click(screen.getByText("Done"));
    expect(screen.queryByTestId("mcp-token-value")).toBeNull();

    fireEvent.click(within(screen.getByTestId("mcp-token-list")).getByText("Remove"));
    await flush();
    fireEvent.click(within(screen.getByRole("dialog")).getByText("Remove"));
    await flush();
    expect(fake.calls.find((c) => c.cmd === "delete_mcp_token")!.args).toEqual({ id: "t1" });
  });
});

describe("MCP rows of CodeBuddy, Antigravity and Pi", () => {
  const place = { workspaceId: "local", projectPath: "/p" };
  it("sends each agent's keys, and Pi its whole record", async () => {
    const fake = createFakeBridge("main", Object.fromEntries(["add_antigravity_mcp_server", "add_pi_mcp_server", "update_pi_mcp_server", "add_codebuddy_http_mcp_server"].map((n) => [n, () => null])));
    setFallbackBridge(fake);
    await addMcpServer("antigravity", place, { name: "a", command: "npx", args: [], env: {}, scope: "project" });
    await addMcpServer("pi", place, { name: "p", command: "npx", args: ["-y"], env: { K: "v" }, scope: "user" });
    await updateMcpServer("pi", place, "p", { name: "q", command: "node", args: [], env: {}, scope: "user" });
    await addHttpMcpServer("codebuddy", place, { name: "h", serverType: "sse", url: "https://h", headers: {}, scope: "user" });
    expect(fake.calls[0]!.args).toEqual({ workspaceId: "local", projectPath: "/p", name: "a", command: "npx", args: [], env: {}, scope: "project" });
    expect(fake.calls[1]!.args).toEqual({
      workspaceId: "local",
      server: { name: "p", command: "npx", args: ["-y"], env: { K: "v" }, disabled: false, serverType: "stdio", url: "", headers: {} },
    });
    expect(fake.calls[2]!.args).toMatchObject({ originalName: "p", server: { name: "q", command: "node" } });
    expect(fake.calls[3]!.args).toEqual({ workspaceId: "local", projectPath: "/p", name: "h", serverType: "sse", url: "https://h", headers: {}, scope: "user" });
  });

  it("reads environment and header lines", () => {
    expect(mapOf("A=1=2\nnoeq\n=x\nB=", "=")).toEqual({ A: "1=2", B: "" });
    expect(mapOf("Authorization: Bearer a:b\n bad", ":")).toEqual({ Authorization: "Bearer a:b" });
  });
});

describe("The workbench's own MCP endpoint", () => {
  const HOST_ROWS = ["mcp_endpoint_info", "mcp_probe", "list_mcp_audit_log"];
  it("shows the endpoint, runs the self-check and lists the audit rows", async () => {
    const fake = await setup([...TOKEN_ROWS, ...HOST_ROWS], {
      mcp_endpoint_info: () => ({
        endpointPath: "/d/mcp-rpc.json",
        rpcUrl: "http://127.0.0.1:47800/mcp-rpc",
        mcpUrl: "http://127.0.0.1:47800/mcp",
        port: 47800,
        sidecarBin: "brinvel-mcp",
        flavor: "prod",
        instanceId: null,
        serving: true,
        restarts: 0,
        lastError: null,
        probeOkAgeSecs: 12,
        probeFailures: 0,
        lastProbeError: null,
      }),
      list_mcp_audit_log: () => [
        { id: 2, ts: "2026-01-01 10:00:00", source: "sidecar · token:Claude Code", tool: "list_sessions", params: "{}", result: "ok", verdict: "ok", error: null, durationMs: 3 },
        { id: 1, ts: "2026-01-01 09:00:00", source: "streamable-http", tool: "get_session", params: '{"id":"x"}', result: "error", verdict: "notfound", error: "会话 x 不存在", durationMs: 1 },
      ],
      mcp_probe: () => ({
        verdict: "degraded",
        items: [
          { id: "listener", label: "监听器", ok: true, detail: "http://127.0.0.1:47800/mcp-rpc（端口 47800）", latencyMs: null },
          { id: "rpc_auth_gate", label: "鉴权闸门", ok: false, detail: "错误 token 得到 HTTP 200", latencyMs: 2 },
        ],
        httpSessionsOnline: 1,
        recentSources: [{ source: "streamable-http", lastTs: "2026-01-01 09:00:00", count24h: 4 }],
        orphanEndpointFiles: [],
        orphanEndpointFilesDeleted: [],
        endpointFileRewritten: true,
        totalMs: 40,
      }),
    });
    expect(screen.getByTestId("mcp-host-url").textContent).toBe("http://127.0.0.1:47800/mcp");
    expect(screen.getByTestId("mcp-host-state").textContent).toBe("Serving");
    expect(screen.getByTestId("mcp-audit-get_session").textContent).toContain("notfound: 会话 x 不存在");
    expect(screen.getByTestId("mcp-audit-list_sessions").textContent).toContain("sidecar · token:Claude Code");
    fireEvent.click(screen.getByTestId("mcp-self-check"));
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "mcp_probe")).toHaveLength(1);
    expect(screen.getByTestId("mcp-self-check-verdict").textContent).toBe("Degraded · 40 ms · 1 /mcp sessions online");
    expect(screen.getByTestId("mcp-check-rpc_auth_gate").textContent).toContain("✗");
    expect(screen.getByText("The endpoint file did not match and was rewritten.")).toBeTruthy();
    expect(screen.getByTestId("mcp-recent-callers").textContent).toContain("streamable-http");
    // The audit log is read again after the check, which made calls of its own.
    expect(fake.calls.filter((c) => c.cmd === "list_mcp_audit_log").length).toBe(2);
  });
});
