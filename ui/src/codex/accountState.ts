// What the app-server reports about the account and its tools rather than
// about one thread: rate limits, MCP servers starting up, skills changing.
import type { RateLimitSnapshot } from "./api";
import { mergeRateLimits } from "./usage";

export interface McpStartup {
  status: string;
  error: string | null;
}

export interface AccountState {
  rateLimits: RateLimitSnapshot | null;
  /** Start-up states by server name, newer than the last list read. */
  mcpStartup: Record<string, McpStartup>;
  /** Goes up whenever skill files changed, so the skills list is read again. */
  skillsVersion: number;
}

export const emptyAccount: AccountState = { rateLimits: null, mcpStartup: {}, skillsVersion: 0 };

type Item = Record<string, unknown> & { type: string };

export function applyAccountBatch(state: AccountState, items: Item[]): AccountState {
  let s = state;
  for (const item of items) {
    if (item.type !== "notification") continue;
    const params = (item.params ?? {}) as Record<string, unknown>;
    switch (item.method) {
      case "account/rateLimits/updated":
        if (params.rateLimits && typeof params.rateLimits === "object")
          s = { ...s, rateLimits: mergeRateLimits(s.rateLimits, params.rateLimits as RateLimitSnapshot) };
        break;
      case "mcpServer/startupStatus/updated":
        if (typeof params.name === "string" && typeof params.status === "string")
          s = {
            ...s,
            mcpStartup: {
              ...s.mcpStartup,
              [params.name]: { status: params.status, error: typeof params.error === "string" ? params.error : null },
            },
          };
        break;
      case "skills/changed":
        s = { ...s, skillsVersion: s.skillsVersion + 1 };
        break;
    }
  }
  return s;
}

/** A fresh read replaces what the notifications had gathered. */
export function withRateLimitsRead(s: AccountState, read: RateLimitSnapshot): AccountState {
  return { ...s, rateLimits: read };
}
