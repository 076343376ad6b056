// The git view's commands: one client for a local project and for a project
// on a connected SSH host (the same records; the remote rows carry hostId).
import { call as callCommand, callRow } from "../api/call";
import type { CommandName } from "../api/generated";
import { listen, type Unlisten } from "../ipc/events";
import type * as gen from "../api/generated";

export interface GitFileChange {
  path: string;
  status: "added" | "modified" | "deleted" | "renamed" | "copied" | "untracked" | "ignored" | "conflict";
  staged: boolean;
}
export interface GitStatus {
  is_repo: boolean;
  branch: string;
  ahead: number;
  behind: number;
  files: GitFileChange[];
  staged_count: number;
  modified_count: number;
  untracked_count: number;
}
export type GitCommit = gen.GitCommit;
export type GitBranch = gen.GitBranch;
export interface GitFileDiff {
  path: string;
  diff: string;
  additions: number;
  deletions: number;
}
export type GitRemote = gen.GitRemote;
export type GitPushPreview = gen.GitPushPreview;
/** Who commits; `usable` is false when git cannot tell the author or committer. */
export type GitIdentity = gen.GitIdentity;
export type CommitSuggestion = gen.CommitSuggestion;

/** Where the repository lives: this machine, or a connected host. */
export interface GitTarget {
  projectPath: string;
  hostId?: string | null;
}

export const GIT_COMMANDS = ["get_git_status", "get_git_diff", "get_git_log", "list_git_branches", "git_commit"];
export const COMMIT_CHUNK_EVENT = "ai-commit-chunk";

// Local row -> remote row, for the commands both halves have.
const REMOTE: Partial<Record<CommandName, CommandName>> = {
  get_git_status: "remote_git_status",
  get_git_log: "remote_git_log",
  get_git_diff: "remote_git_diff",
  list_git_branches: "remote_git_branches",
  git_stage_files: "remote_git_stage",
  git_unstage_files: "remote_git_unstage",
  git_discard_files: "remote_git_discard_files",
  git_commit: "remote_git_commit",
  git_apply_patch: "remote_git_apply_patch",
  git_push: "remote_git_push",
  git_file_at_head: "remote_git_file_at_head",
  git_file_at_rev: "remote_git_file_at_rev",
  git_list_remotes: "remote_git_remotes",
  git_push_preview: "remote_git_push_preview",
  git_current_branch: "remote_git_current_branch",
  git_checkout_branch: "remote_git_checkout",
  git_create_branch: "remote_git_create_branch",
  git_delete_branch: "remote_git_delete_branch",
  git_rename_branch: "remote_git_rename_branch",
  git_fetch: "remote_git_fetch",
  git_pull: "remote_git_pull",
  git_identity: "remote_git_identity",
  git_set_identity: "remote_git_set_identity",
  git_commit_files: "remote_git_commit_files",
  git_commit_file_diff: "remote_git_commit_file_diff",
};

/** Whether a local command has a counterpart on hosts. */
export function offeredOnHost(cmd: string): boolean {
  return cmd in REMOTE;
}

function call<T>(target: GitTarget, cmd: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  if (target.hostId) {
    const remote = REMOTE[cmd];
    if (!remote) return Promise.reject(new Error(cmd));
    return callRow(remote, { hostId: target.hostId, projectPath: target.projectPath, ...args }) as Promise<T>;
  }
  return callRow(cmd, { projectPath: target.projectPath, ...args }) as Promise<T>;
}

export const gitStatus = (t: GitTarget) => call<GitStatus>(t, "get_git_status");
export const gitLog = (t: GitTarget, limit?: number, gitRef?: string) =>
  call<GitCommit[]>(t, "get_git_log", { limit: limit ?? null, gitRef: gitRef ?? null });
export const gitDiff = (t: GitTarget, staged: boolean, filePath?: string) =>
  call<GitFileDiff[]>(t, "get_git_diff", { staged, filePath: filePath ?? null });
export const gitBranches = (t: GitTarget, includeRemote: boolean) =>
  call<GitBranch[]>(t, "list_git_branches", { includeRemote });
export const gitStage = (t: GitTarget, paths: string[]) => call<null>(t, "git_stage_files", { paths });
export const gitUnstage = (t: GitTarget, paths: string[]) => call<null>(t, "git_unstage_files", { paths });
export const gitDiscard = (t: GitTarget, paths: string[]) => call<null>(t, "git_discard_files", { paths });
export const gitCommit = (t: GitTarget, message: string) => call<string>(t, "git_commit", { message });
export const gitIdentity = (t: GitTarget) => call<GitIdentity>(t, "git_identity");
/** Sets the name and email for the repository, or for the account (`global`). */
export const gitSetIdentity = (t: GitTarget, name: string, email: string, global: boolean) =>
  call<null>(t, "git_set_identity", { name, email, global });
export const gitApplyPatch = (t: GitTarget, patch: string, reverse: boolean, toWorktree: boolean) =>
  call<null>(t, "git_apply_patch", { patch, reverse, toWorktree });
export const gitCommitFiles = (t: GitTarget, hash: string) => call<GitFileChange[]>(t, "git_commit_files", { hash });
export const gitCommitFileDiff = (t: GitTarget, hash: string, filePath: string) =>
  call<GitFileDiff[]>(t, "git_commit_file_diff", { hash, filePath });
export const gitRemotes = (t: GitTarget) => call<GitRemote[]>(t, "git_list_remotes");
export const gitAddRemote = (t: GitTarget, name: string, url: string) => call<null>(t, "git_add_remote", { name, url });
export const gitRemoveRemote = (t: GitTarget, name: string) => call<null>(t, "git_remove_remote", { name });
export const gitCheckout = (t: GitTarget, name: string, force = false) =>
  call<null>(t, "git_checkout_branch", { name, force });
export const gitCreateBranch = (t: GitTarget, name: string, startPoint: string | null, checkout: boolean) =>
  call<null>(t, "git_create_branch", { name, startPoint, checkout });
export const gitDeleteBranch = (t: GitTarget, name: string, force: boolean) =>
  call<null>(t, "git_delete_branch", { name, force });
export const gitFetch = (t: GitTarget, remote: string | null) => call<null>(t, "git_fetch", { remote });
export const gitPull = (t: GitTarget, remote: string | null, rebase: boolean) =>
  call<null>(t, "git_pull", { remote, rebase });
export const gitPush = (t: GitTarget, remote: string | null, tags: boolean) =>
  call<null>(t, "git_push", { remote, tags });
export const gitPushPreview = (t: GitTarget, remote: string, localBranch?: string) =>
  call<GitPushPreview>(t, "git_push_preview", { remote, localBranch: localBranch ?? null });

/** Asks the agent for a message; the draft streams to `onDraft` as it grows. */
export async function generateCommitMessage(
  projectPath: string,
  diffText: string,
  requestId: string,
  onDraft: (text: string) => void,
  userPrefix?: string,
): Promise<CommitSuggestion> {
  const off: Unlisten = listen<string>(COMMIT_CHUNK_EVENT, onDraft);
  try {
    return await callCommand("git_generate_commit_message", {
      projectPath,
      diffText,
      requestId,
      userPrefix: userPrefix ?? null,
    });
  } finally {
    off();
  }
}

export const cancelCommitMessage = (requestId: string) =>
  callCommand("git_cancel_commit_message", { requestId });
