/*
 * Installs a fixed TypeScript extension for Pi together with the JSON list that tells it which
 * server to start. The extension text is held once in this binary: ensure_pi_bridge_extension
 * hands it to the workspace writer for a local or remote workspace, while write_pi_bridge_config
 * writes it on this machine and then writes the list with the access token. The two files find
 * each other by location alone, since the extension looks for the list in the parent of its own
 * directory, so the two paths must keep that relation.
 */
#include "agent_config/pi_bridge.h"


#include "remote/workspace_file.h"
#include "agents/paths.h"
#include "base/fs.h"
#include "base/json.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace {

// Servers are started one after another, and one that fails is logged and stopped without holding
// back the rest. The workbench's list is read before the user's, so when both enable the same name
// the user's entry is skipped; disabled entries are filtered out first and do not claim a name. A
// list that is missing or does not parse counts as empty. Server "docs" with tool "search" becomes
// "docs__search". The literal ends at the first )TS" in the text, so the script must not contain
// that sequence.
const char* const kExtension = R"TS(// Brinvel MCP bridge for Pi. Written by the Brinvel workbench; it is replaced
// whenever the workbench renews its Pi integration, so edits here do not last.
// It reads brinvel-mcp-bridge.json and pi-mcp-servers.json next to the
// extensions directory, starts every enabled MCP server (stdio or HTTP) and
// registers each server's tools as Pi tools named "<server>__<tool>".
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const PROTOCOL_VERSION = "2025-06-18";
const CLIENT_INFO = { name: "brinvel-pi-bridge", version: "1.0.0" };
const SEPARATOR = "__";
const log = (msg: string) => process.stderr.write("[brinvel-mcp] " + msg + "\n");

type Entry = {
  name?: string;
  serverType?: string;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  url?: string;
  headers?: Record<string, string>;
  disabled?: boolean;
};

function readList(file: string): Entry[] {
  try {
    const parsed = JSON.parse(readFileSync(file, "utf8"));
    return Array.isArray(parsed?.servers) ? parsed.servers : [];
  } catch {
    return [];
  }
}

interface Client {
  start(): Promise<void>;
  request(method: string, params: unknown): Promise<any>;
  stop(): void;
}

class StdioClient implements Client {
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: any) => void; reject: (e: Error) => void; timer: any }>();
  private buffer = "";
  private child: any;
  constructor(private entry: Entry) {}

  async start() {
    this.child = spawn(this.entry.command ?? "", this.entry.args ?? [], {
      env: { ...process.env, ...(this.entry.env ?? {}) },
      stdio: ["pipe", "pipe", "pipe"],
      detached: true,
    });
    // Pi in non-interactive mode must be able to exit while servers still run.
    this.child.unref();
    for (const s of [this.child.stdin, this.child.stdout, this.child.stderr]) s?.unref?.();
    this.child.on("error", (e: Error) => this.failAll(e));
    this.child.stdout.setEncoding("utf8");
    this.child.stdout.on("data", (chunk: string) => this.onData(chunk));
    this.child.stderr.on("data", () => {});
    await this.request("initialize", { protocolVersion: PROTOCOL_VERSION, capabilities: {}, clientInfo: CLIENT_INFO });
    this.notify("notifications/initialized", {});
  }

  private failAll(e: Error) {
    for (const [, p] of this.pending) {
      clearTimeout(p.timer);
      p.reject(e);
    }
    this.pending.clear();
  }

  private onData(chunk: string) {
    this.buffer += chunk;
    let nl: number;
    while ((nl = this.buffer.indexOf("\n")) >= 0) {
      const line = this.buffer.slice(0, nl).trim();
      this.buffer = this.buffer.slice(nl + 1);
      if (!line) continue;
      let msg: any;
      try {
        msg = JSON.parse(line);
      } catch {
        continue; // servers may log on standard output
      }
      if (typeof msg?.id !== "number") continue;
      const p = this.pending.get(msg.id);
      if (!p) continue;
      this.pending.delete(msg.id);
      clearTimeout(p.timer);
      if (msg.error) p.reject(new Error(msg.error.message ?? String(msg.error)));
      else p.resolve(msg.result);
    }
  }

  private notify(method: string, params: unknown) {
    this.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method, params }) + "\n");
  }

  request(method: string, params: unknown): Promise<any> {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(method + " 超时"));
      }, 30000);
      timer.unref?.();
      this.pending.set(id, { resolve, reject, timer });
      this.child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    });
  }

  stop() {
    try {
      this.child?.kill();
    } catch {}
  }
}

