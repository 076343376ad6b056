import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Picker } from "../src/components/Picker";

const OPTIONS = [
  { value: "", label: "All agents" },
  { value: "claude-code", label: "Claude Code" },
  { value: "codex", label: "Codex" },
];

function Harness({ onOuterKey }: { onOuterKey(key: string): void }) {
  const [value, setValue] = useState("");
  return (
    <div onKeyDown={(e) => onOuterKey(e.key)}>
      <Picker label="Agent" testId="p" value={value} options={OPTIONS} onChange={setValue} />
      <p data-testid="outside">outside</p>
    </div>
  );
}

describe("Picker", () => {
  it("is driven by the keyboard: arrows open and move, Enter picks, Escape closes only the list", () => {
    const outer = vi.fn();
    render(<Harness onOuterKey={outer} />);
    const button = screen.getByTestId("p");
    expect(button.textContent).toBe("All agents");
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(button.getAttribute("aria-expanded")).toBe("true");
    fireEvent.keyDown(button, { key: "ArrowDown" });
    fireEvent.keyDown(button, { key: "ArrowDown" });
    fireEvent.keyDown(button, { key: "ArrowDown" });
    fireEvent.keyDown(button, { key: "Enter" });
    expect(button.getAttribute("data-value")).toBe("codex");
    expect(screen.queryByRole("listbox")).toBeNull();

    fireEvent.keyDown(button, { key: "Home" });
    fireEvent.keyDown(button, { key: "Home" });
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.keyDown(button, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(button.getAttribute("data-value")).toBe("codex");
    expect(outer).not.toHaveBeenCalledWith("Escape");
  });

  it("opens on a click with the chosen option marked, and a click elsewhere closes it unchanged", () => {
    render(<Harness onOuterKey={() => {}} />);
    const button = screen.getByTestId("p");
    fireEvent.click(button);
    const selected = screen.getAllByRole("option").filter((o) => o.getAttribute("aria-selected") === "true");
    expect(selected.map((o) => o.textContent)).toEqual(["All agents"]);
    fireEvent.mouseDown(screen.getByTestId("outside"));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(button.getAttribute("data-value")).toBe("");
  });
});
