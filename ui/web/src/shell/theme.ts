import type { Theme } from "../ipc/types";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function dark_query(): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  return window.matchMedia(DARK_QUERY);
}

export function resolve_theme(theme: Theme): "light" | "dark" {
  if (theme === "light" || theme === "dark") return theme;
  return dark_query()?.matches ? "dark" : "light";
}

/** Sets the theme now; for "system" it keeps following the OS until the returned function is called. */
export function apply_theme(theme: Theme): () => void {
  const set = () => document.documentElement.setAttribute("data-theme", resolve_theme(theme));
  set();
  const query = theme === "system" ? dark_query() : null;
  if (!query) return () => undefined;
  query.addEventListener("change", set);
  return () => query.removeEventListener("change", set);
}
