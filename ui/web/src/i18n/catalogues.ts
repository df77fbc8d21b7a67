import i18next, { type TFunction } from "i18next";
import { initReactI18next } from "react-i18next";
import { de } from "./de";
import { en } from "./en";

export type Language = "en" | "de";
export const LANGUAGES: readonly Language[] = ["en", "de"];

/** The translate function views receive; also accepted by the failure wording helpers. */
export type Translate = TFunction | ((key: string, values?: Record<string, unknown>) => string);

export const catalogues = i18next;

let ready = false;

/**
 * The first call sets the catalogues up; later calls only switch the language.
 * Setting up is synchronous because both tables are in memory.
 */
export function init_catalogues(language: Language): void {
  if (!ready) {
    ready = true;
    void i18next.use(initReactI18next).init({
      resources: { en: { translation: en }, de: { translation: de } },
      lng: language,
      fallbackLng: "en",
      supportedLngs: ["en", "de"],
      defaultNS: "translation",
      ns: ["translation"],
      // The page has one namespace; a colon in a key or default text must not be read as a namespace.
      nsSeparator: false,
      returnNull: false,
      initAsync: false,
      // Values are inserted as they are; React escapes text when it renders.
      interpolation: { escapeValue: false },
      react: { useSuspense: false },
    });
    return;
  }
  if (i18next.language !== language) void i18next.changeLanguage(language);
}

/** Translation outside React components (link confirmation and the like): always the current language. */
export function translate(key: string, values?: Record<string, unknown>): string {
  return String(i18next.t(key, values as never));
}
