import { format_bytes, format_number } from "../../format";
import type { Translate } from "../../i18n/catalogues";
import { describe_failure, IpcError, type FailureParts } from "../../ipc/client";
import type { PluginRuntimeInfo } from "../../ipc/types";

/** The cause of a run stopped by one of the sandbox's limits, by its failure code; null for any other. */
function limit_cause(code: string, info: PluginRuntimeInfo | null, t: Translate, language: string): string | null {
  if (!info) return null;
  switch (code) {
    case "plugin.time_limit":
      return t("plugins.cause.time_limit", { seconds: format_number(info.timeout_ms / 1000, language) });
    case "plugin.memory_limit":
      return t("plugins.cause.memory_limit", { size: format_bytes(info.memory_limit_bytes, language) });
    case "plugin.exit_status":
      return t("plugins.cause.exit_status");
  }
  return null;
}

/**
 * A failed run as the other views show failures: the sentence, the cause (a limit's by the failure's
 * code, else the back end's explanation) and the raw text under "Technical details".
 */
export function run_failure(error: unknown, info: PluginRuntimeInfo | null, t: Translate, language: string): FailureParts {
  const parts = describe_failure(error, t, { explain: true });
  const cause = error instanceof IpcError ? limit_cause(error.code, info, t, language) : null;
  return cause ? { ...parts, cause } : parts;
}
