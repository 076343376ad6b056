import { useI18n } from "../i18n";
import { pickDirectory } from "../api/system";
import { useGuardedRun } from "../errors/errorText";
import { typedOverPrefill } from "./typedPath";

interface DirectoryFieldProps {
  id: string;
  label: string;
  value: string;
  onChange(value: string): void;
  placeholder?: string;
  autoFocus?: boolean;
  /** The value is the program's own suggestion: a path typed after it replaces it. */
  prefilled?: boolean;
}

/** A directory typed by hand, or picked with the desktop's folder dialog. */
export function DirectoryField({ id, label, value, onChange, placeholder, autoFocus, prefilled = false }: DirectoryFieldProps) {
  const { t } = useI18n();
  const { busy: picking, error, run } = useGuardedRun();

  const browse = () =>
    void run(async () => {
      const picked = await pickDirectory(value.trim() === "" ? undefined : value.trim());
      // A cancelled dialog changes nothing.
      if (picked !== null) onChange(picked);
    });

  return (
    <div className="directory-field">
      <label htmlFor={id}>{label}</label>
      <div className="directory-field-row">
        <input
          id={id}
          data-testid={id}
          type="text"
          value={value}
          placeholder={placeholder}
          spellCheck={false}
          autoComplete="off"
          data-autofocus={autoFocus ? true : undefined}
          onChange={(e) => onChange(prefilled ? typedOverPrefill(value, e.target.value) : e.target.value)}
        />
        <button type="button" data-testid={`${id}-browse`} disabled={picking} onClick={browse}>
          {t("directory.browse")}
        </button>
      </div>
      {error && (
        <p role="alert" className="dialog-error">
          {error}
        </p>
      )}
    </div>
  );
}
