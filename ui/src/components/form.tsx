// The one set of form parts every configuration view is built from: a label
// above its field, help under it, the error under the field it concerns,
// sections with headings, one primary action per form, and records as a
// table or as cards with their actions at the row's end.
import { createContext, useContext } from "react";
import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode, Ref } from "react";

interface SectionProps {
  id: string;
  title: ReactNode;
  description?: ReactNode;
  /** Actions beside the heading (add, refresh). */
  actions?: ReactNode;
  children?: ReactNode;
  testId?: string;
}

/** A group of fields or records under a heading. */
export function FormSection({ id, title, description, actions, children, testId }: SectionProps) {
  return (
    <section className="form-section" aria-labelledby={`${id}-title`} data-testid={testId}>
      <header className="form-section-head">
        <div>
          <h2 id={`${id}-title`}>{title}</h2>
          {description && <p className="form-help">{description}</p>}
        </div>
        {actions && <div className="form-section-actions">{actions}</div>}
      </header>
      {children}
    </section>
  );
}

interface FieldProps {
  /** The id of the control inside, which the label names. */
  id: string;
  label: ReactNode;
  help?: ReactNode;
  error?: ReactNode;
  children: ReactNode;
  /** A check box or switch: the label sits beside the control, not above it. */
  inline?: boolean;
}

/** One field: the label above it, help and then the error under it. */
export function Field({ id, label, help, error, children, inline }: FieldProps) {
  return (
    <div className={inline ? "form-field inline" : "form-field"} data-invalid={error ? true : undefined}>
      {inline ? (
        <label htmlFor={id} className="form-inline-label">
          {children}
          <span>{label}</span>
        </label>
      ) : (
        <>
          <label htmlFor={id}>{label}</label>
          {children}
        </>
      )}
      {help && (
        <p className="form-help" id={`${id}-help`}>
          {help}
        </p>
      )}
      {error && (
        <p className="form-error" role="alert" id={`${id}-error`} data-testid={`${id}-error`}>
          {error}
        </p>
      )}
    </div>
  );
}

type SearchBoxProps = Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "aria-label"> & {
  /** The box's name for assistive technology; the placeholder says what it finds. */
  label: string;
  ref?: Ref<HTMLInputElement>;
};

/**
 * A search box over a list or an output: no label above it (the list is what
 * it searches), a name all the same, and the browser's search-field keys
 * (Escape empties it).
 */
export function SearchBox({ label, ...rest }: SearchBoxProps) {
  return <input type="search" aria-label={label} {...rest} />;
}

type Variant = "primary" | "secondary" | "danger" | "quiet";

/** A button of the form style; `secondary` unless said otherwise. */
export function Button({ variant = "secondary", className, type = "button", ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant }) {
  const classes = [`btn`, `btn-${variant}`, variant === "primary" ? "primary" : variant === "danger" ? "danger" : ""];
  if (className) classes.push(className);
  return <button type={type} className={classes.filter(Boolean).join(" ")} {...rest} />;
}

/** The form's buttons, the primary one last. */
export function FormActions({ children }: { children: ReactNode }) {
  return <div className="form-actions">{children}</div>;
}

export interface Column<T> {
  key: string;
  header: ReactNode;
  cell(row: T): ReactNode;
  /** Monospace text (paths, commands, ids). */
  mono?: boolean;
}

interface RecordTableProps<T> {
  columns: readonly Column<T>[];
  rows: readonly T[];
  rowKey(row: T): string;
  /** The row's actions, shown at its end. */
  actions?(row: T): ReactNode;
  actionsHeader?: ReactNode;
  empty?: ReactNode;
  label: string;
  testId?: string;
  rowTestId?(row: T): string;
}

/** Records as a table, their actions at each row's end; the empty state says what to do. */
export function RecordTable<T>({ columns, rows, rowKey, actions, actionsHeader, empty, label, testId, rowTestId }: RecordTableProps<T>) {
  if (rows.length === 0 && empty) return <p className="form-empty">{empty}</p>;
  return (
    <table className="record-table" aria-label={label} data-testid={testId}>
      <thead>
        <tr>
          {columns.map((c) => (
            <th key={c.key} scope="col">
              {c.header}
            </th>
          ))}
          {actions && <th scope="col" className="record-actions">{actionsHeader ?? ""}</th>}
        </tr>
      </thead>
      <tbody>
        {rows.map((row) => (
          <tr key={rowKey(row)} data-testid={rowTestId?.(row)}>
            {columns.map((c) => (
              <td key={c.key} className={c.mono ? "mono" : undefined}>
                {c.cell(row)}
              </td>
            ))}
            {actions && <td className="record-actions">{actions(row)}</td>}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

interface RecordCardProps {
  title: ReactNode;
  /** A short state beside the title (active, installed). */
  badge?: ReactNode;
  meta?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  testId?: string;
  active?: boolean;
}

/** One record as a card: title and state, its facts, its actions at the end. */
export function RecordCard({ title, badge, meta, actions, children, testId, active }: RecordCardProps) {
  return (
    <article className={active ? "record-card active" : "record-card"} data-testid={testId}>
      <header className="record-card-head">
        <h3>{title}</h3>
        {badge && <span className="record-badge">{badge}</span>}
      </header>
      {meta && <div className="record-meta">{meta}</div>}
      {children}
      {actions && <div className="record-actions">{actions}</div>}
    </article>
  );
}

/** A failure of the form or view as a whole (one of a field goes under that field). */
/**
 * The failures a view already shows at its top. Sections that read the same
 * file fail with the same words; repeated under each of them the person reads
 * one fault as three.
 */
export const FailuresShownAbove = createContext<readonly string[]>([]);

// Shorter than this, a cause ("timed out") may be two different faults.
const CAUSE_MIN = 24;

/**
 * Whether a failure shown above already says this one: the same words, or
 * this one's cause (what follows its lead) inside it. Two rows reading one
 * broken file lead with the same words, one of them naming the file: "The
 * JSON could not be read: /h/settings.json: Not valid JSON: line 5 …" and
 * "The JSON could not be read: Not valid JSON: line 5 …" are one fault.
 */
function saidAbove(text: string, above: readonly string[]): boolean {
  if (above.includes(text)) return true;
  const lead = text.search(/[:\uFF1A]\s*/);
  const cause = lead < 0 ? "" : text.slice(lead).replace(/^[:\uFF1A]\s*/, "");
  return cause.length >= CAUSE_MIN && above.some((a) => a.includes(cause));
}

export function FormError({ text, testId }: { text: ReactNode | null | undefined; testId?: string }) {
  const above = useContext(FailuresShownAbove);
  if (!text) return null;
  if (typeof text === "string" && saidAbove(text, above)) return null;
  return (
    <p role="alert" className="form-error pre-wrap" data-testid={testId}>
      {text}
    </p>
  );
}

/** What the last action did, said once. */
export function FormNotice({ text }: { text: ReactNode | null | undefined }) {
  if (!text) return null;
  return (
    <p role="status" className="form-help">
      {text}
    </p>
  );
}
