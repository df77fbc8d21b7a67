import type { Translate } from "../i18n/catalogues";
import { is_inside_shell } from "./bridge";
import type { DialogFilter } from "./shell/dialog";
import { failure_cause, type FailureRecord } from "./causes";
import type {
  AgentProgress,
  ChatEvent,
  CommandError,
  DocumentEvent,
  DownloadEvent,
  DownloadFailure,
  FailureFields,
  ImportProgress,
  SpeechDownload,
} from "./types";

export { is_inside_shell };
export { backend_sentence, catalogued_cause, failure_cause, with_model_names, type FailureRecord } from "./causes";

export class IpcError extends Error {
  readonly code: string;
  /** The facts the back end sent beside its text, for the cause line. */
  readonly fields: FailureFields;

  constructor(code: string, message: string, fields: FailureFields = {}) {
    super(message);
    this.name = "IpcError";
    this.code = code;
    this.fields = fields;
  }
}

/** Failure codes that have their own "error." text. */
export const KNOWN_CODES = [
  "not_found",
  "invalid_input",
  "permission_denied",
  "unsupported",
  "insufficient_memory",
  "storage",
  "plugin",
  "runtime",
  "io",
  "disk_full",
  "network",
  "model_damaged",
] as const;

export const EVENTS = {
  chat: "ai://chat",
  download: "models://download",
  import: "models://import",
  document: "documents://task",
} as const;
export const AGENT_PROGRESS_EVENT = "agent-progress";
export const SPEECH_DOWNLOAD_EVENT = "speech-download";

export interface EventPayloads {
  "ai://chat": ChatEvent;
  "models://download": DownloadEvent;
  "models://import": ImportProgress;
  "documents://task": DocumentEvent;
  "agent-progress": AgentProgress;
  "speech-download": SpeechDownload;
}
export type EventName = keyof EventPayloads;

export const DIALOG_FILTERS = {
  gguf: { name: "GGUF model", extensions: ["gguf"] },
  document: { name: "Documents", extensions: ["txt", "md", "markdown", "docx", "pdf", "text"] },
  markdown: { name: "Markdown", extensions: ["md"] },
  json: { name: "JSON", extensions: ["json"] },
  text: { name: "Text", extensions: ["txt"] },
} satisfies Record<string, DialogFilter>;

const OUTSIDE_SHELL_MESSAGE = "Quelvarn commands are only available inside the desktop application.";
const REPORT_COMMAND = "report_interface_error";

// The shell modules are loaded once and reused.
let core_module: Promise<typeof import("./shell/core")> | null = null;
let event_module: Promise<typeof import("./shell/event")> | null = null;
let dialog_module: Promise<typeof import("./shell/dialog")> | null = null;
const load_core = () => (core_module ??= import("./shell/core"));
const load_event = () => (event_module ??= import("./shell/event"));
const load_dialog = () => (dialog_module ??= import("./shell/dialog"));

function is_text(value: unknown): value is string {
  return typeof value === "string";
}

// Only texts and finite numbers are kept, whatever else the object holds.
function read_fields(value: unknown): FailureFields | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const kept = Object.entries(value).filter(
    ([, field]) => is_text(field) || (typeof field === "number" && Number.isFinite(field)),
  );
  return kept.length > 0 ? Object.fromEntries(kept) : undefined;
}

/** Turns whatever a rejected call produced into one failure record. */
export function normalise_failure(value: unknown): CommandError {
  if (typeof value === "object" && value !== null) {
    const record = value as Record<string, unknown>;
    if (is_text(record.code) && is_text(record.message)) {
      const fields = read_fields(record.fields);
      return fields ? { code: record.code, message: record.message, fields } : { code: record.code, message: record.message };
    }
  }
  if (value instanceof Error) return { code: "unknown", message: value.message };
  return { code: "unknown", message: String(value) };
}

function report_unexplained(command: string, detail: string): void {
  // Not awaited: the report is best effort and its own failure is never reported again.
  invoke_command(REPORT_COMMAND, { command, code: "unknown", detail }).catch(() => undefined);
}

function to_ipc_error(command: string, value: unknown): IpcError {
  const failure = normalise_failure(value);
  if (failure.code === "unknown" && command !== REPORT_COMMAND) report_unexplained(command, failure.message);
  return new IpcError(failure.code, failure.message, failure.fields);
}

