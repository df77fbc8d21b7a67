// Wording shared by the models view and the own-model panel.
import type { BadgeTone } from "../../components/Badge";
import { format_bytes } from "../../format";
import type { Translate } from "../../i18n/catalogues";
import { describe_failure, failure_text, IpcError, type FailureParts } from "../../ipc/client";
import type { GgufProblem, ModelCompatibility } from "../../ipc/types";

/** The tone of a card's compatibility badge. */
export const COMPATIBILITY_TONES: Record<ModelCompatibility, BadgeTone> = {
  recommended: "accent",
  compatible: "positive",
  limited: "warning",
  reduced_context: "warning",
  memory_pressure: "warning",
  too_large: "warning",
  unsupported_architecture: "danger",
  unknown: "neutral",
};

/** The sentence for one problem of an inspected file. */
export function problem_message(problem: GgufProblem, t: Translate, language = "en"): string {
  const bytes = (value: number) => format_bytes(value, language);
  switch (problem.kind) {
    case "vision_projector":
      return t("models.import.problem.vision_projector");
    case "embedding_model":
      return t("models.import.problem.embedding");
    case "split_file":
      return t("models.import.problem.split", { parts: problem.parts });
    case "unknown_architecture":
      return t("models.import.problem.architecture", { architecture: problem.architecture });
    case "no_chat_template":
      return t("models.import.problem.no_template");
    case "not_enough_disk":
      return t("models.import.problem.disk", { needed: bytes(problem.needed_bytes), free: bytes(problem.free_bytes) });
    case "not_enough_memory":
      return t("models.import.problem.memory", { needed: bytes(problem.needed_bytes) });
    case "duplicate_key":
      return t("models.import.problem.duplicate_key", { key: problem.key });
    case "incomplete_file":
      return t("models.import.problem.incomplete", {
        size: bytes(problem.file_size_bytes),
        needed: bytes(problem.needed_bytes),
      });
    case "no_tensors":
      return t("models.import.problem.no_tensors");
    case "damaged_tensor_table":
      return t(`models.import.problem.tensor_${problem.fault}`);
  }
}

const PROBLEM_KEY = /models\.(?:link|import)\.problem\.[a-z_]+/;
const MIB = 1_048_576;
// The import's disk refusal carries its figures in whole MB: "…: {free} MB free, {needed} MB needed".
const DISK_FIGURES = /(\d+) MB free, (\d+) MB needed/;
// An incomplete file's refusal, in bytes: "…: the file ends at {size} bytes, but its tensor data needs {needed}…".
const INCOMPLETE_FIGURES = /ends at (\d+) bytes, but its tensor data needs (\d+)/;

function figures_in(message: string, language: string): Record<string, string> {
  const disk = DISK_FIGURES.exec(message);
  if (disk)
    return { free: format_bytes(Number(disk[1]) * MIB, language), needed: format_bytes(Number(disk[2]) * MIB, language) };
  const incomplete = INCOMPLETE_FIGURES.exec(message);
  if (incomplete)
    return { size: format_bytes(Number(incomplete[1]), language), needed: format_bytes(Number(incomplete[2]), language) };
  return {};
}

/**
 * A failure whose message names a link or import problem key is worded by that key; any other
 * failure by `failure_text`. Figures the message carries fill the key's placeholders, and a
 * placeholder the message gives no value for reads "Unknown" rather than showing its braces.
 */
export function problem_key_text(error: unknown, t: Translate, language = "en"): string {
  const message = error instanceof IpcError ? error.message : "";
  const key = PROBLEM_KEY.exec(message)?.[0];
  if (!key) return failure_text(error, t);
  const found = figures_in(message, language);
  // Without values the catalogue leaves each placeholder in the text, which names them.
  const names = [...t(key).matchAll(/\{\{(\w+)\}\}/g)].map((match) => match[1]);
  const values: Record<string, string> = {};
  for (const name of names) values[name] = found[name] ?? t("common.unknown");
  return t(key, values);
}

/**
 * A line of the own-model panel, kept as its cause so that it follows a language switch:
 * a message key, a failure worded by `failure_text`, or one worded by `problem_key_text`.
 */
export type PanelText =
  | { key: string; values?: Record<string, unknown> }
  | { failure: unknown }
  | { problem: unknown };

export function panel_text(text: PanelText, t: Translate, language: string): string {
  if ("key" in text) return t(text.key, text.values);
  if ("failure" in text) return failure_text(text.failure, t);
  return problem_key_text(text.problem, t, language);
}

/**
 * An error line of the own-model panel as a failure notice: a problem the catalogues word by its key
 * stands alone; any other failure adds its cause (a server out of reach, say) and the back end's text
 * under "Technical details", as download failures do.
 */
export function panel_failure(text: PanelText, t: Translate, language: string): FailureParts {
  const sentence = panel_text(text, t, language);
  if ("key" in text) return { text: sentence, cause: null, details: null };
  const error = "failure" in text ? text.failure : text.problem;
  const worded_by_key = error instanceof IpcError && PROBLEM_KEY.test(error.message);
  if (worded_by_key) return { text: sentence, cause: null, details: null };
  return describe_failure(error, t, { sentence, explain: true });
}
