// Unsaved edits of the Claude Code settings survive a switch to another view:
// the view is unmounted then, and the edits would be gone without a word.
// They live only as long as the page.
const store = new Map<string, unknown>();

/** What was left under `key`, still kept until the next `keepEdits` for it. */
export function keptEdits<T>(key: string): T | null {
  return (store.get(key) as T | undefined) ?? null;
}

/** Keeps `value` under `key`; null forgets it. */
export function keepEdits(key: string, value: unknown): void {
  if (value === null) store.delete(key);
  else store.set(key, value);
}

export function forgetKeptEdits(): void {
  store.clear();
}
