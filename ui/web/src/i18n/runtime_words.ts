// Words of the runtime's figures that the back end sends as values: accelerator names and token counts.
import { format_number } from "../format";
import type { Translate } from "./catalogues";

/** An accelerator as the back end names it ("cpu", "cuda"), in the interface language; an unknown name as it is. */
export function accelerator_text(name: string, t: Translate): string {
  return t(`hardware.accelerator.${name}`, { defaultValue: name });
}

/** A number of tokens, such as a context length, in the interface language. */
export function tokens_text(count: number | null, language: string, t: Translate): string {
  return t("runtime.tokens", { tokens: format_number(count, language) });
}
