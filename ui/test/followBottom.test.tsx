import { act, render } from "@testing-library/react";
import { useRef } from "react";
import { describe, expect, it } from "vitest";
import { nearEnd, useFollowBottom } from "../src/components/useFollowBottom";

describe("nearEnd", () => {
  it.each([
    [{ scrollTop: 600, scrollHeight: 1000, clientHeight: 400 }, true],
    [{ scrollTop: 560, scrollHeight: 1000, clientHeight: 400 }, true],
    [{ scrollTop: 500, scrollHeight: 1000, clientHeight: 400 }, false],
    [{ scrollTop: 0, scrollHeight: 300, clientHeight: 400 }, true],
  ])("%o is at the end: %s", (box, expected) => {
    expect(nearEnd(box)).toBe(expected);
  });
});

// jsdom lays nothing out: the scroll box's sizes are given by hand.
function List({ items }: { items: string[] }) {
  const ref = useRef<HTMLOListElement>(null);
  useFollowBottom(ref, items);
  return (
    <div data-testid="box" style={{ overflowY: "auto" }}>
      <ol ref={ref}>
        {items.map((i) => (
          <li key={i}>{i}</li>
        ))}
      </ol>
    </div>
  );
}

function sized(box: HTMLElement, height: () => number) {
  Object.defineProperty(box, "scrollHeight", { configurable: true, get: height });
  Object.defineProperty(box, "clientHeight", { configurable: true, get: () => 400 });
}

describe("useFollowBottom", () => {
  it("shows the newest item while the reader is at the end, and stays put once they scroll up", () => {
    let height = 1000;
    const { getByTestId, rerender } = render(<List items={["a"]} />);
    const box = getByTestId("box");
    sized(box, () => height);

    height = 1200;
    rerender(<List items={["a", "b"]} />);
    expect(box.scrollTop).toBe(1200);

    // The reader scrolls up to read something older.
    act(() => {
      box.scrollTop = 100;
      box.dispatchEvent(new Event("scroll"));
    });
    height = 1400;
    rerender(<List items={["a", "b", "c"]} />);
    expect(box.scrollTop).toBe(100);

    // Back at the end: following again.
    act(() => {
      box.scrollTop = 1000;
      box.dispatchEvent(new Event("scroll"));
    });
    height = 1600;
    rerender(<List items={["a", "b", "c", "d"]} />);
    expect(box.scrollTop).toBe(1600);
  });
});
