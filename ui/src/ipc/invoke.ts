import { getBridge } from "./bridge";
import { isStreamedReply, readStreamedReply } from "./streamedReply";

// The dispatcher's texts about its own faults rather than the user's: a command
// that ran before the program registered what it needs, and arguments of a
// shape the command does not take. Nothing a person can act on.
const INTERNAL_TEXT = /^(state not managed for field `|invalid args `)/;

/**
 * A failed command. `code` is set only for structured failures (the back end
 * sends them as compact JSON `{"code":"...","message":"..."}`); a plain error
 * text keeps `code` undefined and becomes the message as it is. `internal`
 * marks the dispatcher's own fault texts, which are not shown to a person.
 */
export class InvokeError extends Error {
  readonly code: string | undefined;
  readonly command: string;
  readonly internal: boolean;

  constructor(command: string, message: string, code?: string) {
    super(message);
    this.name = "InvokeError";
    this.command = command;
    this.code = code;
    this.internal = code === undefined && INTERNAL_TEXT.test(message);
  }
}

function parseFailure(command: string, raw: unknown): InvokeError {
  if (raw instanceof InvokeError) return raw;
  if (typeof raw === "string") {
    if (raw.startsWith("{")) {
      try {
        const parsed: unknown = JSON.parse(raw);
        if (
          parsed !== null &&
          typeof parsed === "object" &&
          typeof (parsed as { code?: unknown }).code === "string" &&
          typeof (parsed as { message?: unknown }).message === "string"
        ) {
          const { code, message } = parsed as { code: string; message: string };
          return new InvokeError(command, message, code);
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

/** The one way to call the back end. Rejects only with `InvokeError`. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    const reply = await getBridge().invoke(cmd, args);
    // A reply written while it is produced is read from its stream.
    if (isStreamedReply(reply)) return (await readStreamedReply(reply)) as T;
    return reply as T;
  } catch (raw) {
    throw parseFailure(cmd, raw);
  }
}

/** For calls whose failure changes nothing for the user (window showing, heartbeat). */
export function invokeQuietly(cmd: string, args: Record<string, unknown> = {}): Promise<void> {
  return invoke(cmd, args).then(
    () => undefined,
    () => undefined,
  );
}
