import { describe, expect, it } from "vitest";
import { DamagedModels } from "./damaged_models";

const listed = (damaged: boolean) => [{ id: "m", installed: true, damaged }];

describe("DamagedModels", () => {
  // What only a listing said (a file's size) a later listing may take back; what a load or a Re-check
  // found stays until the model changes.
  it.each([
    { name: "a listing, then a listing of a sound file", steps: ["listed damaged", "listed sound"], damaged: false },
    { name: "a listing, then nothing", steps: ["listed damaged"], damaged: true },
    { name: "a refusal, then a listing of a sound file", steps: ["found", "listed sound"], damaged: true },
    { name: "a listing, a refusal, a sound listing", steps: ["listed damaged", "found", "listed sound"], damaged: true },
    { name: "a refusal, then forgotten", steps: ["found", "forget"], damaged: false },
  ])("$name", ({ steps, damaged }) => {
    const store = new DamagedModels();
    for (const step of steps) {
      if (step === "listed damaged") store.learn_listing(listed(true));
      if (step === "listed sound") store.learn_listing(listed(false));
      if (step === "found") store.found_damaged("m");
      if (step === "forget") store.forget("m");
    }
    expect(store.snapshot().has("m")).toBe(damaged);
  });

  it("keeps its set, and tells no one, while nothing changes", () => {
    const store = new DamagedModels();
    store.found_damaged("m");
    const before = store.snapshot();
    let told = 0;
    store.subscribe(() => (told += 1));
    store.found_damaged("m");
    store.learn_listing(listed(true));
    store.forget("other");
    expect(store.snapshot()).toBe(before);
    expect(told).toBe(0);
  });
});
