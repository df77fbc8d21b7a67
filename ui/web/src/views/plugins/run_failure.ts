import type { Translate } from "../../i18n/catalogues";
import { describe_failure, IpcError, type FailureParts } from "../../ipc/client";
import type { PluginRuntimeInfo } from "../../ipc/types";

/**
 * A failed run as the other views show failures: the sentence, the cause (a limit's by the failure's
 * code, with the limit the failure names, else the host's limits as last read) and the raw text under
 * "Technical details".
 */
export function run_failure(error: unknown, info: PluginRuntimeInfo | null, t: Translate): FailureParts {
  if (!(error instanceof IpcError) || !info) return describe_failure(error, t, { explain: true });
  const limits = { limit_ms: info.timeout_ms, limit_bytes: info.memory_limit_bytes };
  const known = new IpcError(error.code, error.message, { ...limits, ...error.fields });
  return describe_failure(known, t, { explain: true });
}
