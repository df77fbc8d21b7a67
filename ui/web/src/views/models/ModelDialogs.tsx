import { useTranslation } from "react-i18next";
import { ConfirmDialog } from "../../components/ConfirmDialog";
import { format_bytes, format_number } from "../../format";
import type { Translate } from "../../i18n/catalogues";
import type { ModelCard } from "../../ipc/types";
import type { CardDialog } from "./use_card_actions";
import type { PendingSwitch } from "./use_load_flow";

interface DialogText {
  title: string;
  body: string;
  confirm: string;
  tone: "danger" | "primary";
}

// A sentence whose value is missing is left out.
const lines = (sentences: (string | null | false)[], separator = "\n") =>
  sentences.filter((sentence): sentence is string => typeof sentence === "string").join(separator);

/** A sentence about a byte figure, or nothing when the figure is missing. */
function sized(t: Translate, language: string) {
  return (key: string, bytes: number | null, values: Record<string, unknown> = {}) =>
    bytes != null && t(key, { ...values, size: format_bytes(bytes, language) });
}

export function switch_text({ plan }: PendingSwitch, t: Translate, language: string): DialogText {
  const size = sized(t, language);
  return {
    title: t("models.switch.title"),
    body: lines([
      t("models.switch.explain", { from: plan.from_model_id ?? t("common.unknown"), to: plan.to_model_id }),
      size("models.switch.frees", plan.recoverable_bytes),
      size("models.switch.needs", plan.required_bytes, { to: plan.to_model_id }),
      plan.generations_in_flight > 0 && t("models.switch.interrupts", { count: plan.generations_in_flight }),
      !plan.fits_after_unload && t("models.switch.mayNotFit"),
    ]),
    confirm: t("models.switch.confirm"),
    tone: "danger",
  };
}

export function risk_text(card: ModelCard, t: Translate, language: string): DialogText {
  const size = sized(t, language);
  return {
    title: t("models.risk.title", { name: card.name }),
    body: lines([
      t("models.risk.explain"),
      size("models.risk.needs", card.required_bytes) || t("models.risk.needsUnknown"),
      size("models.risk.budget", card.budget_bytes),
      card.planned_context_length != null &&
        t("models.risk.context", { tokens: format_number(card.planned_context_length, language) }),
      t("models.risk.consequence"),
    ]),
    confirm: t("models.risk.confirm"),
    tone: "danger",
  };
}

export function warning_text(card: ModelCard, t: Translate, language: string): DialogText {
  const size = sized(t, language);
  return {
    title: t("models.warn.title", { name: card.name }),
    body: lines([
      t("models.warn.explain", { verdict: t(`models.compatibility.${card.compatibility}`) }),
      card.reasons.length > 0 && t(card.reasons[0]),
      size("models.risk.needs", card.required_bytes),
      size("models.risk.budget", card.budget_bytes),
      card.compatibility === "reduced_context" &&
        card.reduced_context_length != null &&
        t("models.warn.context", { tokens: format_number(card.reduced_context_length, language) }),
      t("models.warn.consequence"),
    ]),
    confirm: t("models.warn.confirm"),
    tone: "danger",
  };
}

export function card_dialog_text({ kind, card }: CardDialog, t: Translate, language: string): DialogText {
  if (kind === "download") {
    const consent =
      card.file_size_bytes != null
        ? t("models.downloadConsent", {
            name: card.name,
            size: format_bytes(card.file_size_bytes, language),
            publisher: card.publisher ?? t("common.unknown"),
          })
        : t("models.downloadConsentNoSize", { name: card.name });
    return {
      title: card.name,
      body: lines([consent, card.license != null && t("models.downloadLicence", { license: card.license })], " "),
      confirm: t("models.downloadConfirm"),
      tone: "primary",
    };
  }
  if (kind === "delete") return { title: card.name, body: t("models.deleteConfirm"), confirm: t("common.delete"), tone: "danger" };
  return { title: card.name, body: t("models.discardPartial"), confirm: t("common.discard"), tone: "danger" };
}

/** A dialog of the models view; cancelling only closes it. */
export function ModelDialog({ text, onConfirm, onCancel }: { text: DialogText; onConfirm: () => void; onCancel: () => void }) {
  const { t } = useTranslation();
  return (
    <ConfirmDialog
      title={text.title}
      body={text.body}
      confirmLabel={text.confirm}
      cancelLabel={t("common.cancel")}
      tone={text.tone}
      onConfirm={onConfirm}
      onCancel={onCancel}
    />
  );
}
