import { afterEach, describe, expect, it, vi } from "vitest";
import { apply_theme } from "./theme";

function fake_media(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  };
  vi.stubGlobal("matchMedia", () => query);
  return {
    set_dark(value: boolean) {
      dark = value;
      for (const listener of listeners) listener();
    },
    listeners,
  };
}

const theme = () => document.documentElement.getAttribute("data-theme");

afterEach(() => vi.unstubAllGlobals());

describe("apply_theme", () => {
  it("follows the system live while the setting is system, and stops when it changes", () => {
    const media = fake_media(true);
    const stop = apply_theme("system");
    expect(theme()).toBe("dark");
    media.set_dark(false);
    expect(theme()).toBe("light");
    stop();
    expect(media.listeners.size).toBe(0);
    apply_theme("dark");
    media.set_dark(false);
    expect(theme()).toBe("dark");
  });

  it("falls back to light when media queries are not available", () => {
    vi.stubGlobal("matchMedia", undefined);
    apply_theme("system");
    expect(theme()).toBe("light");
  });
});
