// The user's leave for agents to start agents without their approvals (the
// back end reads the same declared setting before it adds any bypass flag).
import type { SettingKey } from "./generated";
import { getSetting, setSetting, SETTING_COMMANDS } from "./settings";

export const APPROVAL_BYPASS_SETTING = "mcp.allowApprovalBypass" satisfies SettingKey;
export const APPROVAL_BYPASS_COMMANDS = SETTING_COMMANDS;

/** As declared: off until the user turns it on on this machine. */
export const getApprovalBypass = (): Promise<boolean> => getSetting(APPROVAL_BYPASS_SETTING);

export const setApprovalBypass = (on: boolean) => setSetting(APPROVAL_BYPASS_SETTING, on);