/** Calls a back-end command; rejects only with an IpcError. */
export async function invoke_command<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  if (!is_inside_shell()) throw new IpcError("unsupported", OUTSIDE_SHELL_MESSAGE);
  try {
    const core = await load_core();
    return (await core.invoke(command, args)) as T;
  } catch (value) {
    throw to_ipc_error(command, value);
  }
}

async function shell_call<T>(command: string, run: (dialogs: typeof import("./shell/dialog")) => Promise<T>) {
  try {
    return await run(await load_dialog());
  } catch (value) {
    throw to_ipc_error(command, value);
  }
}

// --- wording of failures ----------------------------------------------------------------

function is_known_code(code: string): boolean {
  return (KNOWN_CODES as readonly string[]).includes(code);
}

// A finer code of a known kind ("plugin.time_limit") reads as its kind; views that know the finer
// code add its cause. Area codes of no known kind ("agent.", "voice.") stay internal here.
function error_key(code: string): string {
  const kind = code.split(".", 1)[0];
  return is_known_code(kind) ? `error.${kind}` : "error.internal";
}

/** The text a view shows for a caught failure; the back end's own message is never shown here. */
export function failure_text(error: unknown, t: Translate): string {
  if (error instanceof IpcError) return t(error_key(error.code));
  return t("error.unknown");
}

/** The text of a failure code, as `failure_text` words an IpcError with that code. */
export function code_text(code: string, t: Translate): string {
  return t(error_key(code));
}

/**
 * The sentence of a failed load or switch: a damaged file and a lack of memory say what to do (the
 * damaged file without sending the user to Models when they are there); anything else says that the
 * model could not be loaded, and its cause line says why.
 */
export function load_failure_text(error: unknown, t: Translate, where: "chat" | "models"): string {
  const code = error instanceof IpcError ? error.code : null;
  if (code === "model_damaged") return t(where === "models" ? "models.damaged" : "error.model_damaged");
  if (code === "insufficient_memory") return t("error.insufficient_memory");
  return t("runtime.loadFailed");
}

/** One failure as a view shows it: a plain sentence, the back end's cause, and its raw text. */
export interface FailureParts {
  text: string;
  cause: string | null;
  details: string | null;
}

export interface DescribeOptions {
  /** The plain sentence; `failure_text` of the failure when none is given. */
  sentence?: string;
  /** Whether the notice shows a cause line (`failure_cause`). */
  explain?: boolean;
  names?: ReadonlyMap<string, string>;
}

/** A caught failure in the one pattern every notice uses (`FailureNotice`). */
export function describe_failure(error: unknown, t: Translate, options: DescribeOptions = {}): FailureParts {
  const text = options.sentence ?? failure_text(error, t);
  if (!(error instanceof IpcError)) return { text, cause: null, details: null };
  const { code, message, fields } = error;
  return {
    text,
    cause: options.explain ? failure_cause({ code, message, fields }, t, options.names) : null,
    details: message !== "" ? message : null,
  };
}

/** A failed runtime status as a notice shows it: the runtime's sentence, its cause and its own text. */
export function describe_runtime_failure(
  status: FailureRecord,
  t: Translate,
  names: ReadonlyMap<string, string> = new Map(),
): FailureParts {
  return { text: t("runtime.failed"), cause: failure_cause(status, t, names), details: status.message || null };
}

/** Failures that arrive in `documents://task` payloads. */
export function document_failure_text(code: string, t: Translate): string {
  if (code === "runtime") return t("documents.failed");
  return t(error_key(code));
}

const DISK_SPACE_REFUSAL = /this disk has\s*\d+ MB free/;
const CHECKSUM_MISMATCH = "checksum mismatch";

// A file that is not the one published: named by the back end's short text, or by the fact beside a
// longer one (the download's final failure names the digests).
function is_checksum_mismatch(failure: DownloadFailure): boolean {
  return (
    failure.code === "invalid_input" &&
    (failure.message === CHECKSUM_MISMATCH || failure.fields?.reason === "checksum_mismatch")
  );
}

/**
 * Failures that arrive in `models://download` payloads; `button` names the button that resumes.
 * Only a failure that kept part of the file (`kept_bytes`) may promise that the part stays.
 */
export function download_failure_text(failure: DownloadFailure, button: string, t: Translate): string {
  const { code, message } = failure;
  const kept = failure.kept_bytes > 0;
  if (code === "network") return t(kept ? "models.downloadFailed.network" : "models.downloadFailed.unreachable", { button });
  if (code === "disk_full")
    return t(kept ? "models.downloadFailed.disk_full" : "models.downloadFailed.diskFullNothingKept", { button });
  if (is_checksum_mismatch(failure)) return t("models.downloadFailed.checksum");
  if (code === "invalid_input" && DISK_SPACE_REFUSAL.test(message)) return t("models.blocked.disk_space");
  return t(error_key(code));
}

