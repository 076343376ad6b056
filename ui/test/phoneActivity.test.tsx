import { act, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nProvider } from "../src/i18n";
import { createFakeBridge, setFallbackBridge } from "../src/ipc/bridge";
import { usePhoneActivity } from "../src/phones/phoneActivity";

function Notices() {
  const [said, setSaid] = useState<string[]>([]);
  usePhoneActivity((text) => setSaid((s) => [...s, text]));
  return (
    <ul>
      {said.map((s, i) => (
        <li key={i} data-testid="said">
          {s}
        </li>
      ))}
    </ul>
  );
}

afterEach(() => setFallbackBridge(createFakeBridge()));

describe("what a phone does is said in the window", () => {
  it.each([
    ["mobile-attachment-received", { filename: "a1.png", original: "photo.png", path: "/home/u/uploads/a1.png", size: 3 }, "A phone uploaded photo.png, saved as /home/u/uploads/a1.png"],
    ["remote:prompt-from-mobile", { pty_id: 4, text: "npm test", truncated: true }, "A phone typed into terminal 4: npm test…"],
    ["remote:key-from-mobile", { pty_id: 4, key: "ctrl-c" }, "A phone pressed ctrl-c in terminal 4"],
    ["remote:session-created", "s-1", "A phone started a session; it is in the session list."],
  ])("%s", async (event, payload, text) => {
    const fake = createFakeBridge("main");
    setFallbackBridge(fake);
    render(
      <I18nProvider initialLanguage="en">
        <Notices />
      </I18nProvider>,
    );
    await act(async () => {});
    act(() => fake.emit(event, payload));
    expect(screen.getAllByTestId("said").map((e) => e.textContent)).toEqual([text]);
  });
});
