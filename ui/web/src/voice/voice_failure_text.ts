import type { Translate } from "../i18n/catalogues";

function field(failure: unknown, name: "code" | "message"): string | null {
  if (typeof failure !== "object" || failure === null) return null;
  const value = (failure as Record<string, unknown>)[name];
  return typeof value === "string" ? value : null;
}

/**
 * The text for a failed voice command: the catalogue's text for a voice reason, the disk-full
 * text, else the back end's own message.
 */
export function voice_failure_text(failure: unknown, t: Translate): string {
  const code = field(failure, "code") ?? "";
  const message = field(failure, "message") ?? String(failure);
  if (code.startsWith("voice.")) {
    const key = `voice.errors.${code.slice("voice.".length)}`;
    const text = t(key, { message });
    // A reason newer than the catalogue comes back as its key.
    if (text !== key) return text;
  }
  if (code === "disk_full") return t("error.disk_full");
  return message;
}
