// The Files view: a project's folder tree on this machine, a preview of the
// chosen file (text head or picture), editing with a whole-file save, new
// files and folders, renames, the trash, the search by name and by symbol,
// and each agent's slash commands and skills of the project.
import { useCallback, useEffect, useMemo, useState } from "react";
import {
  createFile,
  createSubdir,
  deleteToTrash,
  detectMavenProject,
  localAccess,
  remoteAccess,
  findSymbolDefinitions,
  findSymbolReferences,
  isImage,
  openFileInSystem,
  openInIdea,
  readFileAsDataUrl,
  renamePath,
  revealInExplorer,
  scanProjectCommands,
  searchProjectFiles,
  type FileEntry,
  type MavenProjectInfo,
  type ProjectCommand,
} from "../api/files";
import { listWorkspaces, type Workspace } from "../api/workspaces";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { useConfirm } from "../main/useConfirm";
import { FilePreview } from "./FilePreview";
import { FileTree } from "./FileTree";
import { Field } from "../components/form";
import { ProjectField } from "../components/ProjectField";
import "./files.css";

const PROJECT_KEY = "brinvel.files.project";
const WORKSPACE_KEY = "brinvel.files.workspace";
const AGENTS = ["claude-code", "codex", "gemini", "opencode", "grok", "kimi-code", "codebuddy", "pi"] as const;
type SearchMode = "name" | "definitions" | "references";
type Tab = "files" | "commands";

interface Hit {
  path: string;
  label: string;
  detail?: string;
  line?: number;
}

interface Shown {
  path: string;
  name: string;
  image?: string;
  text?: string;
  truncated?: boolean;
  line?: number;
}

/** The folder that holds a path. */
const parentOf = (path: string) => path.replace(/\/[^/]*\/?$/, "") || "/";
const baseName = (path: string) => path.replace(/\/+$/, "").split("/").pop() ?? path;

