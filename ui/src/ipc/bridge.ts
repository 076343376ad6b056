// The window shell injects `window.__BRINVEL__` before any page script runs.
// Only the two wrappers in this folder read it; everything else goes through
// `invoke` and `listen`.

export type EventCallback = (payload: unknown) => void;

export interface Bridge {
  /** Label of the window this page runs in, e.g. "main". */
  readonly label: string;
  /** The desktop's locale for messages ("en-US"; null: none), when the shell passes it in the page. */
  readonly locale?: string | null;
  /** Resolves with the JSON result (or a Uint8Array for raw bytes); rejects with the error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, cb: EventCallback): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __BRINVEL__?: Bridge;
  }
}

export type FakeHandler = (args: Record<string, unknown>) => unknown;

/** A bridge for a plain browser and for tests: commands answered by handlers, events emitted by hand. */
export interface FakeBridge extends Bridge {
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  handle(cmd: string, handler: FakeHandler): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export function createFakeBridge(label = "main", handlers: Record<string, FakeHandler> = {}): FakeBridge {
  const table = new Map<string, FakeHandler>(Object.entries(handlers));
  const listeners = new Map<number, { event: string; cb: EventCallback }>();
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  let nextId = 1;
  return {
    label,
    calls,
    async invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = table.get(cmd);
      // Same wording as the shell gives for a command nobody handles.
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    listen(event, cb) {
      const id = nextId++;
      listeners.set(id, { event, cb });
      return id;
    },
    unlisten(id) {
      listeners.delete(id);
    },
    handle(cmd, handler) {
      table.set(cmd, handler);
    },
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.cb(payload);
    },
    listenerCount(event) {
      return [...listeners.values()].filter((l) => l.event === event).length;
    },
  };
}

let fallback: Bridge = createFakeBridge();

/** The shell's bridge when present, otherwise the injectable fake. */
export function getBridge(): Bridge {
  return (typeof window !== "undefined" && window.__BRINVEL__) || fallback;
}

/** Replaces the bridge used when the shell injected none. */
export function setFallbackBridge(bridge: Bridge): void {
  fallback = bridge;
}

export function windowLabel(): string {
  return getBridge().label;
}

/** The locale the shell passed in the page: a tag, null for none, undefined when it passed none. */
export function shellLocale(): string | null | undefined {
  return getBridge().locale;
}
