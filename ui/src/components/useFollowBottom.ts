import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";

// How close to the end counts as "reading the newest": a line or two.
const NEAR_END_PX = 48;

function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if (overflowY === "auto" || overflowY === "scroll") return p;
  }
  return null;
}

export function nearEnd(box: { scrollTop: number; scrollHeight: number; clientHeight: number }): boolean {
  return box.scrollHeight - box.scrollTop - box.clientHeight <= NEAR_END_PX;
}

// Keeps a growing list (a conversation being streamed) showing its newest
// part while the reader is at the end, and leaves the scroll alone once they
// have scrolled up to read something older.
export function useFollowBottom(ref: RefObject<HTMLElement | null>, change: unknown): void {
  const following = useRef(true);
  useEffect(() => {
    const box = scrollParent(ref.current);
    if (!box) return;
    const onScroll = () => {
      following.current = nearEnd(box);
    };
    box.addEventListener("scroll", onScroll, { passive: true });
    return () => box.removeEventListener("scroll", onScroll);
  }, [ref]);
  useLayoutEffect(() => {
    const box = scrollParent(ref.current);
    if (box && following.current) box.scrollTop = box.scrollHeight;
  }, [ref, change]);
}
