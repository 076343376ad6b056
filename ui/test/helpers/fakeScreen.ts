import type { CellSize, Screen } from "../../src/terminals/screen";

/** A terminal screen without an emulator: it keeps the text it was given and types on request. */
export class FakeScreen implements Screen {
  readonly element = document.createElement("div");
  text = "";
  disposed = false;
  private readonly decoder = new TextDecoder();
  private input: (data: string) => void = () => {};

  constructor(private readonly size: CellSize = { cols: 100, rows: 30 }) {
    this.element.className = "fake-screen";
  }

  write(data: Uint8Array): void {
    if (this.disposed) throw new Error("write after dispose");
    this.text += this.decoder.decode(data, { stream: true });
  }

  onInput(cb: (data: string) => void): void {
    this.input = cb;
  }

  onError(): void {}

  attach(parent: HTMLElement): void {
    parent.appendChild(this.element);
  }

  detach(): void {
    this.element.remove();
  }

  fit(): CellSize | null {
    return this.element.isConnected ? this.size : null;
  }

  focus(): void {}

  /** The finds asked of this screen, and the marks they left. */
  finds: Array<{ query: string; direction: "next" | "previous" }> = [];
  marked = false;

  find(query: string, direction: "next" | "previous"): boolean {
    this.finds.push({ query, direction });
    this.marked = query !== "" && this.text.toLowerCase().includes(query.toLowerCase());
    return this.marked;
  }

  clearFind(): void {
    this.marked = false;
  }

  dispose(): void {
    this.disposed = true;
    this.element.remove();
  }

  /** What the user types. */
  type(data: string): void {
    this.input(data);
  }
}

export function fakeScreens() {
  const screens: FakeScreen[] = [];
  const create = () => {
    const screen = new FakeScreen();
    screens.push(screen);
    return screen;
  };
  return { screens, create };
}