function parseBody(text: string): any {
  const body = text.trim();
  if (!body) return undefined;
  const at = body.lastIndexOf("data: ");
  if (at >= 0) {
    const rest = body.slice(at + 6);
    const end = rest.indexOf("\n");
    return JSON.parse(end >= 0 ? rest.slice(0, end) : rest);
  }
  return JSON.parse(body);
}

class HttpClient implements Client {
  private nextId = 1;
  private session: string | undefined;
  constructor(private entry: Entry) {}

  private headers(): Record<string, string> {
    const h: Record<string, string> = {
      "content-type": "application/json",
      accept: "application/json, text/event-stream",
      ...(this.entry.headers ?? {}),
    };
    if (this.session) h["mcp-session-id"] = this.session;
    return h;
  }

  private post(message: unknown, ms: number) {
    return fetch(this.entry.url ?? "", {
      method: "POST",
      headers: this.headers(),
      body: JSON.stringify(message),
      signal: AbortSignal.timeout(ms),
    });
  }

  async start() {
    const id = this.nextId++;
    const init = { protocolVersion: PROTOCOL_VERSION, capabilities: {}, clientInfo: CLIENT_INFO };
    const res = await this.post({ jsonrpc: "2.0", id, method: "initialize", params: init }, 30000);
    if (!res.ok) throw new Error("initialize HTTP " + res.status);
    const session = res.headers.get("mcp-session-id");
    if (session) this.session = session;
    const msg = parseBody(await res.text());
    if (msg?.error) throw new Error(msg.error.message ?? String(msg.error));
    try {
      const n = await this.post({ jsonrpc: "2.0", method: "notifications/initialized", params: {} }, 10000);
      await n.text();
    } catch {}
  }

  async request(method: string, params: unknown) {
    const id = this.nextId++;
    const res = await this.post({ jsonrpc: "2.0", id, method, params }, 60000);
    if (!res.ok) throw new Error(method + " HTTP " + res.status);
    const msg = parseBody(await res.text());
    if (msg?.error) throw new Error(msg.error.message ?? String(msg.error));
    return msg?.result;
  }

  stop() {}
}

export default async function (pi: any) {
  const here = dirname(fileURLToPath(import.meta.url));
  const agentDir = dirname(here);
  const entries = [
    ...readList(join(agentDir, "brinvel-mcp-bridge.json")),
    ...readList(join(agentDir, "pi-mcp-servers.json")),
  ].filter((e) => e && e.name && !e.disabled);
  if (entries.length === 0) {
    log("没有已启用的 MCP server，跳过");
    return;
  }
  const seen = new Set<string>();
  for (const entry of entries) {
    const name = entry.name as string;
    if (seen.has(name)) {
      log(name + ": 重名，已跳过后一条");
      continue;
    }
    seen.add(name);
    const type = entry.serverType || "stdio";
    const client: Client = type === "http" || type === "sse" ? new HttpClient(entry) : new StdioClient(entry);
    try {
      await client.start();
      const listed = await client.request("tools/list", {});
      const tools: any[] = Array.isArray(listed?.tools) ? listed.tools : [];
      for (const tool of tools) {
        pi.registerTool({
          name: name + SEPARATOR + tool.name,
          label: name + SEPARATOR + tool.name,
          description: tool.description || tool.name,
          parameters: tool.inputSchema ?? { type: "object", properties: {} },
          async execute(_id: string, params: any) {
            const result = await client.request("tools/call", { name: tool.name, arguments: params ?? {} });
            return { content: result?.content ?? [{ type: "text", text: "(空响应)" }], details: {} };
          },
        });
      }
      log(name + " (" + type + "): 已注册 " + tools.length + " 个工具");
    } catch (e: any) {
      log(name + " (" + type + ") 桥接失败: " + (e?.message ?? String(e)));
      client.stop();
    }
  }
}
)TS";

}  // namespace

