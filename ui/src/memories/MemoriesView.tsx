import { useCallback, useEffect, useId, useState } from "react";
import {
  buildMemoryPrompt,
  deleteMemory,
  generateAiMemory,
  MEMORY_CHUNK_EVENT,
  listMemories,
  saveMemory,
  updateMemory,
  type ProjectMemory,
} from "./api";
import { Button, Field, FormError, FormSection } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { listen } from "../ipc/events";
import "./memories.css";

const PROJECT_KEY = "memories-project";

interface Draft {
  title: string;
  content: string;
  category: string;
  tags: string;
}
const EMPTY: Draft = { title: "", content: "", category: "", tags: "" };
const PROVIDERS = ["claude-code", "codex", "gemini"] as const;

function MemoryForm({
  initial,
  onSave,
  onCancel,
  testId,
}: {
  initial: Draft;
  onSave: (d: Draft) => Promise<void>;
  onCancel?: () => void;
  testId: string;
}) {
  const { t } = useI18n();
  const [d, setD] = useState(initial);
  // The same form shows for a new memory and for each one edited: its fields' ids are its own.
  const id = useId();
  const set = (k: keyof Draft) => (e: { target: { value: string } }) => setD((x) => ({ ...x, [k]: e.target.value }));
  return (
    <form
      className="memories-form"
      data-testid={testId}
      onSubmit={(e) => {
        e.preventDefault();
        void onSave(d).then(() => setD(initial));
      }}
    >
      {/* Each field keeps its name as aria-label too: the label above shows it, scripts and readers find the field by it. */}
      <Field id={`${id}-title`} label={t("memories.titleField")}>
        <input id={`${id}-title`} aria-label={t("memories.titleField")} value={d.title} onChange={set("title")} />
      </Field>
      <Field id={`${id}-content`} label={t("memories.contentField")}>
        <textarea id={`${id}-content`} aria-label={t("memories.contentField")} value={d.content} onChange={set("content")} />
      </Field>
      <div className="form-row">
        <Field id={`${id}-category`} label={t("memories.category")}>
          <input id={`${id}-category`} aria-label={t("memories.category")} value={d.category} onChange={set("category")} />
        </Field>
        <Field id={`${id}-tags`} label={t("memories.tags")}>
          <input id={`${id}-tags`} aria-label={t("memories.tags")} value={d.tags} onChange={set("tags")} />
        </Field>
      </div>
      <div className="memories-actions">
        <Button variant="primary" type="submit" disabled={d.title.trim() === "" || d.content.trim() === ""}>
          {t("memories.save")}
        </Button>
        {onCancel && <Button onClick={onCancel}>{t("memories.cancel")}</Button>}
      </div>
    </form>
  );
}

