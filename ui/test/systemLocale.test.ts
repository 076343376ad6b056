import { afterEach, describe, expect, it } from "vitest";
import { systemLocale } from "../src/api/system";
import { createFakeBridge, setFallbackBridge, type Bridge } from "../src/ipc/bridge";

describe("the desktop's locale", () => {
  afterEach(() => setFallbackBridge(createFakeBridge()));

  // A bridge whose locale question, if asked, says "asked".
  function bridgeWith(locale: string | null | undefined): Bridge {
    const fake = createFakeBridge("main", { "plugin:os|locale": () => "asked" });
    return locale === undefined ? fake : { ...fake, locale, invoke: fake.invoke.bind(fake) };
  }

  it.each([
    ["passed in the page is taken without a question", "en-GB", "en-GB"],
    ["passed as none is none without a question", null, null],
    ["not passed is asked of the program", undefined, "asked"],
  ] as const)("%s", async (_what, passed, expected) => {
    setFallbackBridge(bridgeWith(passed));
    expect(await systemLocale()).toBe(expected);
  });
});
