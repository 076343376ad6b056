// The official MCP SDK client against the workbench: lists the tools and
// compiles every published input schema with ajv, calls a set of tools, reads
// the resources and a prompt, and prints what it saw as one JSON line.
// Usage: node mcp_tools_client.mjs http URL TOKEN CALLS_JSON
//        node mcp_tools_client.mjs stdio COMPANION ENDPOINT_FILE TOKEN CALLS_JSON
// CALLS_JSON: [[tool, arguments], ...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv2020 from "ajv/dist/2020.js";

const [mode, ...rest] = process.argv.slice(2);
let transport, calls;
if (mode === "http") {
  const [url, token, callsJson] = rest;
  transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  calls = JSON.parse(callsJson);
} else {
  const [companion, endpoint, token, callsJson] = rest;
  transport = new StdioClientTransport({
    command: companion,
    args: [],
    env: { ...process.env, BRINVEL_RPC_ENDPOINT: endpoint, BRINVEL_TOKEN: token },
  });
  calls = JSON.parse(callsJson);
}

const out = {};
const client = new Client({ name: "brinvel-tools-test", version: "1.0.0" });
try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  out.toolCount = tools.length;
  // The names, sorted, for the test to hold against the published list.
  out.toolNames = tools.map((t) => t.name).sort();
  // Every schema must compile in the dialect it names, with the integer,
  // number and path formats it uses known to the validator.
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
  for (const f of ["uint16", "uint32", "uint64", "int64", "double", "path", "file-path", "folder-path",
                   "file-or-folder-path", "project-relative-path", "repository-relative-path", "host-path", "content"])
    ajv.addFormat(f, true);
  out.schemaErrors = [];
  for (const t of tools) {
    try {
      ajv.compile(t.inputSchema);
    } catch (e) {
      out.schemaErrors.push(`${t.name}: ${e.message}`);
    }
  }
  out.calls = [];
  for (const [name, args] of calls) {
    try {
      const r = await client.callTool({ name, arguments: args });
      const text = r.content?.[0]?.text ?? "";
      let data = text;
      try { data = JSON.parse(text); } catch { /* an error text */ }
      out.calls.push({ name, isError: !!r.isError, data });
    } catch (e) {
      out.calls.push({ name, rpcError: e.code, message: String(e.message) });
    }
  }
  const { resources } = await client.listResources();
  out.resources = resources.map((r) => r.uri);
  if (resources.length) {
    const read = await client.readResource({ uri: resources[0].uri });
    out.firstResource = read.contents[0];
  }
  const { prompts } = await client.listPrompts();
  out.prompts = prompts.map((p) => p.name);
  const prompt = await client.getPrompt({ name: "find-snippet", arguments: { keyword: "deploy" } });
  out.prompt = prompt.messages[0].content.text.split("\n")[0];
  if (mode === "http") await transport.terminateSession();
  await client.close();
} catch (e) {
  out.refused = String(e.message || e);
}
console.log(JSON.stringify(out));