/** One project's memories: list, add, edit and delete them, and see the block a new session is given. */
export function MemoriesView() {
  const { t } = useI18n();
  const [draft, setDraft] = useState(() => localStorage.getItem(PROJECT_KEY) ?? "");
  const [project, setProject] = useState(draft);
  const [memories, setMemories] = useState<ProjectMemory[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const { error, run } = useGuardedRun();
  const [sessionId, setSessionId] = useState("");
  const [provider, setProvider] = useState<string>(PROVIDERS[0]);
  const [generating, setGenerating] = useState<string | null>(null);
  const [generated, setGenerated] = useState<Draft | null>(null);

  const refresh = useCallback(async () => {
    if (project.trim() === "") return setMemories([]);
    setMemories(await listMemories(project));
  }, [project]);
  useEffect(() => {
    void run(refresh);
  }, [refresh, run]);

  const open = () => {
    localStorage.setItem(PROJECT_KEY, draft.trim());
    setPreview(null);
    setProject(draft.trim());
  };
  const act = (work: () => Promise<unknown>) =>
    run(async () => {
      await work();
      await refresh();
    });
  const optional = (s: string) => (s.trim() === "" ? undefined : s.trim());
  const generate = () =>
    run(async () => {
      const id = sessionId.trim();
      setGenerated(null);
      setGenerating("");
      const stop = listen<string>(MEMORY_CHUNK_EVENT, (text) => setGenerating(text));
      try {
        const text = await generateAiMemory(id, project, provider);
        // Kept only when the user saves it: the form below is filled with it.
        setGenerated({ title: t("memories.generatedTitle", { id }), content: text, category: "summary", tags: "ai" });
      } finally {
        stop();
        setGenerating(null);
      }
    });

  return (
    <section className="memories-view" data-testid="memories-view">
      <h1>{t("view.memories.title")}</h1>
      <form
        className="memories-open"
        onSubmit={(e) => {
          e.preventDefault();
          if (draft.trim() !== "") open();
        }}
      >
        <Field id="memories-project" label={t("memories.project")}>
          <input id="memories-project" data-testid="memories-project" value={draft} onChange={(e) => setDraft(e.target.value)} />
        </Field>
        <Button variant="primary" type="submit" data-testid="memories-open" disabled={draft.trim() === ""}>
          {t("memories.load")}
        </Button>
        <Button
          data-testid="memories-preview"
          disabled={project === ""}
          onClick={() => void run(async () => setPreview(await buildMemoryPrompt(project)))}
        >
          {t("memories.preview")}
        </Button>
      </form>
      <FormError text={error} />
      {preview !== null && (
        <pre className="memories-preview" data-testid="memories-preview-text">
          {preview === "" ? t("memories.previewEmpty") : preview}
        </pre>
      )}
      {project !== "" && (
        <FormSection id="memories-add-section" title={t("memories.add")}>
          <MemoryForm
            testId="memories-add"
            initial={EMPTY}
            onSave={(d) =>
              act(() =>
                saveMemory({
                  project_path: project,
                  title: d.title.trim(),
                  content: d.content,
                  category: optional(d.category),
                  tags: optional(d.tags),
                }),
              )
            }
          />
        </FormSection>
      )}
      {project !== "" && (
        <FormSection id="memories-generate" title={t("memories.generate")} testId="memories-generate">
          <div className="form-row">
            <Field id="memories-session-id" label={t("memories.sessionId")}>
              <input
                id="memories-session-id"
                aria-label={t("memories.sessionId")}
                data-testid="memories-session-id"
                value={sessionId}
                onChange={(e) => setSessionId(e.target.value)}
              />
            </Field>
            <Field id="memories-provider" label={t("memories.provider")}>
              <select id="memories-provider" aria-label={t("memories.provider")} value={provider} onChange={(e) => setProvider(e.target.value)}>
                {PROVIDERS.map((p) => (
                  <option key={p} value={p}>
                    {p}
                  </option>
                ))}
              </select>
            </Field>
          </div>
          <Button
            variant="primary"
            data-testid="memories-generate-run"
            disabled={sessionId.trim() === "" || generating !== null}
            onClick={() => void generate()}
          >
            {generating !== null ? t("memories.generating") : t("memories.generateRun")}
          </Button>
          {generating && <pre className="memories-preview">{generating}</pre>}
          {generated && (
            <MemoryForm
              key={generated.content}
              testId="memories-generated"
              initial={generated}
              onCancel={() => setGenerated(null)}
              onSave={(d) =>
                act(async () => {
                  await saveMemory({
                    project_path: project,
                    title: d.title.trim(),
                    content: d.content,
                    category: optional(d.category),
                    tags: optional(d.tags),
                    source_session_id: sessionId.trim(),
                  });
                  setGenerated(null);
                })
              }
            />
          )}
        </FormSection>
      )}
      {memories.length === 0 && project !== "" && <p>{t("memories.empty")}</p>}
      <ul className="memories-list" data-testid="memories-list">
        {memories.map((m) => (
          <li key={m.id} data-testid={`memory-${m.id}`}>
            {editing === m.id ? (
              <MemoryForm
                testId={`memory-edit-${m.id}`}
                initial={{ title: m.title, content: m.content, category: m.category, tags: m.tags }}
                onCancel={() => setEditing(null)}
                onSave={(d) =>
                  act(async () => {
                    await updateMemory(m.id, { title: d.title.trim(), content: d.content, category: d.category, tags: d.tags });
                    setEditing(null);
                  })
                }
              />
            ) : (
              <>
                <div className="memories-head">
                  <strong>{m.title}</strong>
                  <span className="memories-meta">
                    {m.category}
                    {m.tags !== "" && ` · ${m.tags}`} · {m.updated_at}
                    {m.is_auto && ` · ${t("memories.auto")}`}
                  </span>
                </div>
                <div className="memories-content">{m.content}</div>
                {m.source_session_title && (
                  <div className="memories-meta">{t("memories.source", { title: m.source_session_title })}</div>
                )}
                <div className="memories-actions">
                  <Button data-testid={`memory-edit-button-${m.id}`} onClick={() => setEditing(m.id)}>
                    {t("memories.edit")}
                  </Button>
                  <Button variant="danger" data-testid={`memory-delete-${m.id}`} onClick={() => void act(() => deleteMemory(m.id))}>
                    {t("memories.delete")}
                  </Button>
                </div>
              </>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
