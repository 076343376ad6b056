// The reference of the MCP tools benchmark: a minimal MCP server on the
// official TypeScript SDK, streamable HTTP with a bearer token and one server
// per session as the SDK's own example does, offering list_sessions over the
// same sessions (read once from a JSON file, so it does less work per call
// than the workbench, which reads its database on every call). Given a
// REPLY_TEXT file, list_sessions answers that text as it is (the text the
// workbench answered), so both servers send the same reply.
// Usage: node mcp_sdk_reference.mjs PORT_FILE SESSIONS_JSON TOKEN [REPLY_TEXT]
import fs from "node:fs";
import http from "node:http";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const [portFile, sessionsFile, token, replyFile] = process.argv.slice(2);
const sessions = JSON.parse(fs.readFileSync(sessionsFile, "utf8"));
const replyText = replyFile ? fs.readFileSync(replyFile, "utf8") : null;

function listSessions(args, caller) {
  const limit = Math.min(200, Math.max(1, args.limit ?? 20));
  const out = [];
  for (const s of sessions) {
    if (out.length >= limit) break;
    if (args.project_path != null && s.projectPath !== args.project_path) continue;
    if (args.model != null && s.model !== args.model) continue;
    if (args.favorited != null && s.favorite !== args.favorited) continue;
    out.push({ favorite: s.favorite, id: s.id, isYou: s.id === caller, model: s.model, projectPath: s.projectPath,
               provider: s.provider, status: s.status, title: s.title });
  }
  return { note: "isYou 全是 false", sessions: out, yourSessionId: null };
}

function newServer() {
  const mcp = new McpServer({ name: "reference", version: "0.1.0" });
  mcp.registerTool("list_sessions", {
    description: "列会话头部信息",
    inputSchema: {
      project_path: z.string().nullish(),
      model: z.string().nullish(),
      favorited: z.boolean().nullish(),
      limit: z.number().int().min(0).nullish(),
    },
  }, async (args) => ({
    content: [{ type: "text", text: replyText ?? JSON.stringify(listSessions(args, null), null, 2) }],
  }));
  return mcp;
}

const transports = new Map();
const server = http.createServer(async (req, res) => {
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401, { "content-type": "application/json" }).end('{"error":"无效 token"}');
    return;
  }
  let body = "";
  for await (const chunk of req) body += chunk;
  const message = body ? JSON.parse(body) : undefined;
  const id = req.headers["mcp-session-id"];
  let transport = id ? transports.get(id) : undefined;
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (sid) => transports.set(sid, transport),
    });
    await newServer().connect(transport);
  }
  await transport.handleRequest(req, res, message);
});
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(server.address().port)));
