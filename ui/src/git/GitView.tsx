// The git view: a local project or a project on a connected host; its
// changes in staged and unstaged groups, the diff of the chosen file, the
// commit box with the agent's streamed draft, history with each commit's
// files, the branch picker, remotes, and the preview of what a push sends.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import {
  cancelCommitMessage,
  generateCommitMessage,
  gitAddRemote,
  gitBranches,
  gitCheckout,
  gitCommit,
  gitCommitFileDiff,
  gitCommitFiles,
  gitCreateBranch,
  gitDeleteBranch,
  gitDiff,
  gitDiscard,
  gitFetch,
  gitIdentity,
  gitLog,
  gitPull,
  gitPush,
  gitPushPreview,
  gitRemotes,
  gitRemoveRemote,
  gitSetIdentity,
  gitStage,
  gitStatus,
  gitUnstage,
  offeredOnHost,
  type CommitSuggestion,
  type GitBranch,
  type GitCommit,
  type GitFileChange,
  type GitFileDiff,
  type GitPushPreview,
  type GitRemote,
  type GitStatus,
  type GitTarget,
} from "./api";
import { isRemoteHostConnected, listRemoteHosts, type RemoteHost } from "../api/remoteHosts";
import { useGuardedRun } from "../errors/errorText";
import { useFormat } from "../format";
import { useI18n, type MessageKey } from "../i18n";
import { useConfirm } from "../main/useConfirm";
import { ProjectField } from "../components/ProjectField";
import { DiffViewer } from "./DiffViewer";
import { IdentityForm, type IdentityDraft } from "./IdentityForm";
import "./git.css";

const PROJECT_KEY = "brinvel.git.project";
type Tab = "changes" | "history" | "branches" | "remotes";

interface Selected {
  path: string;
  staged: boolean;
}

