// The one place that decides what a person reads when something failed. A
// failure from the back end comes as its code (a kind such as "NOT_FOUND", or
// its own) and its bare sentence: the kind's lead is worded from the
// translation tables and the sentence from the one catalogue of the back
// end's sentences (failureTexts.ts); a sentence it does not know is shown as
// it came. The dispatcher's texts about its own faults, and failures inside
// this page (a reply of an unexpected shape, a screen that would not start),
// are not shown: they get one plain sentence and go to the log.
import { useCallback, useRef, useState, useSyncExternalStore } from "react";
import { useI18n, type MessageKey, type Translate } from "../i18n";
import { InvokeError, type FailureData } from "../ipc/invoke";
import { wordBackendSentence } from "./failureMatch";

/** What to show for a failure, before it is put into the interface's language. */
export type ErrorDescription =
  | { readonly text: string; readonly code?: string; readonly data?: FailureData }
  | { readonly key: MessageKey; readonly vars?: Readonly<Record<string, string | number>> };

// The kinds whose failures the back end's own text leads with a word of the
// kind ("未找到: …"); the interface says it in its language.
const KIND_LEADS: Readonly<Record<string, MessageKey>> = {
  IO: "error.kind.io",
  DATABASE: "error.kind.database",
  JSON: "error.kind.json",
  NETWORK: "error.kind.network",
  NOT_FOUND: "error.kind.not_found",
  INVALID_INPUT: "error.kind.invalid_input",
  CREATE_DIR_FAILED: "error.kind.create_dir_failed",
  WRITE_FAILED: "error.kind.write_failed",
  REPLACE_FAILED: "error.kind.replace_failed",
};

const GENERIC: ErrorDescription = { key: "error.internal" };

// A value the row's decoder refused (a relative path typed into a folder
// field): the back end sends the argument's key and the refusal's own
// sentence, which says what to change.
const ARGUMENT_REFUSED = "ARGUMENT_REFUSED";

function argumentRefusal(data: FailureData | undefined): { key: string; reason: string } | null {
  const key = data?.key;
  const reason = data?.reason;
  return typeof key === "string" && typeof reason === "string" ? { key, reason } : null;
}

/** The field a person knows an argument by; its key where the tables name no field. */
function fieldName(key: string, t: Translate): string {
  const named = `error.field.${key}` as MessageKey;
  const words = t(named);
  return words === named ? key : words;
}

export function describeError(e: unknown): ErrorDescription {
  if (e instanceof InvokeError && !e.internal) {
    if (e.code === undefined) return { text: e.message };
    return e.data === undefined ? { text: e.message, code: e.code } : { text: e.message, code: e.code, data: e.data };
  }
  console.error("[ui] internal failure", e);
  return GENERIC;
}

/**
 * The text of a description in the current language, said once: the kind's
 * lead and the back end's sentence as the catalogue words it, else as it came.
 */
export function showError(d: ErrorDescription, t: Translate): string {
  if (!("text" in d)) return t(d.key, d.vars ? { ...d.vars } : undefined);
  const refused = d.code === ARGUMENT_REFUSED ? argumentRefusal(d.data) : null;
  if (refused) return t("error.argument_refused", { field: fieldName(refused.key, t), text: wordBackendSentence(refused.reason, t) });
  const words = wordBackendSentence(d.text, t);
  const lead = d.code === undefined ? undefined : KIND_LEADS[d.code];
  return lead ? t(lead, { text: words }) : words;
}

/** The text a person reads for anything thrown. */
export function errorText(e: unknown, t: Translate): string {
  return showError(describeError(e), t);
}

/**
 * `errorText` bound to the current language. The function keeps its identity
 * across language changes, so effects that use it do not run again.
 */
export function useErrorText(): (e: unknown) => string {
  const { t } = useI18n();
  const latest = useRef(t);
  latest.current = t;
  return useCallback((e: unknown) => errorText(e, latest.current), []);
}

/** What a view's actions left: the works under way, the last failure and the last outcome. */
interface RunState {
  /** One entry per work under way; works of one name may overlap. */
  readonly underWay: readonly string[];
  readonly error: string | null;
  readonly note: string | null;
}

