import { FolderOpen, Save } from "lucide-react";
import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { readClaudeMd, writeClaudeMd } from "../api/claudeChat";
import { DirectoryField } from "../components/DirectoryField";
import { Picker } from "../components/Picker";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { keepEdits, keptEdits } from "./keptEdits";
import { useConfirm } from "../main/useConfirm";
import { fileNameProblem, isSaveKey, joinPath } from "./checks";
import { Button, Field, FormActions, FormError, FormNotice, FormSection } from "../components/form";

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
  const [confirm, confirmDialog] = useConfirm();
  // Read once; unmounting replaces it (StrictMode mounts twice, so it is not taken away here).
  const [restored] = useState(() => keptEdits<Kept>("instructions"));
  const [scope, setScope] = useState<Scope>(restored?.scope ?? "user");
  const [project, setProject] = useState(restored?.project ?? "");
  const [name, setName] = useState(restored?.name ?? "CLAUDE.md");
  const [opened, setOpened] = useState<Opened | null>(restored?.opened ?? null);
  const [text, setText] = useState(restored?.text ?? "");
  const [notice, setNotice] = useState<string | null>(null);
  const { busy, error, run, setError } = useGuardedRun();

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
    await run(async () => {
      const content = await readClaudeMd(dir, name);
      setOpened({ dir, name, saved: content });
      setText(content);
    });
  };

  const save = () => {
    if (!opened || busy) return;
    setNotice(null);
    const content = text;
    void run(async () => {
      await writeClaudeMd(opened.dir, opened.name, content);
      setOpened({ ...opened, saved: content });
      setNotice(t("claudeSettings.md.saved", { path: joinPath(opened.dir, opened.name) }));
    });
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (isSaveKey(e)) {
      e.preventDefault();
      save();
    }
  };

  return (
    <FormSection id="claude-md" title={t("claudeSettings.md.title")} description={t("claudeSettings.md.hint")}>
      <form onSubmit={(e) => void open(e)} aria-label={t("claudeSettings.md.openForm")}>
        <Field id="claude-md-scope" label={t("claudeSettings.md.scope")}>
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
        </Field>
        {scope === "project" && (
          <DirectoryField id="claude-md-project" label={t("claudeSettings.md.project")} value={project} onChange={setProject} />
        )}
        <Field id="claude-md-name" label={t("claudeSettings.md.fileName")}>
          <input id="claude-md-name" className="mono" value={name} spellCheck={false} onChange={(e) => setName(e.target.value)} />
        </Field>
        <FormError text={error} />
        <FormActions>
          <Button type="submit" className="icon-text" disabled={busy}>
            <FolderOpen size={14} aria-hidden="true" /> {t("claudeSettings.md.open")}
          </Button>
        </FormActions>
      </form>
      <FormNotice text={notice} />
      {opened && (
        <div className="claude-md-editor" onKeyDown={onKeyDown}>
          <Field
            id="claude-md-text"
            label={
              <>
                {t("claudeSettings.md.editing")} <code data-testid="claude-md-path">{joinPath(opened.dir, opened.name)}</code>
              </>
            }
            help={dirty ? t("claudeSettings.unsaved") : undefined}
          >
            <textarea id="claude-md-text" className="mono" rows={16} value={text} onChange={(e) => setText(e.target.value)} />
          </Field>
          <FormActions>
            <Button variant="primary" className="icon-text" disabled={!dirty || busy} onClick={save}>
              <Save size={14} aria-hidden="true" /> {t("claudeSettings.md.save")}
            </Button>
          </FormActions>
        </div>
      )}
      {confirmDialog}
    </FormSection>
  );
}