/** The cause line of a failed model download; none where its sentence already says it all. */
export function download_failure_cause(failure: DownloadFailure, t: Translate): string | null {
  if (is_checksum_mismatch(failure)) return null;
  return failure_cause(failure, t);
}

// --- events --------------------------------------------------------------------------------

export type Unsubscribe = () => void;

/** Subscribes to a back-end event; the handler receives only the payload. */
export async function listen_event<N extends EventName>(
  name: N,
  handler: (payload: EventPayloads[N]) => void,
): Promise<Unsubscribe> {
  if (!is_inside_shell()) return () => undefined;
  let stop: () => unknown;
  try {
    const events = await load_event();
    stop = await events.listen(name, (payload) => handler(payload as EventPayloads[N]));
  } catch (value) {
    throw to_ipc_error("shell:event.listen", value);
  }
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    Promise.resolve()
      .then(() => stop())
      .catch(() => undefined);
  };
}

/** A command that starts a run, with the run's events that arrived before its reply. */
export interface Started<R, P> {
  reply: R;
  early: P[];
}

/**
 * Runs a command whose reply names a run (request id, run id, model id) that then reports
 * through `event`. The back end may emit the first events before the reply arrives, when no
 * view can know the id yet; those are kept here and handed over with the reply. The caller
 * should take the id from the reply, apply `early`, and only then await anything else: later
 * events reach its own subscription.
 */
export async function invoke_and_follow<R, N extends EventName>(
  event: N,
  command: string,
  args: Record<string, unknown>,
  id_of_reply: (reply: R) => string | null | undefined,
  id_of_payload: (payload: EventPayloads[N]) => string | undefined,
): Promise<Started<R, EventPayloads[N]>> {
  const seen: EventPayloads[N][] = [];
  let stop: Unsubscribe = () => undefined;
  try {
    // The subscription must be confirmed before the command starts, or the first events are lost.
    stop = await listen_event(event, (payload) => seen.push(payload));
  } catch {
    // Without the subscription the command still runs; only the early events are missed.
  }
  let reply: R;
  try {
    reply = await invoke_command<R>(command, args);
  } finally {
    stop();
  }
  const id = id_of_reply(reply);
  const early = id == null ? [] : seen.filter((payload) => id_of_payload(payload) === id);
  return { reply, early };
}

// --- shell services -------------------------------------------------------------------------------

function first_path(answer: unknown): string | null {
  if (Array.isArray(answer)) answer = answer[0];
  return typeof answer === "string" ? answer : null;
}

export async function choose_file(title: string, filters: DialogFilter[]): Promise<string | null> {
  if (!is_inside_shell()) return null;
  const answer = await shell_call("shell:dialog.open", (d) =>
    d.open({ title, multiple: false, directory: false, filters }),
  );
  return first_path(answer);
}

export async function choose_folder(title: string): Promise<string | null> {
  if (!is_inside_shell()) return null;
  const answer = await shell_call("shell:dialog.open", (d) => d.open({ title, multiple: false, directory: true }));
  return first_path(answer);
}

export async function choose_save_path(
  title: string,
  default_name: string,
  filters: DialogFilter[],
): Promise<string | null> {
  if (!is_inside_shell()) return null;
  const answer = await shell_call("shell:dialog.save", (d) => d.save({ title, defaultPath: default_name, filters }));
  return first_path(answer);
}

export interface LinkTexts {
  title: string;
  body: string;
  open: string;
  cancel: string;
}

/** Asks before an address leaves the page; answers whether it was handed to the browser. */
export async function open_link_confirmed(address: string, texts: LinkTexts): Promise<boolean> {
  if (!is_inside_shell()) return false;
  const pressed = await shell_call("shell:dialog.message", (d) =>
    d.message({
      message: `${texts.body}\n\n${address}`,
      title: texts.title,
      kind: "warning",
      okLabel: texts.open,
      cancelLabel: texts.cancel,
    }),
  );
  if (pressed !== texts.open) return false;
  // The shell admits only http and https; a refusal is not the user's concern.
  await load_dialog()
    .then((d) => d.open_url(address))
    .catch(() => undefined);
  return true;
}
