// Spotting a used-up quota in what an agent writes to its terminal. A
// terminal shows anything (the user's own prompt, files it prints, the
// agent's answers), so the chats' loose text check would rotate on a word;
// here only the agents' own error lines count, one table per agent. The
// curly apostrophe and the tool-output mark are escapes: the first script
// stays ASCII (vite.config.ts).
import type { TerminalWatch } from "../terminals/session";
import type { RotatingTool } from "./rotation";

const QUOTA_LINES: Readonly<Record<RotatingTool, readonly RegExp[]>> = {
  "claude-code": [
    /API Error:.*(?:\b429\b|usage limit|rate[ _-]?limit|quota|credit balance|insufficient)/i,
    /Claude (?:AI )?usage limit reached/i,
    /\blimit reached\b.*\bresets?\b/i,
    /You[\u2019']ve hit your (?:[\w-]+ )?limit/i,
    /Credit balance is too low/i,
  ],
  codex: [
    /You[\u2019']ve hit your usage limit/i,
    /exceeded retry limit, last status: 429/i,
    /\bQuota exceeded\b/i,
    /\binsufficient_quota\b/,
    /\busage_limit_reached\b/,
  ],
};

/** The agent's quota error among `lines`, trimmed; null when there is none. */
export function terminalQuotaLine(toolId: RotatingTool, lines: readonly string[]): string | null {
  for (const line of lines) {
    // Claude Code draws its result marker "⎿" before the error; it is not part of it.
    if (QUOTA_LINES[toolId].some((re) => re.test(line))) return line.trim().replace(/^\u23bf\s*/, "").slice(0, 300);
  }
  return null;
}

// Escape sequences of a terminal's output: a cursor step to the right stands
// for blanks, colours and other character attributes change nothing of the
// text, any other control sequence (cursor moves, erasing) ends a line,
// window titles and other strings are dropped.
const CURSOR_RIGHT = /\x1b\[(\d*)C/g;
const ATTRIBUTES = /\x1b\[[0-9;:]*m/g;
const SEQUENCES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[PX^_][^\x1b]*\x1b\\|\x1b[()*+][0-9A-Za-z]|\x1b[ -/]*[0-~]/g;
const CONTROLS = /[\x00-\x08\x0b-\x1f\x7f]/g;
/** A line that runs on longer than this is looked at in pieces (a screen is rarely wider). */
const LONGEST_LINE = 2000;

/**
 * Reads a terminal's output as lines of text, the way it shows them, and
 * says when the agent's quota error appears. Once it has, it stays quiet
 * until the user types a new line: a screen redrawn with the same error, or
 * the agent repeating it, is the same limit hit.
 */
export class TerminalQuotaWatch implements TerminalWatch {
  private readonly decoder = new TextDecoder();
  private partial = "";
  private armed = true;

  /** `onQuota` gets the agent's error line each time a limit hit shows. */
  constructor(
    private readonly toolId: RotatingTool,
    private readonly onQuota: (line: string) => void,
  ) {}

  /** Takes the next output. */
  output(chunk: Uint8Array): void {
    let text = this.partial + this.decoder.decode(chunk, { stream: true });
    // A sequence cut at the chunk's end waits for the rest.
    const cut = /\x1b[^a-zA-Z\x07\\]*$/.exec(text.slice(-64));
    let tail = "";
    if (cut) {
      tail = text.slice(text.length - cut[0].length);
      text = text.slice(0, text.length - cut[0].length);
    }
    const lines = text
      .replace(CURSOR_RIGHT, (_, n: string) => " ".repeat(Math.min(Number(n || "1"), 200)))
      .replace(ATTRIBUTES, "")
      .replace(SEQUENCES, "\n")
      .replace(CONTROLS, (c) => (c === "\r" ? "\n" : ""))
      .split("\n");
    // The last line may go on in the next chunk.
    const last = lines.pop() ?? "";
    this.partial = (last.length > LONGEST_LINE ? "" : last) + tail;
    if (!this.armed) return;
    const hit = terminalQuotaLine(this.toolId, [...lines, last]);
    if (hit === null) return;
    this.armed = false;
    this.partial = tail;
    this.onQuota(hit);
  }

  /** Takes what the user typed: a new line is a new request, whose limit hit counts again. */
  input(data: string): void {
    if (this.armed || !/[\r\n]/.test(data)) return;
    this.armed = true;
    this.partial = "";
  }
}
