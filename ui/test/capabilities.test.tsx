import { act, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { answersAll, capabilities, hasCommand, useCapabilities, type Capabilities } from "../src/api/capabilities";
import { createFakeBridge, setFallbackBridge, type FakeHandler } from "../src/ipc/bridge";
import { commandList } from "./helpers/commands";

function backEnd(listCommands?: FakeHandler) {
  const fake = createFakeBridge("main", listCommands ? { list_commands: listCommands } : {});
  setFallbackBridge(fake);
  return { fake, asked: () => fake.calls.filter((c) => c.cmd === "list_commands").length };
}

describe("capabilities from the command list", () => {
  it("asks the back end once, with no arguments, however many questions follow", async () => {
    const { fake, asked } = backEnd(() => commandList(["list_sessions", "pty_spawn"]));
    const answers = await Promise.all([hasCommand("list_sessions"), hasCommand("pty_spawn"), hasCommand("git_status")]);
    expect(answers).toEqual([true, true, false]);
    expect(await hasCommand("list_sessions")).toBe(true);
    expect(asked()).toBe(1);
    expect(fake.calls[0]).toEqual({ cmd: "list_commands", args: {} });
  });

  it("keeps the rows' kind and argument names", async () => {
    backEnd(() => [
      { name: "pty_read", kind: "task", args: ["pid"] },
      { name: "detect_all_tools", kind: "blocking", args: [] },
    ]);
    const caps = await capabilities();
    expect(caps?.get("pty_read")).toEqual({ name: "pty_read", kind: "task", args: ["pid"] });
    expect(caps?.get("detect_all_tools")?.kind).toBe("blocking");
  });

  it("skips rows without a name and keeps a row whose kind it does not know", async () => {
    backEnd(() => [null, 7, { kind: "inline", args: [] }, { name: "", kind: "inline" }, { name: "sync_now", kind: "later" }]);
    const caps = await capabilities();
    expect([...(caps?.keys() ?? [])]).toEqual(["sync_now"]);
    expect(caps?.get("sync_now")).toEqual({ name: "sync_now", kind: null, args: [] });
  });

  // An older back end answers "Command list_commands not found"; a broken one may answer anything.
  it.each<[string, FakeHandler | undefined]>([
    ["the command is missing", undefined],
    ["the command fails", () => {
      throw "命令 list_commands 执行失败";
    }],
    ["the answer is not a list", () => ({ commands: [] })],
  ])("treats the list as unknown when %s: everything counts as there", async (_case, handler) => {
    const { asked } = backEnd(handler);
    expect(await capabilities()).toBeNull();
    expect(await hasCommand("anything_at_all")).toBe(true);
    expect(asked()).toBe(1);
  });

  it("answersAll needs every name when the list is known", () => {
    const known = new Map(commandList(["a", "b"]).map((row) => [row.name, { ...row, kind: "inline" as const }]));
    expect(answersAll(known, ["a", "b"])).toBe(true);
    expect(answersAll(known, ["a", "c"])).toBe(false);
    expect(answersAll(known, [])).toBe(true);
    expect(answersAll(null, ["c"])).toBe(true);
  });
});

describe("useCapabilities", () => {
  function Probe() {
    const caps = useCapabilities();
    const text = caps === undefined ? "waiting" : caps === null ? "unknown" : [...caps.keys()].join(",");
    return <p data-testid="probe">{text}</p>;
  }

  it("is undefined until the list arrives, then holds it", async () => {
    let answer!: (rows: unknown) => void;
    backEnd(() => new Promise((resolve) => (answer = resolve)));
    render(<Probe />);
    expect(screen.getByTestId("probe").textContent).toBe("waiting");
    await act(async () => answer(commandList(["list_sessions", "pty_spawn"])));
    expect(screen.getByTestId("probe").textContent).toBe("list_sessions,pty_spawn");
  });

  it("gives null, not an error, when the back end cannot list its commands", async () => {
    backEnd();
    render(<Probe />);
    await act(async () => {});
    expect(screen.getByTestId("probe").textContent).toBe("unknown");
  });
});

// What one component saw at each of its pictures: "unknown" before the list,
// else the commands it names.
function Recorder({ seen }: { seen: string[] }) {
  const caps: Capabilities | undefined = useCapabilities();
  seen.push(caps === undefined ? "unknown" : caps === null ? "no list" : [...caps.keys()].join(","));
  return null;
}

function listingBackEnd(reply: unknown) {
  const fake = createFakeBridge("main", { list_commands: () => reply });
  setFallbackBridge(fake);
  return () => fake.calls.filter((c) => c.cmd === "list_commands").length;
}

describe("the back end's command list in components", () => {
  it.each([
    ["a list", [{ name: "list_sessions", kind: "task", args: [] }], "list_sessions"],
    ["an answer that is not a list", { rows: [] }, "no list"],
  ])("drawn after %s has come, a component has it from its first picture", async (_, reply, expected) => {
    const asked = listingBackEnd(reply);
    await capabilities();
    const seen: string[] = [];
    render(<Recorder seen={seen} />);
    await act(async () => {});
    expect(seen[0]).toBe(expected);
    expect(seen.every((s) => s === expected)).toBe(true);
    expect(asked()).toBe(1);
  });

  it("drawn before the answer, a component gets it once it comes, asked once for all", async () => {
    const asked = listingBackEnd([{ name: "set_setting", kind: "inline", args: ["key", "value"] }]);
    const seen: string[] = [];
    render(
      <>
        <Recorder seen={seen} />
        <Recorder seen={seen} />
      </>,
    );
    expect(seen.slice(0, 2)).toEqual(["unknown", "unknown"]);
    await act(async () => {});
    expect(seen.at(-1)).toBe("set_setting");
    expect(asked()).toBe(1);
  });
});
