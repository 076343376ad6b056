import { Plus, RotateCcw, Save, Trash2 } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { getClaudeHooks, setClaudeHooks } from "../api/claudeChat";
import { useCapabilities } from "../api/capabilities";
import { listRemoteHosts, type RemoteHost } from "../api/remoteHosts";
import { listWorkspaces, type Workspace } from "../api/workspaces";
import { Picker } from "../components/Picker";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { isSaveKey } from "./checks";
import { keepEdits, keptEdits } from "./keptEdits";
import { useConfirm } from "../main/useConfirm";
import {
  HOOK_EVENTS,
  entryHasManaged,
  eventHasManaged,
  isManaged,
  newCommand,
  newEntry,
  newEvent,
  parseHooks,
  serializeHooks,
  validateHooks,
  type HookCommand,
  type HookEntry,
  type HookEvent,
  type HookProblem,
  type HooksModel,
} from "./hooks";
import { Button, Field, FormActions, FormError, FormNotice, FormSection } from "../components/form";

/** What the editor holds: the form, or the JSON text of a value the form cannot show. */
type Draft = { mode: "form"; model: HooksModel } | { mode: "json"; text: string };

function draftOf(value: unknown): Draft {
  const model = parseHooks(value);
  return model ? { mode: "form", model } : { mode: "json", text: JSON.stringify(value, null, 2) };
}

/** The value a draft stands for, for comparing and saving; a JSON text that does not parse gives its text. */
function valueOf(d: Draft): { ok: true; value: unknown } | { ok: false; detail: string } {
  if (d.mode === "form") return { ok: true, value: serializeHooks(d.model) };
  try {
    return { ok: true, value: JSON.parse(d.text) as unknown };
  } catch (e) {
    return { ok: false, detail: (e as Error).message };
  }
}

/** A JSON text with object members in name order, so two equal values compare equal whatever their order. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(value, (_key, v: unknown) =>
    typeof v === "object" && v !== null && !Array.isArray(v)
      ? Object.fromEntries(Object.entries(v).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : v,
  );
}

/** A JSON text that does not parse always counts as an edit. */
function sameValue(a: Draft, b: Draft): boolean {
  const va = valueOf(a);
  const vb = valueOf(b);
  return va.ok && vb.ok && canonicalJson(va.value) === canonicalJson(vb.value);
}

/** Replaces the element with `key` in a list. */
function patch<T extends { key: string }>(list: T[], key: string, change: (item: T) => T): T[] {
  return list.map((item) => (item.key === key ? change(item) : item));
}

const LOCAL: Workspace = { id: "local", display_name: "Local", kind: "local", remote_host_id: null, status: "local" };

function hostWorkspace(h: RemoteHost): Workspace {
  return { id: `remote:${h.id}`, display_name: h.alias, kind: "remote", remote_host_id: h.id, status: "idle" };
}

/** Unsaved edits left behind when the view was switched away, brought back when it shows again. */
interface Kept {
  workspace: string;
  saved: Draft;
  draft: Draft;
  base: unknown;
}

interface Props {
  /** Changes when another part of the page rewrote settings.json (the reply language's hook). */
  revision?: number;
}