// Both writers take the text from here, so a local and a remote install get the same bytes. The
// reference stays valid after the call because it points to a static string.
const std::string& pi_bridge_extension_text() {
  // Built on the first call; the language guarantees that concurrent first calls construct it
  // once.
  static const std::string text = kExtension;
  return text;
}

// Covers the extension alone: the server list and its token are not written by this call.
Status<> ensure_pi_bridge_extension(const remote::RemoteShells* hosts, const std::string& workspace_id) {
  // The local path is resolved even when the workspace is remote, so a failure here ends the
  // remote case too.
  TRY_ASSIGN(auto local, agents::pi_mcp_bridge_extension_path());
  // Plain privacy fits because the script carries no token; the token is in the separate list.
  remote::WorkspaceFile f{local, agents::pi_remote_extension_path(agents::kPiBridgeExtensionName), "Pi 桥接扩展", remote::Privacy::Plain};
  return remote::write_workspace_file(hosts, workspace_id, f, pi_bridge_extension_text());
}

// The extension goes first and the list second, and the first failure returns at once. If the list
// cannot be written, the new extension is already in place and works with whatever list is there,
// or with none.
Result<std::string> write_pi_bridge_config(const std::string& sidecar_path, const std::string& token,
                                           const std::string& entry_name, const std::string& endpoint_file) {
  TRY_ASSIGN(auto ext, agents::pi_mcp_bridge_extension_path());
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, and a directory that
  // already exists is no error.
  stdfs::create_directories(ext.parent_path(), ec);
  if (ec) return err("创建 Pi 扩展目录失败: " + AppError::io_message(ec));
  fs::AtomicWriteOptions plain;
  // The content is a constant of this program, so a backup of the replaced copy would preserve
  // nothing the program needs.
  plain.backup = false;
  if (auto s = fs::write_file_atomic(ext, pi_bridge_extension_text(), plain); !s.ok())
    return err("写入桥接扩展失败: " + s.error().text());
  // No serverType and no disabled flag are set: the extension then falls back to "stdio" and
  // treats the entry as enabled. The name must not be empty, because the extension drops entries
  // without one.
  Json entry = Json::object();
  entry["name"] = entry_name;
  entry["command"] = sidecar_path;
  entry["args"] = Json::array();
  // The token and the endpoint travel as environment variables, which keeps them out of the
  // command line. The extension lays them over Pi's own environment, so they win over inherited
  // variables of the same name.
  entry["env"] = Json{{"BRINVEL_TOKEN", token}, {"BRINVEL_RPC_ENDPOINT", endpoint_file}};
  // The extension looks for an array under "servers" and takes anything else as an empty list. The
  // file is built anew with this single entry, so servers from an earlier write are not carried
  // over; the user's own servers belong in the other list.
  Json list = Json{{"servers", Json::array({entry})}};
  TRY_ASSIGN(auto path, agents::pi_bridge_config_path());
  // Serializing can fail, so the result is checked before it is dereferenced for the write.
  auto text = fs::json_file_text(list);
  if (!text.ok()) return err("序列化桥接配置失败: " + text.error().text());
  fs::AtomicWriteOptions secret;
  // A backup here would leave a second copy of a token on disk.
  secret.backup = false;
  // Octal 0600 is read and write for the owner and nothing for group or others; the leading zero
  // is what makes the number octal.
  secret.new_file_mode = 0600;
  secret.private_file = true;
  if (auto s = fs::write_file_atomic(path, *text + "\n", secret); !s.ok())
    return err("写入桥接配置失败: " + s.error().text());
  // The caller gets the path of the extension, not of the list that holds the token.
  return ext.string();
}

}  // namespace brinvel::agent_config
