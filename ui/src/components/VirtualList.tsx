import { useRef, useState, type ReactNode } from "react";

interface VirtualListProps<T> {
  items: readonly T[];
  rowHeight: number;
  /** Height of the scrolling box in pixels. */
  height: number;
  render(item: T, index: number): ReactNode;
  itemKey(item: T): string;
  label: string;
  testId?: string;
}

const OVERSCAN = 6;

/** A scrolling list that renders only the rows in view; rows have one fixed height. */
export function VirtualList<T>({ items, rowHeight, height, render, itemKey, label, testId }: VirtualListProps<T>) {
  const box = useRef<HTMLUListElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // The rows of the whole planned height are drawn. A height measured from
  // the box went stale as soon as the list grew (a short list measured at
  // first and filled later drew only its first rows, and never its last).
  const viewport = height;

  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN);
  const last = Math.min(items.length, Math.ceil((scrollTop + viewport) / rowHeight) + OVERSCAN);

  return (
    <ul
      ref={box}
      className="virtual-list"
      aria-label={label}
      data-testid={testId}
      style={{ maxHeight: height, overflowY: "auto", position: "relative" }}
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
    >
      <li aria-hidden="true" style={{ height: first * rowHeight }} className="virtual-spacer" />
      {items.slice(first, last).map((item, i) => (
        <li key={itemKey(item)} style={{ height: rowHeight }} className="virtual-row">
          {render(item, first + i)}
        </li>
      ))}
      <li aria-hidden="true" style={{ height: (items.length - last) * rowHeight }} className="virtual-spacer" />
    </ul>
  );
}
