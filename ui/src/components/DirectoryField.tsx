import { useState } from "react";
import { useI18n } from "../i18n";
import { invoke, type InvokeError } from "../ipc/invoke";

interface DirectoryFieldProps {
  id: string;
  label: string;
  value: string;
  onChange(value: string): void;
  placeholder?: string;
  autoFocus?: boolean;
}

/** A directory typed by hand, or picked with the desktop's folder dialog. */
export function DirectoryField({ id, label, value, onChange, placeholder, autoFocus }: DirectoryFieldProps) {
  const { t } = useI18n();
  const [error, setError] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);

  const browse = () => {
    setPicking(true);
    setError(null);
    const args: Record<string, unknown> = { directory: true };
    if (value.trim() !== "") args.defaultPath = value.trim();
    invoke<unknown>("plugin:dialog|open", args)
      .then((picked) => {
        // A cancelled dialog answers null and changes nothing.
        if (typeof picked === "string") onChange(picked);
        else if (Array.isArray(picked) && typeof picked[0] === "string") onChange(picked[0]);
      })
      .catch((e: InvokeError) => setError(e.message))
      .finally(() => setPicking(false));
  };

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
          onChange={(e) => onChange(e.target.value)}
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