const NOTHING_RUN: RunState = { underWay: [], error: null, note: null };

// The runs of views whose work goes on in the back end after the person
// leaves them (a push, a pull, a check): kept here, outside the view, by the
// view's name for as long as the page lives, so coming back shows the work
// still under way, or how it ended, instead of a fresh view that may start
// it again.
const keptRuns = new Map<string, RunState>();
const runWatchers = new Set<() => void>();

function watchRuns(watcher: () => void): () => void {
  runWatchers.add(watcher);
  return () => runWatchers.delete(watcher);
}

function keepRun(name: string, update: (s: RunState) => RunState): void {
  keptRuns.set(name, update(keptRuns.get(name) ?? NOTHING_RUN));
  for (const watcher of runWatchers) watcher();
}

/** Forgets every kept run (a test's fresh page). */
export function forgetKeptRuns(): void {
  keptRuns.clear();
}

/**
 * A view's actions, whether one is under way, and the failure of the last one,
 * with the rule every view keeps: what an action failed with stays until the
 * person acts again. `run` is an action: it clears the shown failure, marks
 * the view busy, runs the work and shows what it threw, in the person's
 * language. `read` is a list read on opening, after an action or on a timer:
 * it shows its own failure but never wipes the action's, so a refresh that
 * succeeds cannot hide why the action failed; it marks the view busy only when
 * given a name. Both give the work's result, or undefined when it failed.
 *
 * A work may run under a name (the action, or the row it acts on) where the
 * view says which one is under way: `busyWith(name)` tells, while `busy` is
 * any of them. `setError` shows a failure the view found itself (a field left
 * empty), or clears it; `note` and `setNote` hold what the last action did.
 *
 * Given `keptAs`, the view's name, all of it outlives the view: a work that
 * ends after the person left is shown, with its failure or outcome, when the
 * view is opened again.
 */
export function useGuardedRun(keptAs?: string): {
  readonly error: string | null;
  readonly note: string | null;
  readonly busy: boolean;
  readonly busyWith: (name: string) => boolean;
  readonly run: <T>(work: () => Promise<T>, name?: string) => Promise<T | undefined>;
  readonly read: <T>(work: () => Promise<T>, name?: string) => Promise<T | undefined>;
  readonly setError: (text: string | null) => void;
  readonly setNote: (text: string | null) => void;
} {
  const errorText = useErrorText();
  const [own, setOwn] = useState<RunState>(NOTHING_RUN);
  const kept = useSyncExternalStore(watchRuns, () => (keptAs === undefined ? NOTHING_RUN : (keptRuns.get(keptAs) ?? NOTHING_RUN)));
  const state = keptAs === undefined ? own : kept;
  const update = useCallback(
    (change: (s: RunState) => RunState) => (keptAs === undefined ? setOwn(change) : keepRun(keptAs, change)),
    [keptAs],
  );
  const setError = useCallback((error: string | null) => update((s) => ({ ...s, error })), [update]);
  const setNote = useCallback((note: string | null) => update((s) => ({ ...s, note })), [update]);
  const read = useCallback(
    async <T,>(work: () => Promise<T>, name?: string): Promise<T | undefined> => {
      if (name !== undefined) update((s) => ({ ...s, underWay: [...s.underWay, name] }));
      try {
        return await work();
      } catch (e) {
        setError(errorText(e));
        return undefined;
      } finally {
        if (name !== undefined) update((s) => ({ ...s, underWay: without(s.underWay, name) }));
      }
    },
    [errorText, update, setError],
  );
  const run = useCallback(
    <T,>(work: () => Promise<T>, name = ""): Promise<T | undefined> => {
      setError(null);
      return read(work, name);
    },
    [read, setError],
  );
  const busyWith = (name: string) => state.underWay.includes(name);
  return { error: state.error, note: state.note, busy: state.underWay.length > 0, busyWith, run, read, setError, setNote };
}

/** The list without one entry of the name. */
function without(names: readonly string[], name: string): readonly string[] {
  const i = names.indexOf(name);
  return i < 0 ? names : [...names.slice(0, i), ...names.slice(i + 1)];
}
