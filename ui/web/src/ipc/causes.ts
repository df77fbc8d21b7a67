import { format_bytes, format_number } from "../format";
import { catalogues, type Translate } from "../i18n/catalogues";
import type { FailureFields } from "./types";

/** A failure as it arrives: its code, the back end's English text and the facts sent beside it. */
export interface FailureRecord {
  code: string;
  message: string;
  fields?: FailureFields;
}

// The reasons a server gave no usable answer; each has its `error.cause.` text, all of which name the host.
const NETWORK_REASONS = new Set([
  "no_address",
  "refused",
  "secure_connection",
  "timeout",
  "status",
  "insecure_redirect",
  "stalled",
  "interrupted",
]);

function text_field(fields: FailureFields, name: string): string | null {
  const value = fields[name];
  return typeof value === "string" && value !== "" ? value : null;
}

function number_field(fields: FailureFields, name: string): number | null {
  const value = fields[name];
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function network_cause(fields: FailureFields, t: Translate, language: string): string | null {
  const reason = text_field(fields, "reason");
  if (reason === "proxy") return t("error.cause.proxy");
  const host = text_field(fields, "host");
  if (!reason || !NETWORK_REASONS.has(reason) || !host) return null;
  const status = number_field(fields, "status");
  const seconds = number_field(fields, "seconds");
  if (reason === "status" && status === null) return null;
  if (reason === "stalled" && seconds === null) return null;
  return t(`error.cause.${reason}`, {
    host,
    status: status === null ? "" : String(status),
    seconds: seconds === null ? "" : format_number(seconds, language),
  });
}

function plugin_limit_cause(code: string, fields: FailureFields, t: Translate, language: string): string | null {
  if (code === "plugin.exit_status") return t("plugins.cause.exit_status");
  const limit_ms = number_field(fields, "limit_ms");
  if (code === "plugin.time_limit" && limit_ms !== null)
    return t("plugins.cause.time_limit", { seconds: format_number(limit_ms / 1000, language) });
  const limit_bytes = number_field(fields, "limit_bytes");
  if (code === "plugin.memory_limit" && limit_bytes !== null) {
    // Refused at installation, before it ever ran.
    const key = text_field(fields, "reason") === "initial_memory" ? "plugins.cause.initial_memory" : "plugins.cause.memory_limit";
    return t(key, { size: format_bytes(limit_bytes, language) });
  }
  return null;
}

// Why a plug-in folder could not be installed, by the reason the installation gave: each reason's text
// and the fact it needs beside it. The reason decides, whatever the failure's kind (a refused entry path
// is a permission failure, a manifest that is not UTF-8 an I/O one).
const PACKAGE_REASONS: Record<string, (fields: FailureFields, t: Translate, language: string) => string | null> = {
  not_a_folder: (_, t) => t("plugins.cause.not_a_folder"),
  manifest_missing: (_, t) => t("plugins.cause.manifest_missing"),
  invalid_manifest: (_, t) => t("plugins.cause.invalid_manifest"),
  file_name: (_, t) => t("plugins.cause.file_name"),
  manifest_value: (fields, t) => with_text(fields, "field", (field) => t("plugins.cause.manifest_value", { field })),
  entry_path: (fields, t) => with_text(fields, "file", (file) => t("plugins.cause.entry_path", { file })),
  entry_missing: (fields, t) => with_text(fields, "file", (file) => t("plugins.cause.entry_missing", { file })),
  entry_digest: (fields, t) => with_text(fields, "file", (file) => t("plugins.cause.entry_digest", { file })),
  link: (fields, t) => with_text(fields, "file", (file) => t("plugins.cause.link", { file })),
  special_file: (fields, t) => with_text(fields, "file", (file) => t("plugins.cause.special_file", { file })),
  host_api: (fields, t) => {
    const required = text_field(fields, "required");
    const provided = text_field(fields, "provided");
    return required && provided ? t("plugins.cause.host_api", { required, provided }) : null;
  },
  too_many_files: (fields, t, language) => {
    const limit = number_field(fields, "limit");
    return limit === null ? null : t("plugins.cause.too_many_files", { limit: format_number(limit, language) });
  },
  too_large: (fields, t, language) => {
    const limit = number_field(fields, "limit_bytes");
    return limit === null ? null : t("plugins.cause.too_large", { size: format_bytes(limit, language) });
  },
};

function with_text(fields: FailureFields, name: string, word: (value: string) => string): string | null {
  const value = text_field(fields, name);
  return value === null ? null : word(value);
}

function plugin_package_cause(fields: FailureFields, t: Translate, language: string): string | null {
  const reason = text_field(fields, "reason");
  const word = reason !== null && Object.hasOwn(PACKAGE_REASONS, reason) ? PACKAGE_REASONS[reason] : undefined;
  return word ? word(fields, t, language) : null;
}

// Why a model's inference server gave up; each has its `error.cause.` text.
function server_cause(fields: FailureFields, t: Translate, language: string): string | null {
  const reason = text_field(fields, "reason");
  if (reason === "exited_while_loading" || reason === "exited") return t(`error.cause.${reason}`);
  const seconds = number_field(fields, "seconds");
  if (reason === "load_time_limit" && seconds !== null)
    return t("error.cause.load_time_limit", { seconds: format_number(seconds, language) });
  return null;
}

/**
 * The cause worded by the catalogues from the failure's code and fields, in the interface language:
 * a server that gave no usable answer (by its reason), a file that is not the one published, a
 * damaged model file (from the code alone when no reason came with it), a plug-in stopped or refused
 * by a limit, a plug-in folder that could not be installed (by the installation's reason), a model's
 * inference server that stopped or did not load in time.
 * Null for a failure the catalogues do not word.
 */
export function catalogued_cause(failure: FailureRecord, t: Translate, language = current_language()): string | null {
  const fields = failure.fields ?? {};
  const reason = text_field(fields, "reason");
  if (reason === "checksum_mismatch") return t("error.cause.checksum_mismatch");
  if (failure.code === "model_damaged") return t("error.cause.model_damaged");
  if (failure.code === "network") return network_cause(fields, t, language);
  if (failure.code === "runtime") return server_cause(fields, t, language);
  if (failure.code.startsWith("plugin.")) return plugin_limit_cause(failure.code, fields, t, language);
  return plugin_package_cause(fields, t, language);
}

function current_language(): string {
  return catalogues.language ?? "en";
}

/** The back end's texts are English: they may stand as a sentence only in an English window. */
function speaks_english(): boolean {
  return !catalogues.language || catalogues.language.startsWith("en");
}

// The display prefixes of the back end's failure kinds.
const KIND_PREFIXES = [
  "not found: ",
  "invalid input: ",
  "permission denied: ",
  "unsupported: ",
  "not enough memory: ",
  "storage error: ",
  "plugin error: ",
  "runtime error: ",
  "io error: ",
];

function escape_pattern(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Each model id in `text` (as a whole word) replaced by the model's name. */
export function with_model_names(text: string, names: ReadonlyMap<string, string>): string {
  // Longer ids first, so that an id that holds another is replaced whole.
  const ids = [...names.keys()].filter((id) => id !== "").sort((a, b) => b.length - a.length);
  let named = text;
  for (const id of ids) {
    const whole_word = new RegExp(`(?<![\\w.-])${escape_pattern(id)}(?![\\w-]|\\.\\w)`, "g");
    named = named.replace(whole_word, () => names.get(id) ?? id);
  }
  return named;
}

/**
 * The back end's own explanation of a failure, for a person: the first line of its message without
 * the kind's prefix and without a last clause that only introduces raw output ("… Last output:"),
 * with model ids replaced by names, as a sentence. Null when nothing is left.
 */
export function backend_sentence(message: string, names: ReadonlyMap<string, string> = new Map()): string | null {
  let first = message.split("\n", 1)[0].trim();
  const prefix = KIND_PREFIXES.find((kind) => first.startsWith(kind));
  if (prefix) first = first.slice(prefix.length);
  if (first.endsWith(":")) {
    const end = first.lastIndexOf(". ");
    first = end < 0 ? "" : first.slice(0, end);
  }
  first = with_model_names(first.trim(), names);
  if (first === "") return null;
  const sentence = first.charAt(0).toUpperCase() + first.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : `${sentence}.`;
}

/**
 * The cause line of a failure notice: the catalogues' wording where they know the cause; else, in an
 * English window, the back end's own sentence; else none, since the back end's English belongs
 * under "Technical details" only.
 */
export function failure_cause(
  failure: FailureRecord,
  t: Translate,
  names: ReadonlyMap<string, string> = new Map(),
): string | null {
  return catalogued_cause(failure, t) ?? (speaks_english() ? backend_sentence(failure.message, names) : null);
}
