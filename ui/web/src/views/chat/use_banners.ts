import { useState } from "react";
import { useTranslation } from "react-i18next";
import { failure_text } from "../../ipc/client";
import type { Note } from "./use_answer";

// Kept as causes rather than texts, so that they follow a language switch.
type Banner = { kind: "failure"; error: unknown; draftKept?: boolean } | { kind: "answer"; message: string };

/** The one red error banner at the top of the thread, and the info notice that stays once set. */
export function useBanners() {
  const { t } = useTranslation();
  const [banner, setBanner] = useState<Banner | null>(null);
  const [info, setInfo] = useState<Note | null>(null);

  const error =
    banner &&
    (banner.kind === "answer"
      ? banner.message || t("error.runtime")
      : failure_text(banner.error, t) + (banner.draftKept ? ` ${t("chat.draftKept")}` : ""));

  return {
    error,
    info,
    fail: (error: unknown) => setBanner({ kind: "failure", error }),
    /** A failed send: the text says that the composer still holds the message. */
    fail_keeping_draft: (error: unknown) => setBanner({ kind: "failure", error, draftKept: true }),
    /** A failed answer's own text (empty when the back end gave none). */
    answer_failed: (message: string) => setBanner({ kind: "answer", message }),
    clear: () => setBanner(null),
    inform: (note: Note) => setInfo(note),
  };
}

export type Banners = ReturnType<typeof useBanners>;
