import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { DownloadFailureNotice } from "../../components/DownloadFailureNotice";
import { FailureNotice } from "../../components/FailureNotice";
import { InView } from "../../components/InView";
import { KeyValueList } from "../../components/KeyValueList";
import { Notice } from "../../components/Notice";
import { format_bytes, format_number } from "../../format";
import type { Translate } from "../../i18n/catalogues";
import { accelerator_text, tokens_text } from "../../i18n/runtime_words";
import type { FailureParts } from "../../ipc/client";
import type {
  DownloadEvent,
  HardwareReport,
  LoadPlan,
  ModelCard,
  PartialDownload,
  Verification,
} from "../../ipc/types";
import { COMPATIBILITY_TONES } from "./model_texts";
import { is_downloading } from "./use_models";

const SHOWN_LANGUAGES = 6;

export interface ModelCardHandlers {
  onLoad: (card: ModelCard) => void;
  onDownload: (card: ModelCard) => void;
  onResume: (card: ModelCard) => void;
  onStartOver: (card: ModelCard) => void;
  onDiscard: (card: ModelCard) => void;
  onCancel: (card: ModelCard) => void;
  onInspect: (card: ModelCard) => void;
  onVerify: (card: ModelCard) => void;
  onDelete: (card: ModelCard) => void;
}

export interface ModelCardProps extends ModelCardHandlers {
  card: ModelCard;
  language: string;
  download?: DownloadEvent;
  partial?: PartialDownload;
  verification?: Verification;
  plan?: LoadPlan;
  report: HardwareReport | null;
  busyKey: string | null;
  /** Another card has the same name: the file name tells them apart. */
  sharedName?: boolean;
  /** Why this card's last load or switch failed. */
  failure?: FailureParts;
  /** The page knows the installed file is damaged (the listing, a refused load, a Re-check). */
  damaged: boolean;
}

function Figure({ label, value, note }: { label: string; value: ReactNode; note?: string }) {
  return (
    <div className="model-card__figure">
      <dt>{label}</dt>
      <dd>
        {value}
        {note && <span className="model-card__note">{note}</span>}
      </dd>
    </div>
  );
}

function Languages({ card }: { card: ModelCard }) {
  const { t } = useTranslation();
  const { languages, profile } = card;
  const rest = languages.length - SHOWN_LANGUAGES;
  let publisher: ReactNode;
  if (languages.length > 0) {
    publisher = (
      <>
        {languages.slice(0, SHOWN_LANGUAGES).map((code) => (
          <Badge key={code}>{code}</Badge>
        ))}
        {rest > 0 && <Badge>{`+${rest}`}</Badge>}
      </>
    );
  } else if (profile.publisher_language_count != null) {
    publisher = t("models.languagesPublisherCount", { count: profile.publisher_language_count });
  } else {
    publisher = t("models.languagesUnknown");
  }
  const checked = profile.verified_languages;
  return (
    <>
      <div className="model-card__row">
        <span className="model-card__label">{t("models.languagesPublisher")}</span>
        {publisher}
      </div>
      <div className="model-card__row">
        <span className="model-card__label">{t("models.languagesChecked")}</span>
        {checked.length > 0 ? (
          <>
            {checked.map((code) => (
              <Badge key={code} tone="positive">
                {code}
              </Badge>
            ))}
            {profile.verified_with && <span className="model-card__note">{profile.verified_with}</span>}
          </>
        ) : (
          t("models.languagesCheckedNone")
        )}
      </div>
    </>
  );
}

function memory_class_line(card: ModelCard, t: Translate): string | null {
  const parts: string[] = [];
  if (card.memory_class_gb != null) {
    parts.push(card.memory_class_gb === 4 ? t("models.memoryClassTight") : t("models.memoryClass", { gb: card.memory_class_gb }));
  }
  if (card.profile.thinking === "optional") parts.push(t("models.thinkingOptional"));
  if (card.profile.thinking === "always") parts.push(t("models.thinkingAlways"));
  return parts.length > 0 ? parts.join(" · ") : null;
}

