// Rotation of API profiles when an agent's session hits its quota: ask the
// rotation rows for the next profile (with the preflight when it is on),
// cool the profile that ran out, switch, log the switch, and hand back the
// prompt with which the session resumes. Every outcome, a switch or the
// reason there was none, lands in the rotation log. The Claude chat and the
// Codex threads share it; each agent's profiles are switched by its own row.
import {
  getDefaultResumePrompt,
  getProfileQuotaUsage,
  getRotationConfig,
  listProfilesInWorkspace,
  logRotation,
  markProfileCooling,
  pickNextRotationProfile,
  preflightRotationProfile,
  switchApiProfile,
} from "../api/apiProfiles";
import { switchCodexProfile } from "../api/codexConfig";
import { markQuotaExhausted } from "../api/quota";
import type { MessageKey } from "../i18n";

/** Texts with which the agents report a used-up allowance (额度, 限额, 限流 as escapes: the first script stays ASCII). */
const QUOTA_TEXT = /usage limit|rate[ _-]?limit|quota|limit reached|insufficient_quota|credit balance|\b429\b|\u989d\u5ea6|\u9650\u989d|\u9650\u6d41/i;

export function isQuotaLimitText(text: string | null | undefined): boolean {
  return typeof text === "string" && QUOTA_TEXT.test(text);
}

export type RotationOutcome =
  | { kind: "switched"; toProfile: string; profileName: string | null; resumePrompt: string }
  | { kind: "none"; reason: string };

/** The agents whose sessions rotate, each with the row that makes a profile its active one. */
export type RotatingTool = "claude-code" | "codex";
const SWITCH: Record<RotatingTool, (profileId: string) => Promise<unknown>> = {
  "claude-code": switchApiProfile,
  codex: switchCodexProfile,
};

/** At most this many picks per limit hit: a candidate failing its preflight makes room for the next. */
const MAX_PICKS = 3;

/**
 * Before the quota runs out: when the proactive switch is on and the active
 * profile's latest quota snapshot is at or above the threshold, the reason
 * to rotate now; else null.
 */
export async function proactiveRotationReason(toolId: RotatingTool): Promise<string | null> {
  const config = await getRotationConfig(toolId);
  if (!config.enabled || !config.proactive_enabled) return null;
  const active = (await listProfilesInWorkspace(toolId)).find((p) => p.is_active);
  if (!active) return null;
  const usage = await getProfileQuotaUsage(toolId, active.id);
  if (!usage || usage.usedPercent < config.proactive_threshold) return null;
  return usage.detail;
}

export async function rotateAfterQuotaLimit(
  toolId: RotatingTool,
  sessionId: string | null,
  detail: string,
  trigger: "quota" | "proactive" = "quota",
): Promise<RotationOutcome> {
  const config = await getRotationConfig(toolId);
  if (!config.enabled) return { kind: "none", reason: "disabled" };
  const profiles = await listProfilesInWorkspace(toolId);
  const from = profiles.find((p) => p.is_active)?.id ?? null;
  // The monitor learns of a hit limit too: the account is probed again at once.
  if (trigger === "quota") await markQuotaExhausted(toolId).catch(() => undefined);
  for (let i = 0; i < MAX_PICKS; i += 1) {
    const pick = await pickNextRotationProfile(toolId, from);
    if (pick.reason !== "ok" || pick.profileId === null) {
      await logRotation({ toolId, sessionId, fromProfile: from, toProfile: null, trigger, outcome: pick.reason, detail });
      return { kind: "none", reason: pick.reason };
    }
    if (config.preflight_check && !(await preflightRotationProfile(pick.profileId))) {
      await logRotation({ toolId, sessionId, fromProfile: from, toProfile: pick.profileId, trigger, outcome: "preflight_failed", detail });
      continue;
    }
    if (from !== null && trigger === "quota") await markProfileCooling(from, detail);
    await SWITCH[toolId](pick.profileId);
    await logRotation({ toolId, sessionId, fromProfile: from, toProfile: pick.profileId, trigger, outcome: "switched", detail });
    const resumePrompt = config.resume_prompt.trim() !== "" ? config.resume_prompt : await getDefaultResumePrompt();
    return { kind: "switched", toProfile: pick.profileId, profileName: pick.profileName, resumePrompt };
  }
  return { kind: "none", reason: "preflight_failed" };
}

/**
 * After a turn ended: the rotation its ending calls for. A used-up quota
 * (`quotaFailure`, the turn's failure text) rotates at once; a turn that
 * finished rotates only over the proactive threshold. Null when nothing was
 * to be done, or the rotation rows could not say whether it was.
 */
export function rotateAfterTurn(toolId: RotatingTool, sessionId: string | null, quotaFailure: string | null): Promise<RotationOutcome | null> {
  if (quotaFailure !== null) return rotateAfterQuotaLimit(toolId, sessionId, quotaFailure);
  return proactiveRotationReason(toolId)
    .catch(() => null)
    .then((reason) => (reason === null ? null : rotateAfterQuotaLimit(toolId, sessionId, reason, "proactive")));
}

/** What a view says of a rotation: the text's key and its values. */
export function describeRotation(outcome: RotationOutcome): [MessageKey, Record<string, string>] {
  return outcome.kind === "none"
    ? ["rotation.none", { reason: outcome.reason }]
    : ["rotation.switched", { name: outcome.profileName ?? outcome.toProfile }];
}