export function GitView() {
  const { t } = useI18n();
  const format = useFormat();
  const [confirm, confirmDialog] = useConfirm();
  const [hosts, setHosts] = useState<RemoteHost[]>([]);
  const [workspace, setWorkspace] = useState("local");
  const [projectInput, setProjectInput] = useState(() => localStorage.getItem(PROJECT_KEY) ?? "");
  const [project, setProject] = useState(projectInput);
  const [tab, setTab] = useState<Tab>("changes");
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [selected, setSelected] = useState<Selected | null>(null);
  const [diff, setDiff] = useState<GitFileDiff | null>(null);
  const [message, setMessage] = useState("");
  const [draft, setDraft] = useState<string | null>(null);
  const [suggestions, setSuggestions] = useState<CommitSuggestion | null>(null);
  const draftId = useRef<string | null>(null);
  const [log, setLog] = useState<GitCommit[]>([]);
  const [commit, setCommit] = useState<string | null>(null);
  const [commitFiles, setCommitFiles] = useState<GitFileChange[]>([]);
  const [branches, setBranches] = useState<GitBranch[]>([]);
  const [newBranch, setNewBranch] = useState("");
  const [remotes, setRemotes] = useState<GitRemote[]>([]);
  const [remoteForm, setRemoteForm] = useState({ name: "", url: "" });
  const [pushRemote, setPushRemote] = useState("origin");
  const [preview, setPreview] = useState<GitPushPreview | null>(null);
  const { busy, error, run: guard, read, setError } = useGuardedRun();
  const clearError = useCallback(() => setError(null), [setError]);
  const [note, setNote] = useState<string | null>(null);
  // Offered when a commit failed because git knows no one to commit as.
  const [identity, setIdentity] = useState<IdentityDraft | null>(null);

  const target: GitTarget = useMemo(
    () => ({ projectPath: project, hostId: workspace.startsWith("remote:") ? workspace.slice(7) : null }),
    [project, workspace],
  );
  const onHost = !!target.hostId;
  const can = (cmd: string) => !onHost || offeredOnHost(cmd);

  // The connected hosts: a project there is read over the host's connection.
  const loadHosts = useCallback(() => {
    listRemoteHosts()
      .then(async (list) => {
        const on = await Promise.all(list.map((h) => isRemoteHostConnected(h.id).catch(() => false)));
        setHosts(list.filter((_, i) => on[i]));
      })
      .catch(() => setHosts([]));
  }, []);

  useEffect(() => {
    loadHosts();
    // Leaving the view drops a draft in progress: its agent is stopped.
    return () => {
      if (draftId.current) void cancelCommitMessage(draftId.current).catch(() => undefined);
    };
  }, [loadHosts]);

  // An action clears the last failure; the refresh after it (`reading`)
  // keeps it, so a failed commit still says why once the list is read again.
  // Both keep the view busy while they run.
  const run = useCallback(
    <T,>(what: string, work: () => Promise<T>, reading = false): Promise<T | undefined> =>
      reading ? read(work, what) : guard(work, what),
    [guard, read],
  );

  const refresh = useCallback(async () => {
    if (!target.projectPath) return;
    await run("status", async () => {
      const st = await gitStatus(target);
      setStatus(st);
      if (!st.is_repo) return;
      if (tab === "history") setLog(await gitLog(target, 100));
      if (tab === "branches") setBranches(await gitBranches(target, true));
      if (tab === "remotes") setRemotes(await gitRemotes(target));
    }, true);
  }, [run, target, tab]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const openFile = async (file: GitFileChange, staged: boolean) => {
    setSelected({ path: file.path, staged });
    setDiff(null);
    if (file.status === "untracked") return;
    const d = await run("diff", () => gitDiff(target, staged, file.path));
    setDiff(d?.[0] ?? null);
  };

  // Each tab starts with an empty right pane: a diff of another tab's file never stays behind.
  const switchTab = (next: Tab) => {
    if (next === tab) return;
    setTab(next);
    setDiff(null);
    setSelected(null);
    setCommit(null);
    setCommitFiles([]);
  };

  const act = async (what: string, work: () => Promise<unknown>) => {
    await run(what, work);
    await refresh();
  };

  const writeMessage = async () => {
    const id = `draft-${Date.now()}`;
    draftId.current = id;
    setDraft("");
    setSuggestions(null);
    await run("draft", async () => {
      const staged = await gitDiff(target, true);
      const text = staged.map((d) => d.diff).join("");
      // A project on a host is drafted from its diff alone.
      const result = await generateCommitMessage(onHost ? "" : target.projectPath, text, id, setDraft, message);
      setSuggestions(result);
      if (result.commits[0]) setMessage(result.commits[0].message);
    });
    draftId.current = null;
    setDraft(null);
  };

  const stopDraft = () => {
    if (draftId.current) void cancelCommitMessage(draftId.current);
  };

  const doCommit = async () => {
    setNote(null);
    setIdentity(null);
    const hash = await run("commit", () => gitCommit(target, message));
    if (hash !== undefined) {
      setMessage("");
      setSuggestions(null);
      setNote(t("git.committed", { hash }));
    } else {
      // git's own words stay shown; when it failed for want of a name and an
      // email, the form to give them comes with them.
      const who = await gitIdentity(target).catch(() => null);
      if (who && !who.usable) setIdentity({ name: who.name ?? "", email: who.email ?? "", global: true });
    }
    await refresh();
  };

  const saveIdentity = async (draft: IdentityDraft) => {
    const saved = await run("identity", () => gitSetIdentity(target, draft.name.trim(), draft.email.trim(), draft.global));
    if (saved === undefined) return;
    setIdentity(null);
    await doCommit();
  };

  const loadPreview = () =>
    run("preview", async () => setPreview(await gitPushPreview(target, pushRemote)));

  const files = status?.files ?? [];
  const staged = files.filter((f) => f.staged);
  const unstaged = files.filter((f) => !f.staged);

  const fileRow = (f: GitFileChange, isStaged: boolean) => (
    <li key={`${isStaged}:${f.path}`} className={selected?.path === f.path && selected.staged === isStaged ? "on" : ""}>
      <button type="button" className="git-file" onClick={() => void openFile(f, isStaged)}>
        <span className={`git-status ${f.status}`}>{t(`git.status.${f.status}` as MessageKey)}</span> {f.path}
      </button>
      {isStaged ? (
        <button type="button" data-testid="git-unstage" disabled={busy} onClick={() => void act("unstage", () => gitUnstage(target, [f.path]))}>
          {t("git.unstage")}
        </button>
      ) : (
        <>
          <button type="button" data-testid="git-stage" disabled={busy} onClick={() => void act("stage", () => gitStage(target, [f.path]))}>
            {t("git.stage")}
          </button>
          {can("git_discard_files") && f.status !== "untracked" && (
            <button type="button" disabled={busy} onClick={() => void act("discard", () => gitDiscard(target, [f.path]))}>
              {t("git.discard")}
            </button>
          )}
        </>
      )}
    </li>
  );

  return (
    <section className="git-view" data-testid="git-view">
      {confirmDialog}
      <div className="git-target">
        <select
          data-testid="git-workspace"
          value={workspace}
          onChange={(e) => setWorkspace(e.target.value)}
          aria-label={t("git.workspace")}
        >
          <option value="local">{t("git.local")}</option>
          {hosts.map((h) => (
            <option key={h.id} value={`remote:${h.id}`}>
              {h.alias}
            </option>
          ))}
        </select>
        <ProjectField
          id="git-project"
          label={t("git.projectPath")}
          placeholder={t("git.projectPath")}
          value={projectInput}
          onChange={setProjectInput}
          onOpen={(path) => {
            clearError();
            localStorage.setItem(PROJECT_KEY, path);
            setProject(path);
          }}
          openLabel={t("git.open")}
          openTestId="git-open"
          local={!onHost}
        />
        <button
          type="button"
          data-testid="git-refresh"
          onClick={() => {
            clearError();
            loadHosts();
            void refresh();
          }}
          disabled={busy}
        >
          {t("git.refresh")}
        </button>
      </div>

      {error && (
        <p className="error" role="alert" data-testid="git-error">
          {error}
        </p>
      )}
      {identity && (
        <IdentityForm
          initial={identity}
          busy={busy}
          onSave={(draft) => void saveIdentity(draft)}
          onCancel={() => setIdentity(null)}
        />
      )}
      {note && (
        <p className="hint" data-testid="git-note">
          {note}
        </p>
      )}
      {status && !status.is_repo && project && <p className="hint">{t("git.notRepo")}</p>}

      {status?.is_repo && (
        <>
          <header className="git-head">
            <strong>{status.branch}</strong>
            {status.ahead > 0 && <span> ↑{status.ahead}</span>}
            {status.behind > 0 && <span> ↓{status.behind}</span>}
            <nav role="tablist">
              {(["changes", "history", "branches", "remotes"] as Tab[]).map((k) => (
                <button
                  key={k}
                  type="button"
                  role="tab"
                  data-testid={`git-tab-${k}`}
                  aria-selected={tab === k}
                  onClick={() => {
                    clearError();
                    switchTab(k);
                  }}
                >
                  {t(`git.tab.${k}` as MessageKey)}
                </button>
              ))}
            </nav>
          </header>

          {tab === "changes" && (
            <div className="git-split">
              <div className="git-list">
                <h3>
                  {t("git.staged")} ({staged.length})
                </h3>
                <ul>{staged.map((f) => fileRow(f, true))}</ul>
                <h3>
                  {t("git.unstaged")} ({unstaged.length})
                  {unstaged.length > 0 && (
                    <button
                      type="button"
                      disabled={busy}
                      onClick={() => void act("stage", () => gitStage(target, unstaged.map((f) => f.path)))}
                    >
                      {t("git.stageAll")}
                    </button>
                  )}
                </h3>
                <ul>{unstaged.map((f) => fileRow(f, false))}</ul>
                <div className="git-commit">
                  <textarea
                    data-testid="git-message"
                    value={draft ?? message}
                    readOnly={draft !== null}
                    onChange={(e) => setMessage(e.target.value)}
                    placeholder={t("git.message")}
                    aria-label={t("git.message")}
                    rows={4}
                  />
                  {suggestions && suggestions.commits.length > 1 && (
                    <ul className="git-suggestions">
                      {suggestions.commits.map((c, i) => (
                        <li key={i}>
                          <button type="button" onClick={() => setMessage(c.message)}>
                            {c.message.split("\n")[0]}
                          </button>
                          {c.files.length > 0 && <small> {c.files.join(", ")}</small>}
                        </li>
                      ))}
                    </ul>
                  )}
                  {draft === null ? (
                    <button type="button" data-testid="git-write-message" disabled={busy || staged.length === 0} onClick={() => void writeMessage()}>
                      {t("git.writeMessage")}
                    </button>
                  ) : (
                    <button type="button" onClick={stopDraft}>
                      {t("git.stopDraft")}
                    </button>
                  )}
                  <button
                    type="button"
                    data-testid="git-commit"
                    disabled={busy || staged.length === 0 || !message.trim()}
                    onClick={() => void doCommit()}
                  >
                    {t("git.commit")}
                  </button>
                </div>
              </div>
              <div className="git-pane">
                {selected && <h3>{selected.path}</h3>}
                {diff ? <DiffViewer path={diff.path} diff={diff.diff} /> : selected && <p className="hint">{t("git.noDiff")}</p>}
              </div>
            </div>
          )}

          {tab === "history" && (
            <div className="git-split git-split-history">
              <ol className="git-history">
                {log.map((c) => (
                  <li key={c.hash} className={commit === c.hash ? "on" : ""}>
                    <button
                      type="button"
                      className="git-commit-row"
                      data-testid={`git-commit-${c.hash}`}
                      aria-current={commit === c.hash ? "true" : undefined}
                      disabled={!can("git_commit_files")}
                      title={`${c.hash} · ${c.author} · ${c.date}\n${c.message}`}
                      onClick={() =>
                        void run("commit files", async () => {
                          setCommit(c.hash);
                          setDiff(null);
                          setCommitFiles(await gitCommitFiles(target, c.hash));
                        })
                      }
                    >
                      <span className="git-graph" aria-hidden="true">●</span>
                      <code className="git-hash">{c.hash.slice(0, 7)}</code>
                      <span className="git-message">{c.message.split("\n")[0]}</span>
                      <span className="git-author">{c.author}</span>
                      <time className="git-date" dateTime={c.date}>
                        {format.age(c.date) ?? c.date}
                      </time>
                    </button>
                  </li>
                ))}
              </ol>
              <div className="git-pane">
                {commit && (
                  <ul>
                    {commitFiles.map((f) => (
                      <li key={f.path}>
                        <button
                          type="button"
                          className="git-file"
                          onClick={() =>
                            void run("commit diff", async () => setDiff((await gitCommitFileDiff(target, commit, f.path))[0] ?? null))
                          }
                        >
                          <span className={`git-status ${f.status}`}>{t(`git.status.${f.status}` as MessageKey)}</span> {f.path}
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
                {diff && <DiffViewer path={diff.path} diff={diff.diff} />}
              </div>
            </div>
          )}

          {tab === "branches" && (
            <div className="git-branches">
              <form
                onSubmit={(e) => {
                  e.preventDefault();
                  void act("create branch", () => gitCreateBranch(target, newBranch, null, true)).then(() => setNewBranch(""));
                }}
              >
                <input value={newBranch} onChange={(e) => setNewBranch(e.target.value)} placeholder={t("git.newBranch")} aria-label={t("git.newBranch")} />
                <button type="submit" disabled={!newBranch.trim() || busy}>
                  {t("git.createBranch")}
                </button>
              </form>
              <ul>
                {branches.map((b) => (
                  <li key={b.name} className={b.is_current ? "on" : ""}>
                    <strong>{b.name}</strong>
                    {b.upstream && <small> → {b.upstream}</small>}
                    {b.ahead ? <small> ↑{b.ahead}</small> : null}
                    {b.behind ? <small> ↓{b.behind}</small> : null}
                    {b.last_commit && <small className="git-subject"> {b.last_commit}</small>}
                    {!b.is_current && !b.is_remote && (
                      <>
                        <button type="button" disabled={busy} onClick={() => void act("checkout", () => gitCheckout(target, b.name))}>
                          {t("git.checkout")}
                        </button>
                        <button
                          type="button"
                          className="danger"
                          data-testid={`git-delete-branch-${b.name}`}
                          disabled={busy}
                          onClick={() =>
                            void (async () => {
                              // Deleting a branch is asked once; git itself still refuses an unmerged one.
                              if (!(await confirm(t("git.deleteBranch.confirm", { name: b.name }), t("git.deleteBranch")))) return;
                              await act("delete branch", () => gitDeleteBranch(target, b.name, false));
                            })()
                          }
                        >
                          {t("git.deleteBranch")}
                        </button>
                      </>
                    )}
                  </li>
                ))}
              </ul>
            </div>
          )}

          {tab === "remotes" && (
            <div className="git-remotes">
              <ul>
                {remotes.map((r) => (
                  <li key={r.name}>
                    <strong>{r.name}</strong> <code>{r.url}</code>
                    {can("git_remove_remote") && (
                      <button type="button" disabled={busy} onClick={() => void act("remove remote", () => gitRemoveRemote(target, r.name))}>
                        {t("git.removeRemote")}
                      </button>
                    )}
                  </li>
                ))}
              </ul>
              {can("git_add_remote") && (
                <form
                  onSubmit={(e) => {
                    e.preventDefault();
                    void act("add remote", () => gitAddRemote(target, remoteForm.name, remoteForm.url)).then(() =>
                      setRemoteForm({ name: "", url: "" }),
                    );
                  }}
                >
                  <input value={remoteForm.name} onChange={(e) => setRemoteForm({ ...remoteForm, name: e.target.value })} placeholder={t("git.remoteName")} aria-label={t("git.remoteName")} />
                  <input value={remoteForm.url} onChange={(e) => setRemoteForm({ ...remoteForm, url: e.target.value })} placeholder={t("git.remoteUrl")} aria-label={t("git.remoteUrl")} />
                  <button type="submit" disabled={busy}>
                    {t("git.addRemote")}
                  </button>
                </form>
              )}
              <div className="git-sync">
                <select value={pushRemote} onChange={(e) => setPushRemote(e.target.value)} aria-label={t("git.remote")}>
                  {remotes.map((r) => (
                    <option key={r.name} value={r.name}>
                      {r.name}
                    </option>
                  ))}
                </select>
                <button type="button" disabled={busy} onClick={() => void act("fetch", () => gitFetch(target, pushRemote))}>
                  {t("git.fetch")}
                </button>
                <button type="button" disabled={busy} onClick={() => void act("pull", () => gitPull(target, pushRemote, false))}>
                  {t("git.pull")}
                </button>
                <button type="button" data-testid="git-preview" disabled={busy} onClick={() => void loadPreview()}>
                  {t("git.pushPreview")}
                </button>
              </div>
              {preview && (
                <div className="git-preview" data-testid="git-push-preview">
                  <p>
                    {t(preview.remote_ref_exists ? "git.preview.existing" : "git.preview.new", {
                      local: preview.local_branch,
                      remote: `${pushRemote}/${preview.remote_branch}`,
                    })}
                  </p>
                  <ol>
                    {preview.commits.map((c) => (
                      <li key={c.hash}>
                        <code>{c.hash}</code> {c.message} <small>{c.author}</small>
                      </li>
                    ))}
                  </ol>
                  <ul>
                    {preview.files.map((f) => (
                      <li key={f.path}>
                        <span className={`git-status ${f.status}`}>{t(`git.status.${f.status}` as MessageKey)}</span> {f.path}
                      </li>
                    ))}
                  </ul>
                  <button
                    type="button"
                    data-testid="git-push"
                    disabled={busy}
                    onClick={() =>
                      void act("push", async () => {
                        await gitPush(target, pushRemote, false);
                        setPreview(null);
                        setNote(t("git.pushed"));
                      })
                    }
                  >
                    {t("git.push")}
                  </button>
                </div>
              )}
            </div>
          )}
        </>
      )}
    </section>
  );
}
