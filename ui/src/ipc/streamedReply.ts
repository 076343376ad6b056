// Replies the back end writes while it produces them (a search with every
// hit, a large diff). The shell answers the call with the address of the
// reply's stream under the key below (a symbol: no JSON reply can carry
// it); the stream holds the reply's JSON text, then a NUL byte (never part
// of JSON text) and "j" when the reply is whole, or "e" and the error text.

export const STREAMED_REPLY = Symbol.for("brinvel.streamedReply");

export interface StreamedReplyRef {
  readonly [STREAMED_REPLY]: string;
}

export function isStreamedReply(value: unknown): value is StreamedReplyRef {
  return (
    value !== null &&
    typeof value === "object" &&
    typeof (value as Record<symbol, unknown>)[STREAMED_REPLY] === "string"
  );
}

export const ENDED_EARLY = "the reply ended before it was complete";

/** The value of a streamed reply; rejects with the back end's error text (or ENDED_EARLY). */
export function decodeStreamedReply(text: string): unknown {
  const end = text.lastIndexOf("\0");
  if (end < 0) throw ENDED_EARLY;
  const status = text.slice(end + 1);
  if (status === "j") return JSON.parse(text.slice(0, end)) as unknown;
  if (status.startsWith("e")) throw status.slice(1);
  throw ENDED_EARLY;
}

/** Reads the stream the reference names to its end and decodes it. */
export async function readStreamedReply(ref: StreamedReplyRef, fetcher: typeof fetch = fetch): Promise<unknown> {
  let response: Response;
  try {
    response = await fetcher(ref[STREAMED_REPLY], { cache: "no-store" });
  } catch {
    throw ENDED_EARLY;
  }
  if (!response.ok) throw ENDED_EARLY;
  let text: string;
  try {
    text = await response.text();
  } catch {
    throw ENDED_EARLY;
  }
  return decodeStreamedReply(text);
}
