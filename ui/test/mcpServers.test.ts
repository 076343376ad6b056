import { afterEach, describe, expect, it } from "vitest";
import {
  addHttpMcpServer,
  addMcpServer,
  createMcpToken,
  listMcpServers,
  MCP_AGENTS,
  removeMcpServer,
  toggleMcpServer,
  updateMcpServer,
  type McpAgent,
} from "../src/mcp/serversApi";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";

const place = { workspaceId: "remote:h1", projectPath: "/p" };
const stdio = { name: "s", command: "npx", args: ["-y"], env: { K: "v" }, scope: "project" };

function fake() {
  const names = Object.values(MCP_AGENTS).flatMap((r) => [r.add, r.addHttp, r.update, r.updateHttp, r.toggle, r.remove]);
  const b = createFakeBridge("main", Object.fromEntries([...names, "create_mcp_token"].map((n) => [n, () => null])));
  setFallbackBridge(b);
  return b;
}

afterEach(() => setFallbackBridge(createFakeBridge()));

describe("MCP list rows per agent", () => {
  it.each([
    // agent, add row, add keys, toggle keys, remove keys
    ["claude-code", "add_mcp_server", "workspaceId projectPath name command args env scope", "workspaceId projectPath name disabled scope", "workspaceId projectPath name scope"],
    ["gemini", "add_gemini_mcp_server", "workspaceId name command args env", "workspaceId name disabled", "workspaceId name"],
    ["kimi-code", "add_kimi_mcp_server", "workspaceId projectPath name command args env scope", "workspaceId projectPath name disabled", "workspaceId projectPath name"],
    ["grok", "add_grok_mcp_server", "workspaceId projectPath name command args env scope", "workspaceId projectPath name disabled", "workspaceId projectPath name"],
  ] as const)("%s sends exactly the keys its rows take", async (agent, addRow, addKeys, toggleKeys, removeKeys) => {
    const b = fake();
    await addMcpServer(agent as McpAgent, place, stdio);
    await toggleMcpServer(agent as McpAgent, place, "s", true, "user");
    await removeMcpServer(agent as McpAgent, place, "s", "user");
    const keys = (i: number) => Object.keys(b.calls[i]!.args).sort();
    expect(b.calls[0]!.cmd).toBe(addRow);
    expect(keys(0)).toEqual(addKeys.split(" ").sort());
    expect(keys(1)).toEqual(toggleKeys.split(" ").sort());
    expect(keys(2)).toEqual(removeKeys.split(" ").sort());
  });

  it("sends the update's scope only to the agents that take it", async () => {
    const b = fake();
    await updateMcpServer("kimi-code", place, "a", stdio);
    await updateMcpServer("grok", place, "a", stdio);
    await updateMcpServer("gemini", place, "a", stdio);
    expect(b.calls.map((c) => "scope" in c.args)).toEqual([false, true, false]);
    expect(b.calls[0]!.args.originalName).toBe("a");
    expect("projectPath" in b.calls[2]!.args).toBe(false);
  });

  it("reads the kind from the member each agent's record uses", async () => {
    const row = { name: "a", command: "", args: [], env: {}, disabled: false, scope: "user", url: "u", headers: {} };
    setFallbackBridge(
      createFakeBridge("main", {
        list_mcp_servers: () => [{ ...row, server_type: "sse" }],
        list_kimi_mcp_servers: () => [{ ...row, serverType: "http" }],
      }),
    );
    expect((await listMcpServers("claude-code", place))[0]!.serverType).toBe("sse");
    expect((await listMcpServers("kimi-code", place))[0]!.serverType).toBe("http");
  });

  it("adds a remote server with its transport and creates tokens with a scope and an allow-list", async () => {
    const b = fake();
    await addHttpMcpServer("gemini", { workspaceId: "local" }, { name: "h", serverType: "http", url: "https://x", headers: {}, scope: "user" });
    await createMcpToken("phone", null);
    await createMcpToken("agent", ["local"], ["127.0.0.1"]);
    expect(b.calls[0]).toEqual({ cmd: "add_http_gemini_mcp_server", args: { workspaceId: "local", name: "h", serverType: "http", url: "https://x", headers: {} } });
    expect(b.calls[1]).toEqual({ cmd: "create_mcp_token", args: { name: "phone", scopeWorkspaceIds: null, ipAllowlist: null } });
    expect(b.calls[2]).toEqual({ cmd: "create_mcp_token", args: { name: "agent", scopeWorkspaceIds: ["local"], ipAllowlist: ["127.0.0.1"] } });
  });
});
