import { describe, expect, it } from "vitest";
import { age_bucket, format_bytes, format_date_time, format_number, parse_number } from "./format";

describe("format_bytes", () => {
  it.each([
    [null, "en", "—"],
    [Number.NaN, "en", "—"],
    [-1, "en", "—"],
    [0, "en", "0 B"],
    [1023, "en", "1023 B"],
    [1024, "en", "1 KB"],
    [1536, "en", "1.5 KB"],
    [1536, "de", "1,5 KB"],
    [1.5 * 1024 ** 3, "de", "1,5 GB"],
    [104_857_600, "en", "100 MB"],
    [12.345 * 1024 ** 2, "en", "12.3 MB"],
    [1.006 * 1024 ** 3, "en", "1.01 GB"],
    [2048 * 1024 ** 4, "en", "2,048 TB"],
  ])("%s in %s is %s", (value, language, text) => {
    expect(format_bytes(value, language)).toBe(text);
  });
});

describe("parse_number", () => {
  it.each([
    // Grouped by the language's mark, or not grouped at all.
    ["8.192", "de", 8192],
    ["32.768", "de", 32768],
    ["1.000.000", "de", 1_000_000],
    ["8,192", "en", 8192],
    ["1,000,000", "en", 1_000_000],
    ["8192", "de", 8192],
    ["8192", "en", 8192],
    // The decimal mark, on either side of the digits.
    ["1.000,5", "de", 1000.5],
    ["2,5", "de", 2.5],
    ["8,192", "de", 8.192],
    ["8,192.25", "en", 8192.25],
    ["8.192", "en", 8.192],
    [",5", "de", 0.5],
    ["5.", "en", 5],
    // Signs and the blanks around the number.
    ["-256", "de", -256],
    ["-1.000", "de", -1000],
    ["+7", "en", 7],
    ["  42\t", "en", 42],
    // A group that is not three digits long is the other language's decimal mark, not a group.
    ["2.5", "de", null],
    ["12,34", "en", null],
    ["1234,567", "en", null],
    [".192", "de", null],
    // Blanks inside, junk, and nothing.
    ["8 192", "en", null],
    ["1e5", "en", null],
    ["0x10", "en", null],
    ["abc", "de", null],
    ["12abc", "en", null],
    ["--5", "en", null],
    ["-", "en", null],
    [",", "de", null],
    ["1,2,3", "de", null],
    ["", "en", null],
    ["   ", "de", null],
  ])("%j in %s is %s", (text, language, value) => {
    expect(parse_number(text, language)).toBe(value);
  });
});

describe("format_number and format_date_time", () => {
  it.each([
    [1234567, "en", "1,234,567"],
    [1234567, "de", "1.234.567"],
    [undefined, "en", "—"],
    [Number.POSITIVE_INFINITY, "en", "—"],
  ])("format_number(%s, %s) is %s", (value, language, text) => {
    expect(format_number(value, language)).toBe(text);
  });

  it("shows a dash for times that are not above 0", () => {
    expect(format_date_time(0)).toBe("—");
    expect(format_date_time(-5)).toBe("—");
    expect(format_date_time(Number.NaN)).toBe("—");
  });

  it("writes the date and time in the language's own style", () => {
    const seconds = Date.UTC(2024, 2, 5, 12, 0) / 1000;
    const expected = (language: string) =>
      new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" }).format(new Date(seconds * 1000));
    expect(format_date_time(seconds, "en")).toBe(expected("en"));
    expect(format_date_time(seconds, "de")).toBe(expected("de"));
    expect(format_date_time(seconds, "de")).not.toBe(format_date_time(seconds, "en"));
  });
});

describe("age_bucket", () => {
  const now = 1_700_000_000_000;
  it.each([
    [now + 60_000, "today"],
    [now - 86_399_999, "today"],
    [now - 86_400_000, "week"],
    [now - 604_799_999, "week"],
    [now - 604_800_000, "earlier"],
  ])("%i is %s", (time, bucket) => {
    expect(age_bucket(time, now)).toBe(bucket);
  });
});
