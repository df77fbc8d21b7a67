import { useTranslation } from "react-i18next";
import { KeyValueList } from "../../components/KeyValueList";
import { format_bytes, format_number } from "../../format";
import { accelerator_text, tokens_text } from "../../i18n/runtime_words";
import type { LoadedModel, RuntimeDiagnostics } from "../../ipc/types";

/** What the running inference server reports about itself. */
export function RuntimeDiagnosticsCard({
  status,
  diagnostics,
  language,
}: {
  status: LoadedModel;
  diagnostics: RuntimeDiagnostics;
  language: string;
}) {
  const { t } = useTranslation();
  const number = (value: number | null) => format_number(value, language);
  return (
    <section className="card card--muted" data-testid="runtime-diagnostics">
      <h2 className="card__title">{t("runtime.diagnostics")}</h2>
      <KeyValueList
        rows={[
          { label: t("runtime.backend"), value: diagnostics.backend_version ?? "—", mono: true },
          { label: t("runtime.accelerator"), value: accelerator_text(status.accelerator, t) },
          { label: t("runtime.context"), value: tokens_text(diagnostics.context_length, language, t) },
          { label: t("runtime.gpuLayers"), value: number(diagnostics.gpu_layers) },
          { label: t("runtime.threads"), value: number(diagnostics.threads) },
          { label: t("runtime.memory"), value: format_bytes(diagnostics.resident_bytes, language) },
          { label: t("runtime.kvCache"), value: format_bytes(diagnostics.kv_cache_bytes, language) },
          { label: t("runtime.loadTime"), value: `${number(status.load_ms)} ms` },
          { label: t("runtime.port"), value: `127.0.0.1:${status.port}`, mono: true },
          { label: t("runtime.pid"), value: String(status.pid), mono: true },
        ]}
      />
      {diagnostics.plan_notes.length > 0 && (
        <ul className="model-card__list">
          {diagnostics.plan_notes.map((note) => (
            <li key={note}>{t(note)}</li>
          ))}
        </ul>
      )}
      <p className="field__hint">{t("runtime.privacyNote")}</p>
    </section>
  );
}
