const ALLOWED_PROTOCOLS = new Set(["http:", "https:", "mailto:"]);
// Control characters (C0 and DEL) can make an address read differently to the user and to the browser.
// eslint-disable-next-line no-control-regex -- finding control characters is this pattern's purpose
const CONTROL_CHARACTER = /[\u0000-\u001f\u007f]/;

/** Whether an address from an answer may be offered for opening in the user's browser. */
export function is_allowed_link(address: string | null | undefined): boolean {
  if (!address) return false;
  const trimmed = address.trim();
  if (CONTROL_CHARACTER.test(trimmed)) return false;
  let parsed: URL;
  try {
    // No base address: relative and protocol-relative addresses fail to parse.
    parsed = new URL(trimmed);
  } catch {
    return false;
  }
  return ALLOWED_PROTOCOLS.has(parsed.protocol.toLowerCase());
}