function Requirements({ card, report, language }: { card: ModelCard; report: HardwareReport | null; language: string }) {
  const { t } = useTranslation();
  const r = card.requirements;
  const unknown = t("models.requirements.notDetermined");
  const bytes = (value: number | null) => (value == null ? unknown : format_bytes(value, language));
  const gpus = r.accelerators.filter((name) => name !== "cpu");
  const rows = [
    {
      label: t("models.requirements.cpu"),
      value:
        r.recommended_cpu_cores != null
          ? t("models.requirements.cpuValue", { cores: r.recommended_cpu_cores, arch: r.cpu_architectures.join(", ") })
          : unknown,
    },
    { label: t("models.requirements.ram"), value: bytes(r.recommended_total_ram_bytes) },
    {
      label: t("models.requirements.modelMemory"),
      value: `${bytes(r.model_memory.bytes)} · ${t(`models.estimate.${r.model_memory.source}`)}`,
    },
    { label: t("models.requirements.gpu"), value: gpus.length > 0 ? gpus.map((name) => accelerator_text(name, t)).join(", ") : t("models.requirements.noAccelerator") },
    {
      label: t("models.requirements.vram"),
      value:
        r.vram_for_full_offload_bytes != null
          ? format_bytes(r.vram_for_full_offload_bytes, language)
          : t("models.requirements.unifiedMemory"),
    },
    { label: t("models.requirements.cpuOnly"), value: t(`models.cpuOnly.${r.cpu_only}`) },
  ];
  if (report) {
    const hw = report.hardware;
    rows.push(
      {
        label: t("models.requirements.yourDevice"),
        value: t("models.requirements.yourDeviceValue", {
          cpu: hw.cpu_brand ?? t("common.unknown"),
          cores: hw.cpu_cores_physical ?? "?",
          ram: hw.total_memory_bytes != null ? format_bytes(hw.total_memory_bytes, language) : t("common.unknown"),
        }),
      },
      {
        label: t("models.requirements.availableNow"),
        value: report.budget.bytes != null ? format_bytes(report.budget.bytes, language) : t("common.unknown"),
      },
    );
  }
  const more = card.reasons.slice(1);
  return (
    <details className="model-card__requirements">
      <summary>{t("models.requirements.title")}</summary>
      <KeyValueList rows={rows} />
      {more.length > 0 && (
        <ul className="model-card__list">
          {more.map((reason) => (
            <li key={reason}>{t(reason)}</li>
          ))}
        </ul>
      )}
    </details>
  );
}

function Progress({ event, language, onCancel }: { event: DownloadEvent; language: string; onCancel: () => void }) {
  const { t } = useTranslation();
  const running = event.state === "downloading" ? event : null;
  const total = running?.total_bytes ?? null;
  const ratio = running && total ? running.received_bytes / total : null;
  return (
    <div className="model-card__progress" data-testid="download-progress">
      <div className="model-card__progress-head">
        <span>{t(event.state === "verifying" ? "models.verifyingDownload" : "models.downloading")}</span>
        {ratio !== null && <span data-testid="download-percent">{`${Math.floor(ratio * 100)}%`}</span>}
      </div>
      <div className="progress-track">
        {ratio !== null ? (
          <div className="progress-track__fill" data-testid="download-bar" style={{ width: `${Math.min(100, ratio * 100)}%` }} />
        ) : (
          <div className="progress-track__sweep" data-testid="download-bar" />
        )}
      </div>
      {running && (
        <p className="model-card__note">
          {format_bytes(running.received_bytes, language)}
          {total ? ` / ${format_bytes(total, language)}` : ""}
          {` · ${format_bytes(running.bytes_per_second, language)}/s`}
        </p>
      )}
      <Button small data-testid="card-cancel" onClick={onCancel}>
        {t("models.cancelDownload")}
      </Button>
    </div>
  );
}

