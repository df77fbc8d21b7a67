// Formatting shared by every view; `language` is the interface language.
const DASH = "—";
const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

function usable(value: number | null | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** Sizes in multiples of 1024, e.g. "1.5 GB" (German "1,5 GB"). */
export function format_bytes(value: number | null | undefined, language = "en"): string {
  if (!usable(value) || value < 0) return DASH;
  if (value < 1024) return `${value} B`;
  let scaled = value;
  let unit = 0;
  while (scaled >= 1024 && unit < BYTE_UNITS.length - 1) {
    scaled /= 1024;
    unit += 1;
  }
  const decimals = scaled >= 100 ? 0 : scaled >= 10 ? 1 : 2;
  const text = new Intl.NumberFormat(language, { maximumFractionDigits: decimals }).format(scaled);
  return `${text} ${BYTE_UNITS[unit]}`;
}

export function format_number(value: number | null | undefined, language = "en"): string {
  if (!usable(value)) return DASH;
  return new Intl.NumberFormat(language).format(value);
}

/** Unix seconds as the language's medium date and short time. */
export function format_date_time(seconds: number | null | undefined, language = "en"): string {
  if (!usable(seconds) || seconds <= 0) return DASH;
  return new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" }).format(
    new Date(seconds * 1000),
  );
}

export type AgeBucket = "today" | "week" | "earlier";

const DAY_MS = 86_400_000;
const WEEK_MS = 604_800_000;

/** Rolling windows, not calendar days: a time in the future counts as today. */
export function age_bucket(time_ms: number, now_ms: number = Date.now()): AgeBucket {
  const age = now_ms - time_ms;
  if (age < DAY_MS) return "today";
  if (age < WEEK_MS) return "week";
  return "earlier";
}

/** The marks the language writes numbers with: the thousands group and the decimal mark. */
function number_marks(language: string): { group: string; decimal: string } {
  const parts = new Intl.NumberFormat(language).formatToParts(12345.6);
  return {
    group: parts.find((part) => part.type === "group")?.value ?? ",",
    decimal: parts.find((part) => part.type === "decimal")?.value ?? ".",
  };
}

// With the language's marks replaced by G (group) and D (decimal): a sign, digits grouped by threes or
// not grouped at all, and a decimal part.
const NUMBER_SHAPE = /^([+-]?)(\d{1,3}(?:G\d{3})+|\d*)(?:D(\d*))?$/;

/**
 * A number as the language writes it: German "8.192" and "1.000,5", English "8,192" and "1000.5".
 * null for anything else, the empty text included; a group that is not three digits long is no
 * number, so that the other language's decimal mark ("2.5" in German) is not read as a group.
 */
export function parse_number(text: string, language = "en"): number | null {
  const { group, decimal } = number_marks(language);
  const shape = Array.from(text.trim(), (mark) =>
    mark === group ? "G" : mark === decimal ? "D" : /[\d+-]/.test(mark) ? mark : "?",
  ).join("");
  const match = NUMBER_SHAPE.exec(shape);
  if (!match) return null;
  const [, sign, whole, fraction] = match;
  if (whole === "" && !fraction) return null;
  return Number(`${sign}${whole.replaceAll("G", "") || "0"}.${fraction || "0"}`);
}
