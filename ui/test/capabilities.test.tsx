import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { capabilities, useCapabilities, type Capabilities } from "../src/api/capabilities";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";

// What one component saw at each of its pictures: "unknown" before the list,
// else the commands it names.
function Recorder({ seen }: { seen: string[] }) {
  const caps: Capabilities | undefined = useCapabilities();
  seen.push(caps === undefined ? "unknown" : caps === null ? "no list" : [...caps.keys()].join(","));
  return null;
}

function backEnd(reply: unknown) {
  const fake = createFakeBridge("main", { list_commands: () => reply });
  setFallbackBridge(fake);
  return () => fake.calls.filter((c) => c.cmd === "list_commands").length;
}

describe("the back end's command list in components", () => {
  it.each([
    ["a list", [{ name: "list_sessions", kind: "task", args: [] }], "list_sessions"],
    ["an answer that is not a list", { rows: [] }, "no list"],
  ])("drawn after %s has come, a component has it from its first picture", async (_, reply, expected) => {
    const asked = backEnd(reply);
    await capabilities();
    const seen: string[] = [];
    render(<Recorder seen={seen} />);
    await act(async () => {});
    expect(seen[0]).toBe(expected);
    expect(seen.every((s) => s === expected)).toBe(true);
    expect(asked()).toBe(1);
  });

  it("drawn before the answer, a component gets it once it comes, asked once for all", async () => {
    const asked = backEnd([{ name: "set_setting", kind: "inline", args: ["key", "value"] }]);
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
