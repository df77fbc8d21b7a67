import { describe, expect, it } from "vitest";
import { catalogues, init_catalogues } from "./catalogues";
import { de } from "./de";
import { en } from "./en";

type Tree = { [key: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === "string") out.set(path, value);
    else for (const [k, v] of flatten(value, path)) out.set(k, v);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

const EN = flatten(en as Tree);
const DE = flatten(de as Tree);

// The names each caller passes; every other key takes none.
const EXPECTED_PLACEHOLDERS: Record<string, string[]> = {
  "chat.contextTrimmed_other": ["count"],
  "chat.loadLast": ["name"],
  "settings.notSaved": ["reason"],
  "settings.numberHeld": ["max", "min", "value"],
  "settings.numberRefused": ["max", "min", "typed"],
  "voice.downloadFailed": ["button"],
  "onboarding.recommendInstalled": ["memory", "name"],
  "onboarding.recommendDamaged": ["name"],
  "error.cause.no_address": ["host"],
  "error.cause.refused": ["host"],
  "error.cause.secure_connection": ["host"],
  "error.cause.timeout": ["host"],
  "error.cause.status": ["host", "status"],
  "error.cause.insecure_redirect": ["host"],
  "error.cause.stalled": ["host", "seconds"],
  "error.cause.interrupted": ["host"],
  "error.cause.load_time_limit": ["seconds"],
  "chat.searchNoResults": ["query"],
  "chat.waitingForOther": ["title"],
  "chat.searchResults_one": ["count"],
  "chat.searchResults_other": ["count"],
  "chat.exportSaved": ["path"],
  "chat.messageCount_one": ["count"],
  "chat.messageCount_other": ["count"],
  "agent.allowReadOnly": ["folder"],
  "agent.removeConfirm": ["folder"],
  "agent.examined_one": ["count"],
  "agent.examined_other": ["count"],
  "agent.took": ["ms"],
  "agent.previewTitle": ["path"],
  "voice.setupConsent": ["name", "size"],
  "voice.downloading": ["percent"],
  "voice.downloadSize": ["size"],
  "voice.diskSize": ["size"],
  "voice.memorySize": ["size"],
  "voice.licence": ["licence"],
  "voice.errors.audio": ["message"],
  "voice.errors.backend": ["message"],
  "models.requirements.cpuValue": ["arch", "cores"],
  "models.requirements.yourDeviceValue": ["cores", "cpu", "ram"],
  "models.risk.title": ["name"],
  "models.risk.needs": ["size"],
  "models.risk.budget": ["size"],
  "models.risk.context": ["tokens"],
  "models.warn.title": ["name"],
  "models.warn.explain": ["verdict"],
  "models.warn.context": ["tokens"],
  "models.switch.explain": ["from", "to"],
  "models.switch.frees": ["size"],
  "models.switch.needs": ["size", "to"],
  "models.switch.interrupts_one": ["count"],
  "models.switch.interrupts_other": ["count"],
  "models.languagesPublisherCount": ["count"],
  "models.memoryClass": ["gb"],
  "models.resumeAvailable": ["received", "total"],
  "models.resumePartial": ["received"],
  "models.downloadConsent": ["name", "publisher", "size"],
  "models.downloadConsentNoSize": ["name"],
  "models.downloadLicence": ["license"],
  "models.downloadFailed.network": ["button"],
  "models.downloadFailed.disk_full": ["button"],
  "models.downloadFailed.unreachable": ["button"],
  "models.downloadFailed.diskFullNothingKept": ["button"],
  "models.ownLinkConsent": ["repo", "size"],
  "models.ownDownloading": ["received", "total"],
  "models.ownCopying": ["copied", "total"],
  "models.ownAdded": ["name"],
  "models.import.problem.split": ["parts"],
  "models.import.problem.architecture": ["architecture"],
  "models.import.problem.disk": ["free", "needed"],
  "models.import.problem.memory": ["needed"],
  "models.import.problem.duplicate_key": ["key"],
  "models.import.problem.incomplete": ["needed", "size"],
  "plugins.duration": ["ms"],
  "plugins.permissionRequest": ["name", "permission"],
  "documents.closeConfirm": ["name"],
  "documents.pass": ["index", "total"],
  "documents.stoppedAt": ["index", "total"],
  "documents.stoppedAtEmpty": ["index", "total"],
  "plugins.cause.time_limit": ["seconds"],
  "plugins.cause.memory_limit": ["size"],
  "plugins.cause.initial_memory": ["size"],
  "plugins.cause.entry_missing": ["file"],
  "plugins.cause.manifest_value": ["field"],
  "plugins.cause.host_api": ["provided", "required"],
  "plugins.cause.entry_path": ["file"],
  "plugins.cause.entry_digest": ["file"],
  "plugins.cause.link": ["file"],
  "plugins.cause.special_file": ["file"],
  "plugins.cause.too_many_files": ["limit"],
  "plugins.cause.too_large": ["size"],
  "documents.coverage.multi_pass": ["chunks"],
  "documents.coverage.partial": ["percent", "total", "used"],
  "onboarding.step": ["index", "total"],
  "onboarding.recommendBody": ["memory", "name", "size"],
  "settings.idleMinutes": ["count"],
  "about.upToDate": ["current"],
  "about.updateAvailable": ["current", "latest"],
  "about.diagnosticsSaved": ["path"],
  "runtime.check.missing": ["path"],
  "runtime.check.blocked": ["path"],
  "runtime.check.broken": ["path"],
  "runtime.speed": ["speed"],
  "runtime.tokens": ["tokens"],
  "runtime.firstToken": ["ms"],
  "hardware.measuredAt": ["at"],
  "hardware.bench.reproducible": ["prompt"],
};

const PLURAL_PAIRS = [
  "chat.contextTrimmed",
  "chat.searchResults",
  "chat.messageCount",
  "agent.examined",
  "models.switch.interrupts",
];

describe("message catalogues", () => {
  it("hold the same keys in the same order in both languages", () => {
    expect([...DE.keys()]).toEqual([...EN.keys()]);
  });

  it("have no empty text and no line breaks", () => {
    for (const [language, table] of [["en", EN], ["de", DE]] as const) {
      for (const [key, text] of table) {
        expect(text.trim(), `${language} ${key}`).not.toBe("");
        expect(text, `${language} ${key}`).not.toMatch(/[\r\n]/);
      }
    }
  });

  it("use exactly the placeholders the callers pass", () => {
    for (const [language, table] of [["en", EN], ["de", DE]] as const) {
      for (const [key, text] of table) {
        expect(placeholders(text), `${language} ${key}`).toEqual(EXPECTED_PLACEHOLDERS[key] ?? []);
      }
    }
  });

  it("have both plural forms for every counted key, and no stray plural forms", () => {
    const plural_bases = new Set(
      [...EN.keys()].filter((key) => /_(one|other)$/.test(key)).map((key) => key.replace(/_(one|other)$/, "")),
    );
    expect([...plural_bases].sort()).toEqual([...PLURAL_PAIRS].sort());
    for (const base of PLURAL_PAIRS) {
      for (const table of [EN, DE]) {
        expect(table.has(`${base}_one`) && table.has(`${base}_other`), base).toBe(true);
        expect(table.has(base), base).toBe(false);
      }
    }
  });

  it("give a text for every value the page builds a key from", () => {
    const families: Record<string, string[]> = {
      "error.": ["not_found", "invalid_input", "permission_denied", "unsupported", "insufficient_memory", "storage",
        "plugin", "runtime", "io", "disk_full", "network", "model_damaged", "unknown", "internal"],
      "nav.": ["chat", "agent", "models", "plugins", "documents", "settings", "about"],
      "runtime.": ["backendUnavailable", "idle", "dormant", "loading", "ready", "failed"],
      "settings.themeOption.": ["light", "dark", "system"],
      "hardware.policy.": ["safe", "balanced", "advanced", "safeHint", "balancedHint", "advancedHint"],
      "permission.": ["ai_inference", "documents_read", "documents_write", "clipboard_read", "clipboard_write",
        "fs_read_scoped", "fs_write_scoped", "network_hosts", "storage_local", "notifications"],
      "hardware.accelerator.": ["cpu", "metal", "cuda", "vulkan", "direct_ml"],
      "voice.errors.": ["permission_denied", "no_input_device", "device_busy", "sound_server_down", "model_missing",
        "not_enough_memory", "cancelled", "nothing_recorded", "nothing_heard", "silence", "wrong_state", "audio", "backend"],
    };
    for (const [prefix, values] of Object.entries(families)) {
      for (const value of values) expect(EN.has(prefix + value), prefix + value).toBe(true);
    }
  });
});

describe("lookup", () => {
  init_catalogues("en");
  const t = (language: string, key: string, values?: Record<string, unknown>) =>
    String(catalogues.getFixedT(language)(key, values as never));

  it.each([
    ["en", 1, "1 message"],
    ["en", 0, "0 messages"],
    ["en", 2, "2 messages"],
    ["de", 1, "1 Nachricht"],
    ["de", 0, "0 Nachrichten"],
  ])("chat.messageCount in %s with %i", (language, count, text) => {
    expect(t(language, "chat.messageCount", { count })).toBe(text);
  });

  it("uses the plain key for a counted key without a pair", () => {
    expect(t("de", "settings.idleMinutes", { count: 5 })).toBe("5 Minuten");
  });

  it("inserts values without escaping and leaves a placeholder without a value as it is", () => {
    expect(t("en", "chat.exportSaved", { path: "<b>&x</b>" })).toBe("Saved to <b>&x</b>");
    expect(t("en", "chat.exportSaved")).toBe("Saved to {{path}}");
  });

  it("answers an unknown key with the key itself, and a key missing in German with English", () => {
    expect(t("de", "voice.errors.other")).toBe("voice.errors.other");
    catalogues.addResource("en", "translation", "test.onlyEnglish", "English only");
    expect(t("de", "test.onlyEnglish")).toBe("English only");
  });

  it("switches the language only when it differs", () => {
    init_catalogues("de");
    expect(catalogues.language).toBe("de");
    expect(catalogues.t("nav.models")).toBe("Modelle");
    init_catalogues("en");
    expect(catalogues.t("nav.models")).toBe("Models");
  });
});
