// Claude Code's status line: the deployed script, its statusLine entry and
// the state of the deployment.
import { call } from "../api/call";
import type * as gen from "../api/generated";
import { InvokeError } from "../ipc/invoke";

export type StatusLineMode = "none" | "builtin" | "third_party";

export type StatusLineStatus = gen.StatusLineStatus;

/** The code of the refusal that asks the user before another tool's status line is replaced. */
export const THIRD_PARTY_DETECTED = "THIRD_PARTY_DETECTED";

export const STATUSLINE_COMMANDS = ["get_statusline_status", "setup_statusline", "update_statusline_script"] as const;

export function statusLineStatus(): Promise<StatusLineStatus> {
  return call("get_statusline_status", {});
}

export function setupStatusLine(enabled: boolean, force = false): Promise<StatusLineStatus> {
  return call("setup_statusline", { enabled, force });
}

export function updateStatusLineScript(): Promise<StatusLineStatus> {
  return call("update_statusline_script", {});
}

export function setStatusLineUserManaged(userManaged: boolean): Promise<StatusLineStatus> {
  return call("set_statusline_user_managed", { userManaged });
}

/**
 * The other tool's command when a failure is the refusal to replace its
 * status line (the refusal carries it in its data, as the deployment found
 * it); null for any other failure.
 */
export function thirdPartyCommand(error: unknown): string | null {
  if (!(error instanceof InvokeError) || error.code !== THIRD_PARTY_DETECTED) return null;
  const command = error.data?.command;
  return typeof command === "string" ? command : "";
}
