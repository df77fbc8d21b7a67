import { afterAll, describe, expect, it } from "vitest";
import { catalogues, init_catalogues } from "../i18n/catalogues";
import { failure_cause, type FailureRecord } from "./causes";
import { normalise_failure } from "./client";

const HUB = "huggingface.co";
const unreachable = (fields: FailureRecord["fields"]): FailureRecord => ({
  code: "network",
  message: `io error: Hugging Face could not be reached: Could not resolve host: ${HUB}`,
  fields,
});

// [what, failure, English cause, German cause]
const CASES: [string, FailureRecord, string | null, string | null][] = [
  [
    "a name that did not resolve",
    unreachable({ reason: "no_address", host: HUB }),
    `The name ${HUB} could not be found. This computer may be offline, or its name service is not answering.`,
    `Der Name ${HUB} wurde nicht gefunden. Dieser Computer ist vielleicht offline, oder sein Namensdienst antwortet nicht.`,
  ],
  [
    "an error status",
    unreachable({ reason: "status", host: HUB, status: 503 }),
    `${HUB} answered with the error status 503.`,
    `${HUB} hat mit dem Fehlerstatus 503 geantwortet.`,
  ],
  [
    "a stalled download",
    unreachable({ reason: "stalled", host: "cdn.example", seconds: 60 }),
    "No data arrived from cdn.example for 60 seconds.",
    "Von cdn.example kamen 60 Sekunden lang keine Daten.",
  ],
  [
    "an untrusted certificate",
    unreachable({ reason: "secure_connection", host: HUB }),
    `No secure connection to ${HUB} could be made, or its certificate is not trusted.`,
    `Zu ${HUB} kam keine sichere Verbindung zustande, oder seinem Zertifikat wird nicht vertraut.`,
  ],
  // Without its facts an unreachable server keeps the back end's sentence, in English only.
  [
    "a network failure without fields",
    unreachable(undefined),
    `Hugging Face could not be reached: Could not resolve host: ${HUB}.`,
    null,
  ],
  [
    "an error status without its number",
    unreachable({ reason: "status", host: HUB }),
    `Hugging Face could not be reached: Could not resolve host: ${HUB}.`,
    null,
  ],
  [
    "a checksum mismatch at a load",
    {
      code: "model_damaged",
      message:
        "invalid input: stopped the previous model but tiny-test still would not load: model checksum mismatch; verify or replace the weights in Models",
      fields: { reason: "checksum_mismatch" },
    },
    "The file's contents do not match the checksum published for it.",
    "Der Inhalt der Datei stimmt nicht mit der für sie veröffentlichten Prüfsumme überein.",
  ],
  [
    "a damaged file known by its code alone",
    {
      code: "model_damaged",
      message: "invalid input: the file ends at 8000000 bytes, but its tensor data needs 17438208: it is incomplete or damaged",
    },
    "Quelvarn checks a model's file before it loads it, and this one is incomplete, was changed, or cannot be read.",
    "Quelvarn prüft die Datei eines Modells vor dem Laden, und diese ist unvollständig, verändert oder nicht lesbar.",
  ],
  [
    "a plug-in past its time limit",
    { code: "plugin.time_limit", message: "plugin error: plugin call run failed: timeout", fields: { limit_ms: 15000 } },
    "It ran longer than the 15-second limit and was stopped.",
    "Es lief länger als die Grenze von 15 Sekunden und wurde gestoppt.",
  ],
  [
    "a plug-in whose module asks for more memory than a plug-in may have",
    {
      code: "plugin.memory_limit",
      message: "plugin error: cannot instantiate plugin: initial memory of 300 pages is above the limit of 256 pages",
      fields: { limit_bytes: 16_777_216 },
    },
    "It needed more than the 16 MB of memory a plugin may use and was stopped.",
    "Es brauchte mehr als die 16 MB Speicher, die ein Plugin nutzen darf, und wurde gestoppt.",
  ],
  [
    "a plug-in whose module was refused at installation for its memory",
    {
      code: "plugin.memory_limit",
      message: "plugin error: the module's initial memory of 300 pages is above the limit of 256 pages",
      fields: { limit_bytes: 16_777_216, reason: "initial_memory" },
    },
    "Its module asks for more than the 16 MB of memory a plugin may use, so it could never run.",
    "Sein Modul verlangt mehr als die 16 MB Speicher, die ein Plugin nutzen darf, und könnte daher nie laufen.",
  ],
  [
    "a plug-in folder whose manifest is cut off",
    { code: "plugin", message: "plugin error: invalid manifest: unexpected end of input", fields: { reason: "invalid_manifest" } },
    "Its manifest, quelvarn-plugin.json, is cut off, is not valid JSON, or lacks a field it must have.",
    "Sein Manifest, quelvarn-plugin.json, ist abgeschnitten, kein gültiges JSON oder es fehlt ein Feld, das es haben muss.",
  ],
  [
    "a plug-in folder without the module its manifest names",
    {
      code: "plugin",
      message: "plugin error: declared entrypoint is missing: plugin.wasm",
      fields: { reason: "entry_missing", file: "plugin.wasm" },
    },
    "Its manifest names the module file plugin.wasm, but the folder does not contain it.",
    "Sein Manifest nennt die Moduldatei plugin.wasm, aber der Ordner enthält sie nicht.",
  ],
  [
    "a plug-in folder refused for a reason the catalogues do not word",
    { code: "plugin", message: "plugin error: plugin must declare at least one capability" },
    "Plugin must declare at least one capability.",
    null,
  ],
  [
    "a server that exited while it loaded the model",
    {
      code: "runtime",
      message: "runtime error: the backend exited with status 1 while loading tiny. Last output:\nerror: bad model",
      fields: { reason: "exited_while_loading" },
    },
    "The inference server stopped while it was loading the model. The file may not suit this version of the server, or this computer cannot run it.",
    "Der Inferenzserver hat sich beendet, während er das Modell lud. Die Datei passt vielleicht nicht zu dieser Version des Servers, oder dieser Computer kann sie nicht ausführen.",
  ],
  [
    "a model that did not load in time",
    {
      code: "runtime",
      message: "runtime error: tiny did not finish loading within 120 seconds",
      fields: { reason: "load_time_limit", seconds: 120 },
    },
    "The model had not finished loading after 120 seconds, so Quelvarn stopped trying.",
    "Das Modell war nach 120 Sekunden noch nicht geladen, deshalb hat Quelvarn den Versuch beendet.",
  ],
  [
    "a failure the catalogues do not word",
    { code: "runtime", message: "runtime error: the backend exited with status 1" },
    "The backend exited with status 1.",
    null,
  ],
];

describe("failure_cause", () => {
  afterAll(() => init_catalogues("en"));

  for (const language of ["en", "de"] as const) {
    it.each(CASES)(`words %s in ${language}`, (_what, failure, english, german) => {
      init_catalogues(language);
      const t = catalogues.getFixedT(language);
      expect(failure_cause(failure, t)).toBe(language === "en" ? english : german);
    });
  }

  it("names models by their names in the back end's sentence", () => {
    init_catalogues("en");
    const failure = { code: "runtime", message: "runtime error: tiny-test did not start" };
    expect(failure_cause(failure, catalogues.getFixedT("en"), new Map([["tiny-test", "Tiny Test"]]))).toBe(
      "Tiny Test did not start.",
    );
  });
});

describe("normalise_failure", () => {
  it("keeps a failure's text and number fields and drops anything else", () => {
    expect(
      normalise_failure({
        code: "network",
        message: "io error: x",
        fields: { reason: "status", status: 404, nested: { a: 1 }, list: [1], nothing: null, huge: Infinity },
      }),
    ).toEqual({ code: "network", message: "io error: x", fields: { reason: "status", status: 404 } });
    expect(normalise_failure({ code: "io", message: "x", fields: "reason" })).toEqual({ code: "io", message: "x" });
  });
});
