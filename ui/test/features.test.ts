import { describe, expect, it } from "vitest";
import { FEATURE_VIEWS } from "../src/main/features.generated";

// The views come from their folders in the generator's folder order; only
// their declared places may decide where they show.
describe("the feature folders' views", () => {
  it("each have a place of their own among all views and within their rail group", () => {
    const list = FEATURE_VIEWS.map((v) => v.listOrder);
    expect(new Set(list).size).toBe(list.length);
    const rail = FEATURE_VIEWS.map((v) => `${v.group}/${v.railOrder}`);
    expect(new Set(rail).size).toBe(rail.length);
  });
});
