import type { Translate } from "../../i18n/catalogues";
import type { Coverage, DocumentTask, RuntimeStatus } from "../../ipc/types";

export const DOCUMENT_TASKS: readonly DocumentTask[] = ["summarize", "ask", "translate"];

export const task_needs_input = (task: DocumentTask) => task === "ask" || task === "translate";

/** A model is there or is brought back by the run itself. */
export function runtime_usable(status: RuntimeStatus | null): boolean {
  return status !== null && (status.state === "ready" || status.state === "dormant" || status.state === "loading");
}

/**
 * A share as a whole percent, halves upwards. The fraction is a 32-bit float written in its
 * shortest form, so 0.285 times 100 lands just below 28.5 in double arithmetic: the product is
 * cut to a few decimals before it is rounded.
 */
export function percent_half_up(fraction: number): number {
  return Math.floor(Number((fraction * 100).toFixed(6)) + 0.5);
}

/** How much of the document a task reads. */
export function coverage_text(coverage: Coverage, t: Translate): string {
  switch (coverage.coverage) {
    case "complete":
      return t("documents.coverage.complete");
    case "multi_pass":
      return t("documents.coverage.multi_pass", { chunks: coverage.chunks });
    case "partial":
      return t("documents.coverage.partial", {
        percent: percent_half_up(coverage.fraction),
        used: coverage.chunks_used,
        total: coverage.chunks_total,
      });
  }
}

/** The offered file name of a result: the document's name without its extension, the task, ".md". */
export function export_name(document_name: string, task: DocumentTask): string {
  return `${document_name.replace(/\.[^.]+$/, "")}-${task}.md`;
}