function PlanFigures({ plan, language }: { plan: LoadPlan; language: string }) {
  const { t } = useTranslation();
  return (
    <div data-testid="load-plan">
      <KeyValueList
        rows={[
          { label: t("runtime.context"), value: tokens_text(plan.context_length, language, t) },
          { label: t("runtime.gpuLayers"), value: format_number(plan.gpu_layers, language) },
          { label: t("runtime.threads"), value: format_number(plan.threads, language) },
          { label: t("runtime.kvCache"), value: format_bytes(plan.kv_cache_bytes, language) },
          {
            label: t("settings.hardwareField.memory"),
            value: `${format_bytes(plan.estimated_total_bytes, language)} / ${format_bytes(plan.memory_budget_bytes, language)}`,
          },
        ]}
      />
      {plan.notes.length > 0 && (
        <ul className="model-card__list">
          {plan.notes.map((note) => (
            <li key={note}>{t(note)}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

function Actions(props: ModelCardProps & { downloading: boolean }) {
  const { t } = useTranslation();
  const { card, partial, busyKey, downloading, damaged } = props;
  const busy = busyKey !== null;
  const offered = !card.installed && card.downloadable && !downloading;
  return (
    <div className="model-card__actions">
      {offered && partial && (
        <>
          <Button variant="primary" small icon="download" disabled={busy} data-testid="card-resume" onClick={() => props.onResume(card)}>
            {t("models.resumeDownload")}
          </Button>
          <Button small disabled={busy} data-testid="card-start-over" onClick={() => props.onStartOver(card)}>
            {t("models.startOver")}
          </Button>
          <Button variant="ghost" small disabled={busy} data-testid="card-discard" onClick={() => props.onDiscard(card)}>
            {t("common.discard")}
          </Button>
        </>
      )}
      {offered && !partial && (
        <Button variant="primary" small icon="download" disabled={busy} data-testid="card-download" onClick={() => props.onDownload(card)}>
          {t("models.download")}
        </Button>
      )}
      {/* A damaged file cannot load: what helps is Delete, and then Download of a catalogue model. */}
      {card.installed && !card.loaded && !damaged && (
        <Button variant="primary" small disabled={busy || !card.loadable} data-testid="card-load" onClick={() => props.onLoad(card)}>
          {t(busyKey === card.id ? "runtime.loadingAction" : "runtime.load")}
        </Button>
      )}
      {card.installed && (
        <>
          <Button small disabled={busy} data-testid="card-inspect" onClick={() => props.onInspect(card)}>
            {t("models.inspect")}
          </Button>
          <Button small icon="check" disabled={busy} data-testid="card-verify" onClick={() => props.onVerify(card)}>
            {t("models.verifyAction")}
          </Button>
          <Button small icon="trash" disabled={busy} data-testid="card-delete" onClick={() => props.onDelete(card)}>
            {t("models.deleteAction")}
          </Button>
        </>
      )}
    </div>
  );
}

/** What is known of an installed file: damaged (as the page found it), verified or not. */
function InstalledBadge({ card, damaged }: { card: ModelCard; damaged: boolean }) {
  const { t } = useTranslation();
  if (damaged) return <Badge tone="danger">{t("models.damagedBadge")}</Badge>;
  if (card.verified) return <Badge tone="positive">{t("models.verifiedBadge")}</Badge>;
  return <Badge tone="warning">{t("models.unverifiedBadge")}</Badge>;
}

// What changes when a new outcome arrives; null while there is none, so the card is not scrolled to.
function outcome_key(verification: Verification | undefined, failure: FailureParts | undefined): string | null {
  if (!verification && !failure) return null;
  return JSON.stringify([verification ?? null, failure?.text ?? null, failure?.details ?? null]);
}

/** One model: what it is, whether it fits, what it needs, and what can be done with it. */
export function ModelCardView(props: ModelCardProps) {
  const { t } = useTranslation();
  const { card, language, download, partial, verification, plan, report } = props;
  const downloading = is_downloading(download);
  const class_line = memory_class_line(card, t);
  const classes = ["card", "model-card"];
  if (card.fit === "too_large") classes.push("model-card--too-large");
  return (
    <article
      className={classes.join(" ")}
      data-testid="model-card"
      data-model-id={card.id}
      data-installed={card.installed}
      data-verified={card.verified}
    >
      <header className="model-card__head">
        <h3 className="model-card__title">{card.name}</h3>
        <p className="model-card__meta">
          {card.publisher ?? t("common.unknown")}
          {card.parameters && ` · ${card.parameters}`}
        </p>
        {props.sharedName && (
          <p className="model-card__meta model-card__file" data-testid="model-file-name">{`${card.id}.gguf`}</p>
        )}
      </header>
      <div className="model-card__badges">
        {card.loaded && <Badge tone="accent">{t("models.loadedBadge")}</Badge>}
        {card.tier && <Badge tone="accent">{t(`models.tier.${card.tier}`)}</Badge>}
        <Badge tone={COMPATIBILITY_TONES[card.compatibility] ?? "neutral"}>{t(`models.compatibility.${card.compatibility}`)}</Badge>
        {card.installed && <Badge>{t("models.installed")}</Badge>}
        {card.installed && <InstalledBadge card={card} damaged={props.damaged} />}
      </div>
      <dl className="model-card__figures">
        <Figure label={t("models.column.size")} value={format_bytes(card.file_size_bytes, language)} />
        <Figure
          label={t("models.requiredMemory")}
          value={format_bytes(card.required_bytes ?? card.min_memory_bytes, language)}
          note={t(`models.estimate.${card.estimate_source}`)}
        />
        <Figure label={t("models.column.context")} value={format_number(card.context_length, language)} />
        <Figure
          label={t("models.column.quantization")}
          value={<span className="mono">{card.quantization}</span>}
          note={card.license ?? t("common.unknown")}
        />
      </dl>
      {card.use_cases.length > 0 && (
        <div className="model-card__row">
          <span className="model-card__label">{t("models.useCase.label")}</span>
          {card.use_cases.map((use) => (
            <Badge key={use}>{t(`models.useCase.${use}`)}</Badge>
          ))}
        </div>
      )}
      <Languages card={card} />
      {card.profile.caveat && <p className="model-card__caveat">{t(card.profile.caveat)}</p>}
      {class_line && <p className="model-card__note">{class_line}</p>}
      {card.reasons.length > 0 && <p className="model-card__verdict">{t(card.reasons[0])}</p>}
      <Requirements card={card} report={report} language={language} />
      {card.blocked_reason && <Notice tone="warning">{t(card.blocked_reason)}</Notice>}
      {downloading && download && <Progress event={download} language={language} onCancel={() => props.onCancel(card)} />}
      {download?.state === "failed" && (
        <DownloadFailureNotice failure={download} button={t(partial ? "models.resumeDownload" : "models.download")} />
      )}
      {partial && !downloading && (
        <Notice>
          <span data-testid="resume-offer">
            {partial.total_bytes != null
              ? t("models.resumeAvailable", {
                  received: format_bytes(partial.received_bytes, language),
                  total: format_bytes(partial.total_bytes, language),
                })
              : t("models.resumePartial", { received: format_bytes(partial.received_bytes, language) })}
          </span>
        </Notice>
      )}
      {plan && <PlanFigures plan={plan} language={language} />}
      {/* An outcome comes into view with the buttons under it: what it asks for (Delete) is one of them. */}
      <InView outcome={outcome_key(verification, props.failure)}>
        <div className="model-card__closing">
          {verification && (
            <Notice tone={verification.result === "mismatch" ? "danger" : "neutral"}>
              <span data-testid="verification">{t(`models.verifyResult.${verification.result}`)}</span>
            </Notice>
          )}
          {props.failure && <FailureNotice failure={props.failure} testId="card-failure" />}
          <Actions {...props} downloading={downloading} />
        </div>
      </InView>
    </article>
  );
}
