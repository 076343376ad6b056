// The project folder of the Git, Files and Tasks views: typed (with "~" for
// the home directory, as every folder field takes it), picked with the
// desktop's folder dialog, or chosen among the recent projects. A folder on
// this machine that does not exist is said under the field before the view
// tries to read it; an opened one goes first among the recent projects.
import { useCallback, useEffect, useState } from "react";
import { addRecentProject, listRecentProjects, type RecentProject } from "../api/recentProjects";
import { hasCommand } from "../api/capabilities";
import { directoryExists, localPathKind, pickDirectory } from "../api/system";
import { useGuardedRun } from "../errors/errorText";
import { useI18n } from "../i18n";
import { Picker } from "./Picker";
import { resolveTypedPath } from "./typedPath";

const RECENT_SHOWN = 12;

/** The folder a path is in: "/" for a name at the top. */
function parentFolder(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const at = trimmed.lastIndexOf("/");
  return at <= 0 ? "/" : trimmed.slice(0, at);
}

interface ProjectFieldProps {
  /** The input's test id; the buttons' are `${id}-browse`, `${id}-recent`, and `openTestId`. */
  id: string;
  label: string;
  placeholder?: string;
  value: string;
  onChange(value: string): void;
  /** Called with the resolved path of a folder that exists. */
  onOpen(path: string): void;
  openLabel: string;
  openTestId: string;
  /**
   * The folder is on this machine: "~", the folder dialog, the existence
   * check and the recent projects apply. A host's path is passed on as typed.
   */
  local: boolean;
  disabled?: boolean;
}

export function ProjectField({ id, label, placeholder, value, onChange, onOpen, openLabel, openTestId, local, disabled }: ProjectFieldProps) {
  const { t } = useI18n();
  const { busy: picking, error: problem, run, read, setError: setProblem } = useGuardedRun();
  const [recent, setRecent] = useState<RecentProject[]>([]);

  const loadRecent = useCallback(() => {
    if (!local) return;
    listRecentProjects().then(
      (list) => setRecent(list.slice(0, RECENT_SHOWN)),
      () => setRecent([]),
    );
  }, [local]);
  useEffect(loadRecent, [loadRecent]);

  const open = async (typed: string) => {
    setProblem(null);
    if (!local) {
      onOpen(typed.trim());
      return;
    }
    const path = await resolveTypedPath(typed);
    if (path === "") return;
    onChange(path);
    const exists = await read(() => directoryExists(path));
    if (exists === undefined) return;
    if (!exists) {
      // A file is no missing folder: said as what it is, with the folder it is in.
      const kind = (await hasCommand("local_path_kind")) ? await localPathKind(path).catch(() => "missing") : "missing";
      setProblem(kind === "file" ? t("projectField.isFile", { path, folder: parentFolder(path) }) : t("projectField.missing", { path }));
      return;
    }
    onOpen(path);
    // The list is a convenience: a failure to note the project changes nothing else.
    void addRecentProject(path).then(loadRecent, () => undefined);
  };

  const browse = () =>
    void run(async () => {
      const start = await resolveTypedPath(value);
      const picked = await pickDirectory(start === "" ? undefined : start);
      // A cancelled dialog changes nothing.
      if (picked !== null) void open(picked);
    });

  return (
    <div className="project-field">
      <div className="project-field-row">
        <input
          data-testid={id}
          aria-label={label}
          aria-invalid={problem ? true : undefined}
          aria-describedby={problem ? `${id}-problem` : undefined}
          placeholder={placeholder}
          value={value}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            e.preventDefault();
            void open(value);
          }}
        />
        {local && (
          <button type="button" data-testid={`${id}-browse`} disabled={picking || disabled} onClick={browse}>
            {t("directory.browse")}
          </button>
        )}
        <button type="button" data-testid={openTestId} disabled={disabled || value.trim() === ""} onClick={() => void open(value)}>
          {openLabel}
        </button>
        {local && (
          <Picker
            testId={`${id}-recent`}
            label={t("projectField.recent")}
            value=""
            disabled={recent.length === 0}
            options={[
              { value: "", label: recent.length === 0 ? t("projectField.recentEmpty") : t("projectField.recent") },
              ...recent.map((r) => ({ value: r.path, label: r.path })),
            ]}
            onChange={(path) => {
              if (path !== "") void open(path);
            }}
          />
        )}
      </div>
      {problem && (
        <p className="form-error" role="alert" id={`${id}-problem`} data-testid={`${id}-problem`}>
          {problem}
        </p>
      )}
    </div>
  );
}
