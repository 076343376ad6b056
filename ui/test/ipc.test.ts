import { describe, expect, it, vi } from "vitest";
import { createFakeBridge, setFallbackBridge, type Bridge } from "../src/ipc/bridge";
import { listen } from "../src/ipc/events";
import { InvokeError, invoke } from "../src/ipc/invoke";
import { ENDED_EARLY, STREAMED_REPLY, decodeStreamedReply, isStreamedReply } from "../src/ipc/streamedReply";

function useFake(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const fake = createFakeBridge("main", handlers);
  setFallbackBridge(fake);
  return fake;
}

async function failureOf(p: Promise<unknown>): Promise<InvokeError> {
  const err = await p.then(
    () => {
      throw new Error("expected the call to fail");
    },
    (e: unknown) => e,
  );
  expect(err).toBeInstanceOf(InvokeError);
  return err as InvokeError;
}

describe("invoke", () => {
  it("passes command and arguments through and resolves with the result", async () => {
    const fake = useFake({ pty_spawn: (args) => ({ id: `t-${String(args.cols)}` }) });
    await expect(invoke("pty_spawn", { cols: 80, cwdPath: "/x" })).resolves.toEqual({ id: "t-80" });
    expect(fake.calls).toEqual([{ cmd: "pty_spawn", args: { cols: 80, cwdPath: "/x" } }]);
  });

  it("sends an empty argument object when none is given", async () => {
    const fake = useFake({ frontend_heartbeat: () => null });
    await invoke("frontend_heartbeat");
    expect(fake.calls[0]!.args).toEqual({});
  });

  it("resolves raw-byte replies with the very Uint8Array the bridge gave", async () => {
    const bytes = new Uint8Array([0, 255, 7]);
    useFake({ read_file_bytes: () => bytes });
    const result = await invoke<Uint8Array>("read_file_bytes");
    expect(result).toBe(bytes);
  });

  it.each([
    ["a plain error text", "会话不存在: 42", undefined, "会话不存在: 42"],
    ["a structured failure", '{"code":"NEED_PASSWORD","message":"需要同步密码"}', "NEED_PASSWORD", "需要同步密码"],
    // Parsed once only: a message that itself looks like JSON stays text.
    [
      "a structured failure whose message is JSON",
      JSON.stringify({ code: "OUTER", message: '{"code":"INNER","message":"x"}' }),
      "OUTER",
      '{"code":"INNER","message":"x"}',
    ],
    ["JSON without a code", '{"message":"only a message"}', undefined, '{"message":"only a message"}'],
    ["a code that is not text", '{"code":7,"message":"m"}', undefined, '{"code":7,"message":"m"}'],
    ["text that starts like JSON", "{not json", undefined, "{not json"],
    // As the window sends every failure: the kind as a word, the bare sentence, and data when there is some.
    ["a failure of a kind", '{"code":"NOT_FOUND","message":"源文件不存在: /a"}', "NOT_FOUND", "源文件不存在: /a"],
    ["a failure with data", '{"code":"THIRD_PARTY_DETECTED","message":"m","data":{"command":"ccline"}}', "THIRD_PARTY_DETECTED", "m", { command: "ccline" }],
    ["data that is not an object", '{"code":"OTHER","message":"m","data":[1]}', "OTHER", "m"],
  ])("rejects with an InvokeError for %s", async (_name, raw, code, message, data?: Record<string, unknown>) => {
    useFake({
      sync_push: () => {
        throw raw;
      },
    });
    const err = await failureOf(invoke("sync_push"));
    expect(err.code).toBe(code);
    expect(err.message).toBe(message);
    expect(err.command).toBe("sync_push");
    expect(err.data).toEqual(data);
  });

  it("turns a bridge that throws synchronously into a rejection", async () => {
    const broken: Bridge = {
      label: "main",
      invoke: () => {
        throw new TypeError("bridge gone");
      },
      listen: () => 0,
      unlisten: () => {},
    };
    window.__BRINVEL__ = broken;
    const err = await failureOf(invoke("anything"));
    expect(err.message).toBe("bridge gone");
    expect(err.code).toBeUndefined();
  });

  it("uses the shell's bridge when it is injected and the fake only when it is not", async () => {
    const fake = useFake({ which: () => "fake" });
    const shell = createFakeBridge("main", { which: () => "shell" });
    window.__BRINVEL__ = shell;
    await expect(invoke("which")).resolves.toBe("shell");
    delete window.__BRINVEL__;
    await expect(invoke("which")).resolves.toBe("fake");
    expect(fake.calls).toHaveLength(1);
    expect(shell.calls).toHaveLength(1);
  });

  it("fails an unknown command through the fake with the shell's wording", async () => {
    useFake();
    const err = await failureOf(invoke("no_such_command"));
    expect(err.message).toBe("Command no_such_command not found");
  });
});

