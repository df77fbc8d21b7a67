import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Badge, type BadgeTone } from "../../components/Badge";
import { Button } from "../../components/Button";
import { KeyValueList } from "../../components/KeyValueList";
import { Notice } from "../../components/Notice";
import { RecommendationTiers } from "../../components/RecommendationTiers";
import { format_bytes, format_date_time, format_number } from "../../format";
import { accelerator_text } from "../../i18n/runtime_words";
import { failure_text } from "../../ipc/client";
import { get_hardware_report, get_model_recommendations, run_benchmark } from "../../ipc/commands";
import type {
  BenchmarkResult,
  HardwareProfile,
  HardwareReport,
  ModelRecommendation,
  RuntimeStatus,
} from "../../ipc/types";

export const HARDWARE_POLL_MS = 10_000;

const MIB = 1024 * 1024;

export type PagingLevel = "idle" | "light" | "heavy" | "unknown";

/** The back end's paging-pressure rule, applied to the rates of the last measurement. */
export function paging_level(paging: HardwareProfile["paging"]): PagingLevel {
  if (!paging || paging.swapouts_per_sec == null || paging.page_size_bytes == null) return "unknown";
  const swapped = paging.swapouts_per_sec * paging.page_size_bytes;
  const paged = (paging.pageouts_per_sec ?? 0) * paging.page_size_bytes;
  if (swapped >= 16 * MIB) return "heavy";
  if (swapped >= MIB || paged >= 32 * MIB) return "light";
  return "idle";
}

const PRESSURE_TONE: Record<HardwareProfile["memory_pressure"], BadgeTone> = {
  normal: "positive",
  warning: "warning",
  critical: "danger",
  unknown: "neutral",
};
const PAGING_TONE: Record<PagingLevel, BadgeTone> = { idle: "positive", light: "warning", heavy: "danger", unknown: "neutral" };

type Translate = ReturnType<typeof useTranslation>["t"];

function machine_rows(hw: HardwareProfile, t: Translate, language: string) {
  const split =
    hw.cpu_cores_performance != null && hw.cpu_cores_efficiency != null
      ? ` · ${hw.cpu_cores_performance}P + ${hw.cpu_cores_efficiency}E`
      : "";
  return [
    { label: t("hardware.field.os"), value: `${hw.os}${hw.os_version ? ` ${hw.os_version}` : ""} · ${hw.arch}` },
    { label: t("hardware.field.cpu"), value: hw.cpu_brand ?? t("common.unknown") },
    { label: t("hardware.field.cores"), value: format_number(hw.cpu_cores_physical, language) + split },
    ...(hw.cpu_cores_usable != null
      ? [{ label: t("hardware.field.usableCores"), value: format_number(hw.cpu_cores_usable, language) }]
      : []),
    {
      label: t("hardware.field.gpu"),
      value: (hw.gpu_name ?? t("common.unknown")) + (hw.gpu_cores != null ? ` · ${hw.gpu_cores}` : ""),
    },
    { label: t("hardware.field.acceleration"), value: hw.accelerators.map((name) => accelerator_text(name, t)).join(", ") },
    { label: t("hardware.field.unified"), value: t(hw.unified_memory ? "common.yes" : "common.no") },
  ];
}

function power_text(hw: HardwareProfile, t: Translate): string {
  const power = hw.power_source;
  if (power?.source === "battery") {
    return t("hardware.power.battery") + (power.percent != null ? ` ${power.percent}%` : "");
  }
  if (power?.source === "ac") return t("hardware.power.ac");
  return t("common.unknown");
}

function memory_rows(hw: HardwareProfile, t: Translate, language: string) {
  const bytes = (value: number | null | undefined) => format_bytes(value, language);
  return [
    { label: t("hardware.field.totalMemory"), value: bytes(hw.total_memory_bytes) },
    { label: t("hardware.field.availableMemory"), value: bytes(hw.available_memory_bytes) },
    { label: t("hardware.field.wired"), value: bytes(hw.wired_memory_bytes) },
    { label: t("hardware.field.compressed"), value: bytes(hw.compressed_memory_bytes) },
    { label: t("hardware.field.swap"), value: `${bytes(hw.swap_used_bytes)} / ${bytes(hw.swap_total_bytes)}` },
    { label: t("hardware.field.disk"), value: bytes(hw.free_disk_bytes) },
    { label: t("hardware.field.power"), value: power_text(hw, t) },
    { label: t("hardware.field.thermal"), value: t(`hardware.thermal.${hw.thermal}`) },
  ];
}

function BenchmarkResults({ result, language }: { result: BenchmarkResult; language: string }) {
  const { t } = useTranslation();
  const ms = (value: number) => `${format_number(value, language)} ms`;
  const speed =
    result.tokens_per_second == null
      ? t("hardware.bench.notMeasurable")
      : t("runtime.speed", { speed: result.tokens_per_second.toFixed(1) });
  return (
    <div data-testid="benchmark-results">
      <KeyValueList
        rows={[
          { label: t("hardware.bench.speed"), value: speed },
          { label: t("hardware.bench.firstToken"), value: ms(result.first_token_ms) },
          { label: t("hardware.bench.total"), value: ms(result.total_ms) },
          { label: t("hardware.bench.tokens"), value: format_number(result.completion_tokens, language) },
          { label: t("hardware.bench.loadTime"), value: ms(result.load_ms) },
          { label: t("hardware.bench.peakMemory"), value: format_bytes(result.peak_resident_bytes, language) },
        ]}
      />
      <h4 className="settings__subheading">{t("hardware.bench.configuration")}</h4>
      <KeyValueList
        rows={[
          { label: t("hardware.bench.model"), value: result.model_id, mono: true },
          { label: t("runtime.backend"), value: result.backend, mono: true },
          { label: t("settings.profile"), value: t(`settings.profileOption.${result.profile}`) },
          { label: t("runtime.accelerator"), value: accelerator_text(result.accelerator, t) },
          { label: t("runtime.context"), value: format_number(result.context_length, language) },
          { label: t("runtime.gpuLayers"), value: format_number(result.gpu_layers, language) },
          { label: t("runtime.threads"), value: format_number(result.threads, language) },
          { label: t("runtime.kvCache"), value: result.kv_cache_type, mono: true },
        ]}
      />
      <p className="field__hint">{t("hardware.bench.reproducible", { prompt: result.prompt })}</p>
    </div>
  );
}