export function FilesView() {
  const { t } = useI18n();
  const [confirm, confirmDialog] = useConfirm();
  const [projectInput, setProjectInput] = useState(() => localStorage.getItem(PROJECT_KEY) ?? "");
  const [project, setProject] = useState(projectInput);
  const [workspaces, setWorkspaces] = useState<Workspace[]>([]);
  const [workspaceId, setWorkspaceId] = useState(() => localStorage.getItem(WORKSPACE_KEY) ?? "local");
  const host = workspaces.find((w) => w.id === workspaceId)?.remote_host_id ?? null;
  const remote = host !== null;
  const io = useMemo(() => (host ? remoteAccess(host) : localAccess), [host]);
  const [tab, setTab] = useState<Tab>("files");
  const [children, setChildren] = useState<Record<string, FileEntry[]>>({});
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [selected, setSelected] = useState<FileEntry | null>(null);
  const [shown, setShown] = useState<Shown | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [searchMode, setMode] = useState<SearchMode>("name");
  const [hits, setHits] = useState<Hit[] | null>(null);
  // Where a capped search stopped: its hits are then from part of the tree only.
  const [stoppedAt, setStoppedAt] = useState<string | null>(null);
  const [naming, setNaming] = useState<{ kind: "file" | "folder" | "rename"; value: string } | null>(null);
  const [agent, setAgent] = useState<(typeof AGENTS)[number]>("claude-code");
  const [commands, setCommands] = useState<ProjectCommand[] | null>(null);
  const [maven, setMaven] = useState<MavenProjectInfo | null>(null);
  const { busy, error, run } = useGuardedRun();
  const [note, setNote] = useState<string | null>(null);

  const loadDir = useCallback(
    async (dir: string) => {
      const list = await run(() => io.list(dir));
      if (list) setChildren((c) => ({ ...c, [dir]: list }));
    },
    [run, io],
  );

  useEffect(() => {
    listWorkspaces().then(setWorkspaces, () => setWorkspaces([]));
  }, []);

  useEffect(() => {
    setChildren({});
    setOpen({});
    setSelected(null);
    setShown(null);
    setEditing(null);
    setHits(null);
    setMaven(null);
    if (project) void loadDir(project);
    // A Maven project says how it builds; the check reads this machine's files only.
    if (project && !remote) detectMavenProject(project).then((m) => setMaven(m.isMaven ? m : null), () => setMaven(null));
  }, [project, loadDir, remote]);

  useEffect(() => {
    if (tab !== "commands" || !project) return;
    setCommands(null);
    void run(() => scanProjectCommands(project, agent)).then((list) => setCommands(list ?? []));
  }, [tab, project, agent, run]);

  const openProject = (p: string) => {
    localStorage.setItem(PROJECT_KEY, p);
    localStorage.setItem(WORKSPACE_KEY, workspaceId);
    setProject(p);
  };

  const show = async (path: string, line?: number) => {
    setEditing(null);
    setNote(null);
    const name = baseName(path);
    const ext = name.includes(".") ? name.split(".").pop() ?? "" : "";
    if (isImage({ ext }) && !remote) {
      const image = await run(() => readFileAsDataUrl(path));
      setShown(image ? { path, name, image } : null);
      return;
    }
    const head = await run(() => io.head(path));
    setShown(head ? { path, name, text: head.content, truncated: head.truncated, line } : null);
  };

  const choose = (entry: FileEntry) => {
    setSelected(entry);
    setNaming(null);
    if (entry.is_dir) {
      const next = !open[entry.path];
      setOpen((o) => ({ ...o, [entry.path]: next }));
      if (next && !children[entry.path]) void loadDir(entry.path);
      return;
    }
    void show(entry.path);
  };

  const refreshDir = async (dir: string) => {
    await loadDir(dir);
  };

  const search = async (mode: SearchMode = searchMode) => {
    const q = query.trim();
    if (!q || !project) {
      setHits(null);
      return;
    }
    const found = await run(async (): Promise<{ hits: Hit[]; stoppedAt: string | null }> => {
      if (mode === "name") {
        const a = await searchProjectFiles(project, q, 200);
        return { hits: a.results.map((r) => ({ path: r.absolute_path, label: r.relative_path })), stoppedAt: a.stoppedAt };
      }
      if (mode === "definitions") {
        const a = await findSymbolDefinitions(project, q);
        return {
          hits: a.results.map((d) => ({
            path: d.absolute_path,
            label: `${d.relative_path}:${d.line}`,
            detail: `${d.kind} · ${d.snippet}`,
            line: d.line,
          })),
          stoppedAt: a.stoppedAt,
        };
      }
      const a = await findSymbolReferences(project, q);
      return {
        hits: a.results.map((r) => ({
          path: r.absolute_path,
          label: `${r.relative_path}:${r.line}:${r.column}`,
          detail: r.snippet,
          line: r.line,
        })),
        stoppedAt: a.stoppedAt,
      };
    });
    setHits(found?.hits ?? null);
    setStoppedAt(found?.stoppedAt ?? null);
  };

  const startEdit = async () => {
    if (!shown) return;
    const text = await run(() => io.read(shown.path));
    if (text !== undefined) setEditing(text);
  };

  const save = async () => {
    if (!shown || editing === null) return;
    const done = await run(() => io.write(shown.path, editing));
    if (done !== undefined) {
      setNote(t("files.saved", { name: shown.name }));
      const text = editing;
      setEditing(null);
      setShown({ ...shown, text, truncated: false });
    }
  };

  const trash = async () => {
    if (!selected) return;
    if (!(await confirm(t("files.trash.confirm", { name: selected.name }), t("files.trash")))) return;
    const done = await run(() => deleteToTrash(selected.path));
    if (done === undefined) return;
    setNote(t("files.trashed", { name: selected.name }));
    if (shown?.path === selected.path) setShown(null);
    setSelected(null);
    await refreshDir(parentOf(selected.path));
  };

  /** The folder new entries go into: the chosen folder, the chosen file's folder, or the project. */
  const targetDir = () => (selected ? (selected.is_dir ? selected.path : parentOf(selected.path)) : project);

  const finishNaming = async () => {
    if (!naming) return;
    const name = naming.value;
    if (naming.kind === "rename" && selected) {
      const moved = await run(() => renamePath(selected.path, name));
      if (moved === undefined) return;
      await refreshDir(parentOf(selected.path));
      setSelected(null);
    } else {
      const dir = targetDir();
      const made = await run(() => (naming.kind === "file" ? createFile(dir, name) : createSubdir(dir, name)));
      if (made === undefined) return;
      setOpen((o) => ({ ...o, [dir]: true }));
      await refreshDir(dir);
      if (naming.kind === "file") void show(made);
    }
    setNaming(null);
  };

  return (
    <section className="files-view" data-testid="files-view">
      {confirmDialog}
      <div className="files-target">
        {workspaces.length > 1 && (
          <select
            aria-label={t("files.workspace")}
            data-testid="files-workspace"
            value={workspaceId}
            onChange={(e) => {
              setWorkspaceId(e.target.value);
              setProject("");
            }}
          >
            {workspaces.map((w) => (
              <option key={w.id} value={w.id}>
                {w.kind === "local" ? t("files.workspace.local") : w.display_name}
              </option>
            ))}
          </select>
        )}
        <ProjectField
          id="files-project"
          label={t("files.project")}
          placeholder={t("files.project.placeholder")}
          value={projectInput}
          onChange={setProjectInput}
          onOpen={openProject}
          openLabel={t("files.open")}
          openTestId="files-open"
          local={!remote}
        />
        {project && !remote && (
          <>
            <button type="button" onClick={() => void run(() => revealInExplorer(project))}>
              {t("files.reveal")}
            </button>
            <button type="button" onClick={() => void run(() => openInIdea(project))}>
              {t("files.idea")}
            </button>
          </>
        )}
        <nav role="tablist">
          {(remote ? (["files"] as const) : (["files", "commands"] as const)).map((k) => (
            <button key={k} type="button" role="tab" aria-selected={tab === k} onClick={() => setTab(k)}>
              {t(`files.tab.${k}`)}
            </button>
          ))}
        </nav>
      </div>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {note && <p className="hint">{note}</p>}
      {!project && <p className="hint">{t("files.noProject")}</p>}
      {maven && (
        <p className="hint" data-testid="files-maven">
          {t("files.maven", {
            name: maven.artifactId ?? "?",
            version: maven.version ?? "?",
            command: maven.mvnAvailable ? maven.mvnCommand : t("files.maven.missing"),
          })}
          {maven.modules.length > 0 && ` · ${t("files.maven.modules", { modules: maven.modules.join(", ") })}`}
          {maven.profiles.length > 0 && ` · ${t("files.maven.profiles", { profiles: maven.profiles.join(", ") })}`}
        </p>
      )}
      {project && tab === "files" && (
        <div className="files-split">
          <div className="files-side">
            {remote && <p className="hint">{t("files.remote.hint")}</p>}
            {!remote && (
              <form
                className="files-search"
                onSubmit={(e) => {
                  e.preventDefault();
                  void search();
                }}
              >
                <select
                  aria-label={t("files.search.mode")}
                  value={searchMode}
                  onChange={(e) => {
                    const next = e.target.value as SearchMode;
                    setMode(next);
                    // Results shown are the former kind's: they are asked again in the new one.
                    if (hits) void search(next);
                  }}
                >
                  {(["name", "definitions", "references"] as const).map((m) => (
                    <option key={m} value={m}>
                      {t(`files.search.${m}`)}
                    </option>
                  ))}
                </select>
                <input
                  aria-label={t("files.search")}
                  placeholder={t("files.search.placeholder")}
                  value={query}
                  onChange={(e) => setQuery(e.target.value)}
                />
                <button type="submit" disabled={busy}>
                  {t("files.search.go")}
                </button>
                {hits && (
                  <button type="button" onClick={() => setHits(null)}>
                    {t("files.search.clear")}
                  </button>
                )}
              </form>
            )}
            {!remote && (
              <div className="files-actions">
                <button type="button" onClick={() => setNaming({ kind: "file", value: "" })}>
                  {t("files.newFile")}
                </button>
                <button type="button" onClick={() => setNaming({ kind: "folder", value: "" })}>
                  {t("files.newFolder")}
                </button>
                <button type="button" disabled={!selected} onClick={() => selected && setNaming({ kind: "rename", value: selected.name })}>
                  {t("files.rename")}
                </button>
                <button type="button" disabled={!selected} onClick={() => void trash()}>
                  {t("files.trash")}
                </button>
              </div>
            )}
            {naming && (
              <form
                className="files-naming"
                onSubmit={(e) => {
                  e.preventDefault();
                  void finishNaming();
                }}
              >
                <input
                  autoFocus
                  aria-label={t(`files.naming.${naming.kind}`)}
                  placeholder={t(`files.naming.${naming.kind}`)}
                  value={naming.value}
                  onChange={(e) => setNaming({ ...naming, value: e.target.value })}
                />
                <button type="submit">{t("files.naming.ok")}</button>
                <button type="button" onClick={() => setNaming(null)}>
                  {t("files.naming.cancel")}
                </button>
              </form>
            )}
            <div className="files-tree">
              {hits && stoppedAt !== null && (
                <p className="hint" role="status">
                  {t("files.search.stopped", { where: stoppedAt })}
                </p>
              )}
              {hits ? (
                hits.length === 0 ? (
                  <p className="hint">{t("files.search.none")}</p>
                ) : (
                  <ul aria-label={t("files.search.results")}>
                    {hits.map((h) => (
                      <li key={h.label}>
                        <button type="button" className="files-entry" onClick={() => void show(h.path, h.line)}>
                          <span>{h.label}</span>
                          {h.detail && <small>{h.detail}</small>}
                        </button>
                      </li>
                    ))}
                  </ul>
                )
              ) : (
                <FileTree root={project} children={children} open={open} selected={selected?.path ?? null} label={t("files.tree")} unusableLabel={t("files.nameNotUtf8")} onChoose={choose} />
              )}
            </div>
          </div>
          <div className="files-pane" aria-label={t("files.preview")}>
            {!shown && <p className="hint">{t("files.pick")}</p>}
            {shown && (
              <>
                <header>
                  <strong>{shown.name}</strong>
                  {shown.line && <span className="hint"> {t("files.line", { line: shown.line })}</span>}
                  {!remote && (
                    <button type="button" onClick={() => void run(() => openFileInSystem(shown.path))}>
                      {t("files.openSystem")}
                    </button>
                  )}
                  {shown.text !== undefined && editing === null && (
                    <button type="button" data-testid="files-edit" onClick={() => void startEdit()}>
                      {t("files.edit")}
                    </button>
                  )}
                  {editing !== null && (
                    <>
                      <button type="button" data-testid="files-save" onClick={() => void save()} disabled={busy} title={t("files.saveKey")}>
                        {t("files.save")}
                      </button>
                      <span className="files-save-key">{t("files.saveKey")}</span>
                      <button type="button" onClick={() => setEditing(null)}>
                        {t("files.naming.cancel")}
                      </button>
                    </>
                  )}
                </header>
                {shown.image && <img src={shown.image} alt={shown.name} />}
                {editing !== null ? (
                  <textarea
                    aria-label={t("files.editor")}
                    value={editing}
                    onChange={(e) => setEditing(e.target.value)}
                    onKeyDown={(e) => {
                      // Ctrl+S saves, as in any editor, instead of the page's own save.
                      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "s") {
                        e.preventDefault();
                        if (!busy) void save();
                      }
                    }}
                    spellCheck={false}
                    autoFocus
                  />
                ) : (
                  shown.text !== undefined && <FilePreview text={shown.text} name={shown.name} line={shown.line} />
                )}
                {shown.truncated && editing === null && <p className="hint">{t("files.truncated")}</p>}
              </>
            )}
          </div>
        </div>
      )}
      {project && tab === "commands" && (
        <div className="files-commands">
          <Field id="files-commands-agent" label={t("files.commands.agent")}>
            <select id="files-commands-agent" value={agent} onChange={(e) => setAgent(e.target.value as (typeof AGENTS)[number])}>
              {AGENTS.map((a) => (
                <option key={a} value={a}>
                  {a}
                </option>
              ))}
            </select>
          </Field>
          {commands && commands.length === 0 && <p className="hint">{t("files.commands.none")}</p>}
          {commands && commands.length > 0 && (
            <table>
              <thead>
                <tr>
                  <th>{t("files.commands.name")}</th>
                  <th>{t("files.commands.description")}</th>
                  <th>{t("files.commands.file")}</th>
                </tr>
              </thead>
              <tbody>
                {commands.map((c) => (
                  <tr key={c.file_path}>
                    <td>
                      <code>/{c.name}</code>
                      {c.takes_args && <span className="hint"> {t("files.commands.args")}</span>}
                    </td>
                    <td>{c.description}</td>
                    <td>
                      <button type="button" className="files-link" onClick={() => { setTab("files"); void show(c.file_path); }}>
                        {c.file_path}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </section>
  );
}