describe("listen", () => {
  it("delivers payloads of its own event until unlistened", () => {
    const fake = useFake();
    const got = vi.fn();
    const other = vi.fn();
    const stop = listen<{ id: string }>("pty-host-gap", got);
    listen("pty-host-lost", other);

    fake.emit("pty-host-gap", { id: "a" });
    expect(got).toHaveBeenCalledWith({ id: "a" });
    expect(other).not.toHaveBeenCalled();

    stop();
    fake.emit("pty-host-gap", { id: "b" });
    expect(got).toHaveBeenCalledTimes(1);
    expect(fake.listenerCount("pty-host-gap")).toBe(0);
  });

  it("unlistens at the bridge once even when stopped twice", () => {
    const fake = useFake();
    const unlisten = vi.spyOn(fake, "unlisten");
    const stop = listen("show-close-dialog", () => {});
    stop();
    stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe("streamed replies", () => {
  const encoder = new TextEncoder();
  // A stream's bytes cut into pieces at the given offsets (one cut falls
  // inside a two-byte character).
  function streamOf(text: string, cuts: number[]): Response {
    const bytes = encoder.encode(text);
    const ends = [...cuts.filter((c) => c < bytes.length), bytes.length];
    let start = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(controller) {
        const end = ends.shift();
        if (end === undefined) {
          controller.close();
          return;
        }
        controller.enqueue(bytes.slice(start, end));
        start = end;
      },
    });
    return new Response(body);
  }

  const cases: Array<{ name: string; text: string; value?: unknown; error?: string; code?: string }> = [
    { name: "a whole list", text: '[{"snippet":"é ok"},{"n":2}]\0j', value: [{ snippet: "é ok" }, { n: 2 }] },
    { name: "an empty list", text: "[]\0j", value: [] },
    { name: "an error after some hits", text: '[{"n":1},{"n"\0egit diff 失败: boom', error: "git diff 失败: boom" },
    {
      name: "a coded error after some text",
      text: '[1,\0e{"code":"DATABASE","message":"disk full"}',
      error: "disk full",
      code: "DATABASE",
    },
    { name: "a stream cut before its end", text: '[{"n":1},{"n"', error: ENDED_EARLY },
    { name: "an unknown ending", text: "[]\0x", error: ENDED_EARLY },
  ];

  for (const c of cases) {
    it(`reads ${c.name} through invoke`, async () => {
      const ref = Object.freeze({ [STREAMED_REPLY]: "/__reply/abc" });
      useFake({ search_sessions_content: () => ref });
      const fetcher = vi.fn(async (url: string) => {
        expect(url).toBe("/__reply/abc");
        return streamOf(c.text, [1, 3, 17]);
      });
      vi.stubGlobal("fetch", fetcher);
      try {
        const call = invoke("search_sessions_content", { query: "é" });
        if (c.error === undefined) {
          await expect(call).resolves.toEqual(c.value);
        } else {
          const e = await failureOf(call);
          expect(e.message).toBe(c.error);
          expect(e.code).toBe(c.code);
          expect(e.command).toBe("search_sessions_content");
        }
        expect(fetcher).toHaveBeenCalledTimes(1);
      } finally {
        vi.unstubAllGlobals();
      }
    });
  }

  it("takes a reply whose JSON happens to name the key as an ordinary value", async () => {
    useFake({ plain: () => ({ streamedReply: "/__reply/abc" }) });
    const fetcher = vi.fn();
    vi.stubGlobal("fetch", fetcher);
    try {
      await expect(invoke("plain")).resolves.toEqual({ streamedReply: "/__reply/abc" });
      expect(fetcher).not.toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("fails with the early-end text when the stream cannot be read", async () => {
    useFake({ search_sessions_content: () => ({ [STREAMED_REPLY]: "/__reply/gone" }) });
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 404 })));
    try {
      expect((await failureOf(invoke("search_sessions_content"))).message).toBe(ENDED_EARLY);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("decodes exactly the text before the last NUL", () => {
    expect(isStreamedReply({ [STREAMED_REPLY]: "/x" })).toBe(true);
    expect(isStreamedReply({ [STREAMED_REPLY]: 3 })).toBe(false);
    expect(decodeStreamedReply('"a\\u0000b"\0j')).toBe("a\0b");
  });
});