function Decisions({ report, language }: { report: HardwareReport; language: string }) {
  const { t } = useTranslation();
  return (
    <section className="settings__block">
      <h3 className="settings__heading">
        {t("hardware.decisions")} <Badge tone="accent">{t(`settings.profileOption.${report.profile}`)}</Badge>
      </h3>
      <KeyValueList
        rows={[
          { label: t("hardware.field.budget"), value: format_bytes(report.budget.bytes, language) },
          { label: t("hardware.field.budgetBasis"), value: t(`hardware.basis.${report.budget.basis}`) },
          { label: t("hardware.field.threads"), value: format_number(report.recommended_threads, language) },
          {
            label: t("hardware.field.backend"),
            value: report.backend_version ?? t("runtime.backend_missing"),
            mono: report.backend_version != null,
          },
          {
            label: t("hardware.field.backendOptions"),
            value: report.backend_flag_count != null ? format_number(report.backend_flag_count, language) : t("common.unknown"),
          },
        ]}
      />
      <ul className="settings__reasons">
        {report.budget.reasons.map((reason) => (
          <li key={reason}>{t(reason)}</li>
        ))}
      </ul>
      <p className="field__hint">{t("hardware.threadsNote")}</p>
    </section>
  );
}

function Recommendations({ list }: { list: ModelRecommendation[] }) {
  const { t } = useTranslation();
  return (
    <section className="settings__block">
      <h3 className="settings__heading">{t("hardware.recommendations")}</h3>
      <p className="field__hint">{t("hardware.recommendationsNote")}</p>
      <RecommendationTiers list={list} />
    </section>
  );
}

/** What the back end measured about this machine, what it decided from that, and the benchmark. */
export function HardwareCard({ runtime, language }: { runtime: RuntimeStatus | null; language: string }) {
  const { t } = useTranslation();
  const [report, setReport] = useState<HardwareReport | null>(null);
  const [recommendations, setRecommendations] = useState<ModelRecommendation[]>([]);
  const [bench, setBench] = useState<BenchmarkResult | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [running, setRunning] = useState(false);

  useEffect(() => {
    let live = true;
    const read = () =>
      Promise.all([get_hardware_report(), get_model_recommendations()]).then(
        ([fresh, recommended]) => {
          if (!live) return;
          setReport(fresh);
          setRecommendations(recommended);
          setError(null);
        },
        // A failed refresh keeps the last report on screen under the failure.
        (failure: unknown) => live && setError(failure),
      );
    void read();
    const timer = setInterval(read, HARDWARE_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);

  const ready = runtime?.state === "ready";
  const measure = () => {
    setRunning(true);
    setError(null);
    run_benchmark(null)
      .then(setBench, setError)
      .finally(() => setRunning(false));
  };

  const error_notice = error !== null && <Notice tone="danger">{failure_text(error, t)}</Notice>;
  if (!report) {
    return (
      <div className="card" data-testid="hardware-card">
        {error_notice || <p className="muted">{t("common.loading")}</p>}
      </div>
    );
  }

  const hw = report.hardware;
  const paging = paging_level(hw.paging);
  return (
    <div className="card settings__hardware" data-testid="hardware-card">
      {error_notice}
      <section className="settings__block">
        <h3 className="settings__heading">
          {t("hardware.title")} <Badge tone={PRESSURE_TONE[hw.memory_pressure]}>{t(`hardware.pressure.${hw.memory_pressure}`)}</Badge>{" "}
          <Badge tone={PAGING_TONE[paging]}>{t(`hardware.paging.${paging}`)}</Badge>
        </h3>
        <p className="field__hint">{t("hardware.measuredAt", { at: format_date_time(hw.measured_at, language) })}</p>
        <KeyValueList rows={machine_rows(hw, t, language)} />
      </section>
      <section className="settings__block">
        <h3 className="settings__heading">{t("hardware.memory")}</h3>
        <KeyValueList rows={memory_rows(hw, t, language)} />
        <p className="field__hint">{t("hardware.availableNote")}</p>
      </section>
      <Decisions report={report} language={language} />
      <Recommendations list={recommendations} />
      <section className="settings__block">
        <h3 className="settings__heading">{t("hardware.benchmark")}</h3>
        <Button small variant="primary" disabled={!ready || running} data-testid="run-benchmark" onClick={measure}>
          {t(running ? "hardware.benchmarking" : "hardware.runBenchmark")}
        </Button>
        <p className="field__hint">{t(ready ? "hardware.benchmarkNote" : "hardware.benchmarkNeedsModel")}</p>
        {bench && <BenchmarkResults result={bench} language={language} />}
      </section>
    </div>
  );
}
