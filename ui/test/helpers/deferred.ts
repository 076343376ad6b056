/** Replies to a command one call at a time, when the test says so. */
export function callQueue<T = unknown>() {
  const waiting: Array<{ resolve(value: T): void; reject(reason: unknown): void }> = [];
  let calls = 0;
  return {
    handler: () => {
      calls++;
      return new Promise<T>((resolve, reject) => waiting.push({ resolve, reject }));
    },
    get calls() {
      return calls;
    },
    get waiting() {
      return waiting.length;
    },
    resolve(value: T) {
      const next = waiting.shift();
      if (!next) throw new Error("no call is waiting");
      next.resolve(value);
    },
    reject(reason: unknown) {
      const next = waiting.shift();
      if (!next) throw new Error("no call is waiting");
      next.reject(reason);
    },
  };
}

export const bytes = (text: string) => new TextEncoder().encode(text);