/** The hooks section of Claude Code's user settings: events, their matchers and commands. */
export function HooksEditor({ revision = 0 }: Props) {
  const { t } = useI18n();
  const [confirm, confirmDialog] = useConfirm();
  const caps = useCapabilities();
  const [workspaces, setWorkspaces] = useState<Workspace[]>([]);
  // Read once; unmounting replaces it (StrictMode mounts twice, so it is not taken away here).
  const [restored] = useState(() => keptEdits<Kept>("hooks"));
  const [workspace, setWorkspace] = useState(restored?.workspace ?? "local");
  const [saved, setSaved] = useState<Draft | null>(restored?.saved ?? null);
  /** The value as last read or written: a save first checks that nobody changed it since. */
  const base = useRef<unknown>(restored?.base);
  const [draft, setDraft] = useState<Draft | null>(restored?.draft ?? null);
  const { busy, error, run, read, setError } = useGuardedRun();
  const [notice, setNotice] = useState<string | null>(null);
  const [problems, setProblems] = useState<HookProblem[]>([]);
  const [jsonProblem, setJsonProblem] = useState<string | null>(null);
  const [adding, setAdding] = useState<string>("");
  const loadSeq = useRef(0);

  const dirty = draft !== null && saved !== null && !sameValue(draft, saved);

  // Remote hosts are offered when the back end lists workspaces, or at least its saved hosts.
  useEffect(() => {
    if (!caps) return;
    if (caps.has("list_workspaces")) {
      void read(async () => setWorkspaces(await listWorkspaces()));
    } else if (caps.has("list_remote_hosts")) {
      void read(async () => {
        const hosts = await listRemoteHosts();
        setWorkspaces(hosts.length > 0 ? [LOCAL, ...hosts.map(hostWorkspace)] : []);
      });
    }
  }, [caps, read]);

  const load = useCallback(
    (ws: string) => {
      const seq = ++loadSeq.current;
      setError(null);
      setNotice(null);
      setProblems([]);
      setJsonProblem(null);
      setSaved(null);
      setDraft(null);
      // Only the last load shows what it read, or why it failed.
      void read(async () => {
        let value: Awaited<ReturnType<typeof getClaudeHooks>>;
        try {
          value = await getClaudeHooks(ws);
        } catch (e) {
          if (seq === loadSeq.current) throw e;
          return;
        }
        if (seq !== loadSeq.current) return;
        const d = draftOf(value);
        base.current = value;
        setSaved(d);
        setDraft(d);
      });
    },
    [read, setError],
  );
  useEffect(() => {
    if (!restored) load("local");
  }, [load, restored]);

  const latest = useRef<Kept | null>(null);
  latest.current = dirty && saved && draft ? { workspace, saved, draft, base: base.current } : null;
  useEffect(
    () => () => {
      keepEdits("hooks", latest.current);
    },
    [],
  );

  // A change written beside this editor shows at once unless it would replace edits.
  const seenRevision = useRef(revision);
  useEffect(() => {
    if (revision === seenRevision.current) return;
    seenRevision.current = revision;
    if (!dirty) load(workspace);
  }, [revision, dirty, load, workspace]);

  /** Runs `go` once unsaved edits may be dropped: at once when there are none, else after a question. */
  const leaving = async (go: () => void) => {
    if (dirty && !(await confirm(t("claudeSettings.discard"), t("claudeSettings.discardConfirm")))) return;
    go();
  };

  const setModel = (change: (m: HooksModel) => HooksModel) =>
    setDraft((d) => (d && d.mode === "form" ? { mode: "form", model: change(d.model) } : d));
  const setEvent = (key: string, change: (e: HookEvent) => HookEvent) =>
    setModel((m) => ({ events: patch(m.events, key, change) }));
  const setEntry = (ev: string, key: string, change: (e: HookEntry) => HookEntry) =>
    setEvent(ev, (e) => ({ ...e, entries: patch(e.entries, key, change) }));
  const setCommand = (ev: string, en: string, key: string, change: (c: HookCommand) => HookCommand) =>
    setEntry(ev, en, (e) => ({ ...e, commands: patch(e.commands, key, change) }));

  // A command just added takes the keyboard, so adding and typing need no mouse.
  const pendingFocus = useRef<string | null>(null);
  const focusOn = <T extends { key: string }>(c: T): T => {
    pendingFocus.current = `${c.key}-command`;
    return c;
  };
  useEffect(() => {
    if (!pendingFocus.current) return;
    document.getElementById(pendingFocus.current)?.focus();
    pendingFocus.current = null;
  });

  /** Removing a hook this workbench installed is asked first: it switches that feature off. */
  const remove = async (managed: boolean, go: () => void) => {
    if (managed && !(await confirm(t("hooks.managedRemove"), t("hooks.remove")))) return;
    go();
  };

  const save = async () => {
    if (!draft || busy) return;
    setNotice(null);
    setError(null);
    if (draft.mode === "form") {
      const found = validateHooks(draft.model);
      setProblems(found);
      if (found.length > 0) return;
    }
    const v = valueOf(draft);
    if (!v.ok) {
      setJsonProblem(t("hooks.error.json", { detail: v.detail }));
      return;
    }
    setJsonProblem(null);
    // The whole member is replaced: a hook added meanwhile (by the reply
    // language, or by hand) would vanish without this question.
    let changed = false;
    const fetched = await run(async () => {
      const now = await getClaudeHooks(workspace);
      changed = canonicalJson(now) !== canonicalJson(base.current);
      return true;
    });
    if (!fetched) return;
    if (changed && !(await confirm(t("hooks.changedMeanwhile"), t("hooks.overwrite")))) return;
    await run(async () => {
      await setClaudeHooks(workspace, v.value);
      base.current = v.value;
      setNotice(t("hooks.saved"));
      const d = draftOf(v.value);
      setSaved(d);
      setDraft(d);
    });
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (isSaveKey(e)) {
      e.preventDefault();
      void save();
    }
  };

  const problemsAt = (key: string) => problems.filter((p) => p.at === key);
  const problemList = (at: string, id: string) => {
    const list = problemsAt(at);
    if (list.length === 0) return null;
    return (
      <ul className="field-problems form-error" id={id} role="alert">
        {list.map((p) => (
          <li key={p.message}>{t(p.message, p.vars)}</li>
        ))}
      </ul>
    );
  };

  const present = useMemo(
    () => new Set(draft?.mode === "form" ? draft.model.events.map((e) => e.name) : []),
    [draft],
  );
  const addable = HOOK_EVENTS.filter((name) => !present.has(name));
  const toAdd = addable.includes(adding as (typeof HOOK_EVENTS)[number]) ? adding : (addable[0] ?? "");

  const workspaceOptions =
    workspaces.length > 0
      ? workspaces.map((w) => ({ value: w.id, label: w.kind === "local" ? t("hooks.workspace.local") : w.display_name }))
      : [{ value: "local", label: t("hooks.workspace.local") }];

  return (
    <FormSection id="claude-hooks" title={t("hooks.title")} description={t("hooks.hint")}>
      <div className="claude-hooks" onKeyDown={onKeyDown}>
      {workspaceOptions.length > 1 && (
        <Field id="hooks-workspace" label={t("hooks.workspace")}>
          <Picker
            id="hooks-workspace"
            testId="hooks-workspace"
            value={workspace}
            options={workspaceOptions}
            onChange={(ws) =>
              void leaving(() => {
                setWorkspace(ws);
                load(ws);
              })
            }
          />
        </Field>
      )}
      <FormError text={error} />
      <FormNotice text={notice} />
      {draft === null && !error && <p className="muted">{t("view.loading")}</p>}

      {draft?.mode === "json" && (
        <div className="field-wide">
          <p className="warning">{t("hooks.json.notice")}</p>
          <Field id="hooks-json" label={t("hooks.json.label")}>
          <textarea
            id="hooks-json"
            className="mono"
            rows={12}
            spellCheck={false}
            value={draft.text}
            aria-invalid={jsonProblem !== null}
            aria-describedby={jsonProblem ? "hooks-json-problem" : undefined}
            onChange={(e) => setDraft({ mode: "json", text: e.target.value })}
          />
          {jsonProblem && (
            <p id="hooks-json-problem" className="form-error" role="alert">
              {jsonProblem}
            </p>
          )}
          </Field>
        </div>
      )}

      {draft?.mode === "form" && (
        <>
          {draft.model.events.length === 0 && <p className="empty">{t("hooks.empty")}</p>}
          {draft.model.events.map((ev) => (
            <fieldset key={ev.key} className="hook-event" data-testid={`hook-event-${ev.name}`}>
              <legend>{ev.name}</legend>
              {ev.entries.map((en, ei) => (
                <div key={en.key} className="hook-entry" role="group" aria-label={t("hooks.entryLabel", { event: ev.name, n: ei + 1 })}>
                  <div className="hook-row">
                    <Field id={`${en.key}-matcher`} label={t("hooks.matcher")}>
                      <input
                        id={`${en.key}-matcher`}
                        className="mono"
                        value={en.matcher}
                        placeholder={t("hooks.matcherPlaceholder")}
                        spellCheck={false}
                        aria-invalid={problemsAt(en.key).length > 0}
                        aria-describedby={problemsAt(en.key).length > 0 ? `${en.key}-problems` : undefined}
                        onChange={(e) => setEntry(ev.key, en.key, (x) => ({ ...x, matcher: e.target.value }))}
                      />
                    </Field>
                    <Button
                      className="icon-text"
                      onClick={() =>
                        void remove(entryHasManaged(en), () =>
                          setEvent(ev.key, (x) => ({ ...x, entries: x.entries.filter((y) => y.key !== en.key) })),
                        )
                      }
                    >
                      <Trash2 size={14} aria-hidden="true" /> {t("hooks.removeEntry")}
                    </Button>
                  </div>
                  {problemList(en.key, `${en.key}-problems`)}
                  {en.commands.map((c, ci) => (
                    <div key={c.key} className="hook-command">
                      {c.kind === "command" ? (
                        <div className="hook-row">
                          <Field id={`${c.key}-command`} label={t("hooks.command", { n: ci + 1 })}>
                            <input
                              id={`${c.key}-command`}
                              className="mono"
                              value={c.command}
                              spellCheck={false}
                              aria-invalid={problemsAt(c.key).length > 0}
                              aria-describedby={problemsAt(c.key).length > 0 ? `${c.key}-problems` : undefined}
                              onChange={(e) =>
                                setCommand(ev.key, en.key, c.key, (x) => (x.kind === "command" ? { ...x, command: e.target.value } : x))
                              }
                            />
                          </Field>
                          <Field id={`${c.key}-timeout`} label={t("hooks.timeout")}>
                            <input
                              id={`${c.key}-timeout`}
                              className="hook-timeout"
                              inputMode="numeric"
                              value={c.timeout}
                              placeholder={t("hooks.timeoutPlaceholder")}
                              onChange={(e) =>
                                setCommand(ev.key, en.key, c.key, (x) => (x.kind === "command" ? { ...x, timeout: e.target.value } : x))
                              }
                            />
                          </Field>
                          {isManaged(c) && <span className="badge">{t("hooks.managed")}</span>}
                        </div>
                      ) : (
                        <div className="hook-row">
                          <span>{t("hooks.other", { type: String(c.raw.type ?? "?") })}</span>
                          <code className="hook-raw">{JSON.stringify(c.raw)}</code>
                        </div>
                      )}
                      <Button
                        className="icon-text"
                        aria-label={t("hooks.removeCommandN", { n: ci + 1 })}
                        onClick={() =>
                          void remove(isManaged(c), () =>
                            setEntry(ev.key, en.key, (x) => ({ ...x, commands: x.commands.filter((y) => y.key !== c.key) })),
                          )
                        }
                      >
                        <Trash2 size={14} aria-hidden="true" />
                      </Button>
                      {problemList(c.key, `${c.key}-problems`)}
                    </div>
                  ))}
                  <Button
                    className="icon-text"
                    onClick={() => {
                      const c = focusOn(newCommand());
                      setEntry(ev.key, en.key, (x) => ({ ...x, commands: [...x.commands, c] }));
                    }}
                  >
                    <Plus size={14} aria-hidden="true" /> {t("hooks.addCommand")}
                  </Button>
                </div>
              ))}
              <div className="hook-actions">
                <Button
                  className="icon-text"
                  onClick={() => {
                    const e = newEntry();
                    focusOn(e.commands[0]!);
                    setEvent(ev.key, (x) => ({ ...x, entries: [...x.entries, e] }));
                  }}
                >
                  <Plus size={14} aria-hidden="true" /> {t("hooks.addEntry")}
                </Button>
                <Button
                  className="icon-text"
                  onClick={() =>
                    void remove(eventHasManaged(ev), () => setModel((m) => ({ events: m.events.filter((x) => x.key !== ev.key) })))
                  }
                >
                  <Trash2 size={14} aria-hidden="true" /> {t("hooks.removeEvent", { event: ev.name })}
                </Button>
              </div>
            </fieldset>
          ))}
          {addable.length > 0 && (
            <div className="hook-actions">
              <Picker
                label={t("hooks.newEvent")}
                testId="hooks-new-event"
                value={toAdd}
                options={addable.map((name) => ({ value: name, label: name }))}
                onChange={setAdding}
              />
              <Button
                className="icon-text"
                onClick={() => {
                  if (!toAdd) return;
                  const e = newEvent(toAdd);
                  focusOn(e.entries[0]!.commands[0]!);
                  setModel((m) => ({ events: [...m.events, e] }));
                }}
              >
                <Plus size={14} aria-hidden="true" /> {t("hooks.addEvent")}
              </Button>
            </div>
          )}
          {problems.length > 0 && <p className="form-error" role="alert">{t("hooks.error.summary")}</p>}
        </>
      )}

      {dirty && <p className="form-help">{t("claudeSettings.unsaved")}</p>}
      <FormActions>
        <Button className="icon-text" disabled={busy} onClick={() => void leaving(() => load(workspace))}>
          <RotateCcw size={14} aria-hidden="true" /> {t("hooks.reload")}
        </Button>
        <Button variant="primary" className="icon-text" disabled={!dirty || busy} onClick={() => void save()}>
          <Save size={14} aria-hidden="true" /> {t("hooks.save")}
        </Button>
      </FormActions>
      {confirmDialog}
      </div>
    </FormSection>
  );
}
