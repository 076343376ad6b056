import { failureWordsLoaded, loadFailureWords } from "../errors/failureMatch";
import { getBridge } from "./bridge";
import { isStreamedReply, readStreamedReply } from "./streamedReply";

// The dispatcher's texts about its own faults rather than the user's: a command
// that ran before the program registered what it needs, and arguments of a
// shape the command does not take. Nothing a person can act on.
const INTERNAL_TEXT = /^(state not managed for field `|invalid args `)/;

/** What a failure carries besides its words: the values a view acts on. */
export type FailureData = Readonly<Record<string, unknown>>;

/**
 * A failed command. The window sends every failure as compact JSON
 * `{"code":"...","message":"...","data":{...}}`: `code` is the failure's own
 * code ("NEED_PASSWORD") or its kind as a word ("NOT_FOUND", "OTHER"),
 * `message` the back end's sentence without the kind's prefix (the interface
 * words the kind itself, errors/errorText.ts), `data` what a view acts on.
 * A plain error text (a test's fake bridge, a page-side failure) keeps `code`
 * undefined and becomes the message as it is. `internal` marks the
 * dispatcher's own fault texts, which are not shown to a person.
 */
export class InvokeError extends Error {
  readonly code: string | undefined;
  readonly command: string;
  readonly internal: boolean;
  readonly data: FailureData | undefined;

  constructor(command: string, message: string, code?: string, data?: FailureData) {
    super(message);
    this.name = "InvokeError";
    this.command = command;
    this.code = code;
    this.data = data;
    // A value the decoder refused (a relative path, a NUL) comes coded
    // ARGUMENT_REFUSED: the person's to change, never internal.
    this.internal = (code === undefined || code === "OTHER") && INTERNAL_TEXT.test(message);
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function parseFailure(command: string, raw: unknown): InvokeError {
  if (raw instanceof InvokeError) return raw;
  if (typeof raw === "string") {
    if (raw.startsWith("{")) {
      try {
        const parsed: unknown = JSON.parse(raw);
        if (isObject(parsed) && typeof parsed.code === "string" && typeof parsed.message === "string") {
          const data = isObject(parsed.data) ? parsed.data : undefined;
          return new InvokeError(command, parsed.message, parsed.code, data);
        }
      } catch {
        // Not JSON after all: the text is the message.
      }
    }
    return new InvokeError(command, raw);
  }
  if (raw instanceof Error) return new InvokeError(command, raw.message);
  return new InvokeError(command, String(raw));
}

/** A call and its failure as it came, without the failures' words. */
async function invokeBare<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  try {
    const reply = await getBridge().invoke(cmd, args);
    // A reply written while it is produced is read from its stream.
    if (isStreamedReply(reply)) return (await readStreamedReply(reply)) as T;
    return reply as T;
  } catch (raw) {
    throw parseFailure(cmd, raw);
  }
}

/** The one way to call the back end. Rejects only with `InvokeError`. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invokeBare<T>(cmd, args);
  } catch (e) {
    const failure = e as InvokeError;
    // Its words come with the first failure: here before the caller shows it.
    if (!failure.internal && !failureWordsLoaded()) await loadFailureWords().catch(() => {});
    throw failure;
  }
}

/**
 * For a call whose failure no one is shown (a check in the background that
 * comes again later): its failure does not fetch the failures' words.
 */
export function invokeUnshown<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeBare<T>(cmd, args);
}

/** For calls whose failure changes nothing for the user (window showing, heartbeat). */
export function invokeQuietly(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  return invokeBare(cmd, args).then(
    () => undefined,
    () => undefined,
  );
}
