import { useState } from "react";
import { useTranslation } from "react-i18next";
import {
  code_text,
  describe_failure,
  describe_runtime_failure,
  failure_cause,
  failure_text,
  load_failure_text,
  type FailureParts,
  type FailureRecord,
} from "../../ipc/client";
import type { Note } from "./use_answer";

// Kept as causes rather than texts, so that they follow a language switch.
type Banner =
  | { kind: "failure"; error: unknown; draftKept?: boolean }
  | { kind: "load"; error: unknown }
  | { kind: "answer"; code: string; message: string };

/** The one red error banner at the top of the thread, and the info notice that stays once set. */
export function useBanners() {
  const { t } = useTranslation();
  const [banner, setBanner] = useState<Banner | null>(null);
  const [info, setInfo] = useState<Note | null>(null);
  // Model ids in the back end's texts are shown by the names the user knows.
  const [names, setNames] = useState<ReadonlyMap<string, string>>(new Map());

  let error: FailureParts | null = null;
  if (banner?.kind === "answer") {
    error = {
      text: banner.code ? code_text(banner.code, t) : t("error.runtime"),
      cause: failure_cause({ code: banner.code, message: banner.message }, t, names),
      details: banner.message || null,
    };
  } else if (banner?.kind === "load") {
    error = describe_failure(banner.error, t, { sentence: load_failure_text(banner.error, t, "chat"), explain: true, names });
  } else if (banner) {
    const sentence = failure_text(banner.error, t) + (banner.draftKept ? ` ${t("chat.draftKept")}` : "");
    error = describe_failure(banner.error, t, { sentence, explain: true, names });
  }

  return {
    error,
    info,
    /** The banner tells a load this chat asked for that failed. */
    tellsLoadFailure: banner?.kind === "load",
    fail: (error: unknown) => setBanner({ kind: "failure", error }),
    /** A failed send: the text says that the composer still holds the message. */
    fail_keeping_draft: (error: unknown) => setBanner({ kind: "failure", error, draftKept: true }),
    /** A model this chat asked to load did not load. */
    load_failed: (error: unknown) => setBanner({ kind: "load", error }),
    /** A failed answer's code and own text (empty when the back end gave none). */
    answer_failed: (code: string, message: string) => setBanner({ kind: "answer", code, message }),
    clear: () => setBanner(null),
    inform: (note: Note) => setInfo(note),
    /** A failed runtime status, with model names in its texts. */
    describe_runtime: (status: FailureRecord) => describe_runtime_failure(status, t, names),
    /** The models listed last, whose names replace their ids in failure texts. */
    know_models: (models: { id: string; name: string }[]) => setNames(new Map(models.map((m) => [m.id, m.name]))),
  };
}

export type Banners = ReturnType<typeof useBanners>;
