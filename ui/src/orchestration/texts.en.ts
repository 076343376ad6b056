// The orchestration folder's texts in English, with the keys of texts.zh.ts; tools/gen_ui_features.py
// joins them to the interface's table (i18n/en.ts).
import type { zh } from "./texts.zh";

export const en: Record<keyof typeof zh, string> = {
  "orchestration.title": "Orchestration",
  "orchestration.watching": "Watching {count} · wakes {notify}",
  "orchestration.label": "Batch: {label}",
  "orchestration.remaining": "{time} left",
  "orchestration.queued": "{count} queued",
  "orchestration.release": "Send next",
  "orchestration.lastEvent": "Last wake-up: {status} · {session}",
  "orchestration.undelivered": "not delivered",
  "orchestration.blocked": "queue paused",
  "orchestration.state.starting": "starting",
  "orchestration.state.running": "answering",
  "orchestration.state.idle": "idle",
  "orchestration.state.other": "stopped: {reason}",
  "orchestration.state.closed": "tab closed",
  "orchestration.event.idle": "finished a turn",
  "orchestration.event.dead": "tab closed",
  "orchestration.event.timeout": "timed out",
  "orchestration.event.stalled": "never started",
  "orchestration.event.stale": "seems stuck",
  "orchestration.event.resumed": "to check after a reload",
  "orchestration.event.held": "quota hit, held back",
  "orchestration.bypass.title": "Agents started by agents",
  "orchestration.bypass.help":
    "Agents can open new sessions through the workbench (start_agent_session) or hand a task to Claude Code in another project (ask_project). By default a new session keeps its own approvals, which you answer in the window, and ask_project runs read-only.",
  "orchestration.bypass.allow":
    "Allow them to skip approvals (--dangerously-skip-permissions for Claude Code, --dangerously-bypass-approvals-and-sandbox for Codex, --yolo for Gemini CLI and Kimi Code)",
  "orchestration.bypass.warning":
    "Allowed: any agent holding the workbench's token can start agents in any folder that no longer ask you, and they can change files and run commands without confirmation. Turn this on only if you trust every connected agent.",
};
