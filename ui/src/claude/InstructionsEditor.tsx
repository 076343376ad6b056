import { FolderOpen, Save } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { readClaudeMd, writeClaudeMd } from "../api/claudeChat";
import { DirectoryField } from "../components/DirectoryField";
import { Picker } from "../components/Picker";
import { useErrorText } from "../errors/errorText";
import { useI18n } from "../i18n";
import { keepEdits, keptEdits } from "./keptEdits";
import { useConfirm } from "../main/useConfirm";
import { fileNameProblem, isSaveKey, joinPath } from "./checks";
import { FormError } from "../components/form";

type Scope = "user" | "project";

/** The file open in the editor: where it lives and what it held when read or last saved. */
interface Opened {
  dir: string;
  name: string;
  saved: string;
}

/** Unsaved edits left behind when the view was switched away, brought back when it shows again. */
interface Kept {
  scope: Scope;
  project: string;
  name: string;
  opened: Opened;
  text: string;
}

interface Props {
  /** Claude Code's configuration directory (where the user's own instructions live); null while unknown. */
  configDir: string | null;
}

/** The user's and a project's instruction files (CLAUDE.md and the like). */
export function InstructionsEditor({ configDir }: Props) {
  const { t } = useI18n();
  const errorText = useErrorText();
  const [confirm, confirmDialog] = useConfirm();
  // Read once; unmounting replaces it (StrictMode mounts twice, so it is not taken away here).
  const [restored] = useState(() => keptEdits<Kept>("instructions"));
  const [scope, setScope] = useState<Scope>(restored?.scope ?? "user");
  const [project, setProject] = useState(restored?.project ?? "");
  const [name, setName] = useState(restored?.name ?? "CLAUDE.md");
  const [opened, setOpened] = useState<Opened | null>(restored?.opened ?? null);
  const [text, setText] = useState(restored?.text ?? "");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const dirty = opened !== null && text !== opened.saved;
  const latest = useRef<Kept | null>(null);
  latest.current = dirty && opened ? { scope, project, name, opened, text } : null;
  useEffect(
    () => () => {
      keepEdits("instructions", latest.current);
    },
    [],
  );

  const open = async (e?: FormEvent) => {
    e?.preventDefault();
    setNotice(null);
    const dir = scope === "user" ? configDir : project.trim();
    if (!dir) {
      setError(t(scope === "user" ? "claudeSettings.md.error.noConfigDir" : "claudeSettings.md.error.noProject"));
      return;
    }
    const problem = fileNameProblem(name);
    if (problem) {
      setError(t(problem));
      return;
    }
    if (dirty && !(await confirm(t("claudeSettings.discard"), t("claudeSettings.discardConfirm")))) return;
    setError(null);
    setBusy(true);
    readClaudeMd(dir, name)
      .then((content) => {
        setOpened({ dir, name, saved: content });
        setText(content);
      })
      .catch((err) => setError(errorText(err)))
      .finally(() => setBusy(false));
  };

  const save = () => {
    if (!opened || busy) return;
    setError(null);
    setNotice(null);
    setBusy(true);
    const content = text;
    writeClaudeMd(opened.dir, opened.name, content)
      .then(() => {
        setOpened({ ...opened, saved: content });
        setNotice(t("claudeSettings.md.saved", { path: joinPath(opened.dir, opened.name) }));
      })
      .catch((err) => setError(errorText(err)))
      .finally(() => setBusy(false));
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (isSaveKey(e)) {
      e.preventDefault();
      save();
    }
  };

  return (
    <section aria-labelledby="claude-md" className="claude-md">
      <h2 id="claude-md">{t("claudeSettings.md.title")}</h2>
      <p className="hint">{t("claudeSettings.md.hint")}</p>
      <form onSubmit={(e) => void open(e)} aria-label={t("claudeSettings.md.openForm")}>
        <div className="field">
          <label htmlFor="claude-md-scope">{t("claudeSettings.md.scope")}</label>
          <Picker
            id="claude-md-scope"
            testId="claude-md-scope"
            value={scope}
            options={[
              { value: "user", label: t("claudeSettings.md.scope.user") },
              { value: "project", label: t("claudeSettings.md.scope.project") },
            ]}
            onChange={(v) => setScope(v === "project" ? "project" : "user")}
          />
        </div>
        {scope === "project" && (
          <DirectoryField id="claude-md-project" label={t("claudeSettings.md.project")} value={project} onChange={setProject} />
        )}
        <div className="field">
          <label htmlFor="claude-md-name">{t("claudeSettings.md.fileName")}</label>
          <input id="claude-md-name" className="mono" value={name} spellCheck={false} onChange={(e) => setName(e.target.value)} />
        </div>
        <button type="submit" className="icon-text" disabled={busy}>
          <FolderOpen size={14} aria-hidden="true" /> {t("claudeSettings.md.open")}
        </button>
      </form>
      <FormError text={error} />
      {notice && <p role="status">{notice}</p>}
      {opened && (
        <div className="claude-md-editor" onKeyDown={onKeyDown}>
          <label htmlFor="claude-md-text">
            {t("claudeSettings.md.editing")} <code data-testid="claude-md-path">{joinPath(opened.dir, opened.name)}</code>
          </label>
          <textarea id="claude-md-text" className="mono" rows={16} value={text} onChange={(e) => setText(e.target.value)} />
          <div className="hook-actions">
            <button type="button" className="primary icon-text" disabled={!dirty || busy} onClick={save}>
              <Save size={14} aria-hidden="true" /> {t("claudeSettings.md.save")}
            </button>
            {dirty && <span className="muted">{t("claudeSettings.unsaved")}</span>}
          </div>
        </div>
      )}
      {confirmDialog}
    </section>
  );
}
