import { useTranslation } from "react-i18next";
import { KeyValueList } from "../../components/KeyValueList";
import { format_bytes, format_number } from "../../format";
import type { GgufInspection, ThinkingSupport } from "../../ipc/types";

const THINKING_KEYS: Record<ThinkingSupport, string> = {
  optional: "models.ownThinkingOptional",
  always: "models.ownThinkingAlways",
  no: "models.ownThinkingNo",
  unknown: "models.ownThinkingNo",
};

/** What a GGUF header says about its model, for a local file and for a linked one alike. */
export function GgufFactsTable({
  inspection: facts,
  memoryClassGb,
  language,
}: {
  inspection: GgufInspection;
  memoryClassGb: number | null;
  language: string;
}) {
  const { t } = useTranslation();
  const memory =
    format_bytes(facts.estimated_memory_bytes, language) +
    (memoryClassGb != null ? ` · ${t("models.memoryClass", { gb: memoryClassGb })}` : "");
  return (
    <div className="own-model__facts" data-testid="gguf-facts">
      <p className="field__hint">{t("models.ownFileSays")}</p>
      <KeyValueList
        rows={[
          { label: t("models.ownName"), value: facts.name },
          {
            label: t("models.ownSize"),
            value: format_bytes(facts.file_size_bytes, language) + (facts.size_label ? ` · ${facts.size_label}` : ""),
          },
          { label: t("models.ownArchitecture"), value: facts.architecture, mono: true },
          { label: t("models.ownQuantization"), value: facts.quantization_label, mono: true },
          { label: t("models.column.context"), value: format_number(facts.context_length, language) },
          { label: t("models.ownLicense"), value: facts.license ?? t("common.unknown") },
          {
            label: t("models.ownLanguages"),
            value: facts.languages.length > 0 ? facts.languages.join(", ") : t("models.languagesUnknown"),
          },
          { label: t("models.ownChatTemplate"), value: t(facts.has_chat_template ? "models.ownYes" : "models.ownNo") },
          { label: t("models.ownThinking"), value: t(THINKING_KEYS[facts.thinking] ?? "models.ownThinkingNo") },
          { label: t("models.ownMemory"), value: memory },
        ]}
      />
    </div>
  );
}
