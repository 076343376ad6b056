// The user's leave for agents to start agents without their approvals (the
// back end reads the same setting before it adds any bypass flag).
import { call } from "./call";

export const APPROVAL_BYPASS_SETTING = "mcp.allowApprovalBypass";
export const APPROVAL_BYPASS_COMMANDS = ["get_all_settings", "set_setting"] as const;

/** Off unless stored "true". */
export async function getApprovalBypass(): Promise<boolean> {
  const all = await (call("get_all_settings") as Promise<Record<string, string>>);
  return all[APPROVAL_BYPASS_SETTING] === "true";
}

export const setApprovalBypass = (on: boolean) =>
  call("set_setting", { key: APPROVAL_BYPASS_SETTING, value: on ? "true" : "false" });
