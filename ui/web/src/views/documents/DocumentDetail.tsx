import { useTranslation } from "react-i18next";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { CopyButton } from "../../components/CopyButton";
import { KeyValueList } from "../../components/KeyValueList";
import { Notice } from "../../components/Notice";
import { format_bytes, format_date_time, format_number } from "../../format";
import type { Translate } from "../../i18n/catalogues";
import type { OpenDocument } from "../../ipc/types";
import { MarkdownAnswer } from "../../markdown/MarkdownAnswer";
import { coverage_text, DOCUMENT_TASKS } from "./document_texts";
import type { DocumentTaskState } from "./use_document_task";

interface DetailProps {
  document: OpenDocument;
  run: DocumentTaskState;
  language: string;
}

function FactsCard({ document, language }: Omit<DetailProps, "run">) {
  const { t } = useTranslation();
  const truncated = document.state.kind === "truncated";
  return (
    <section className="card card--stack" data-testid="document-facts">
      <div className="card__head">
        <h2 className="card__title">{document.name}</h2>
        <Badge tone={truncated ? "warning" : "positive"}>{t(`documents.state.${document.state.kind}`)}</Badge>
      </div>
      <KeyValueList
        rows={[
          { label: t("documents.field.format"), value: t(`documents.format.${document.format}`) },
          { label: t("documents.field.size"), value: format_bytes(document.size_bytes, language) },
          { label: t("documents.field.characters"), value: format_number(document.characters, language) },
          { label: t("documents.field.words"), value: format_number(document.words, language) },
          {
            label: t("documents.field.tokens"),
            value: `${format_number(document.estimated_tokens, language)} (${t("common.estimate")})`,
          },
        ]}
      />
      <p className="field__hint">{t("documents.tokenEstimateNote")}</p>
      {truncated && <Notice tone="warning">{t("documents.truncatedNotice")}</Notice>}
      <p className="field__hint">{t("documents.untrustedNote")}</p>
    </section>
  );
}

function TaskCard({ run }: { run: DocumentTaskState }) {
  const { t } = useTranslation();
  const { plan, task } = run;
  const plan_shown = plan !== null && run.result === "";
  return (
    <section className="card card--stack" data-testid="document-task">
      <div className="segmented" role="group">
        {DOCUMENT_TASKS.map((choice) => (
          <button
            key={choice}
            type="button"
            className="segmented__option"
            aria-pressed={choice === task}
            data-testid={`task-${choice}`}
            onClick={() => run.setTask(choice)}
          >
            {t(`documents.task.${choice}`)}
          </button>
        ))}
      </div>
      {task !== "summarize" && (
        <input
          className="input"
          data-testid="task-input"
          aria-label={t(task === "ask" ? "documents.askPlaceholder" : "documents.translatePlaceholder")}
          placeholder={t(task === "ask" ? "documents.askPlaceholder" : "documents.translatePlaceholder")}
          value={run.input}
          onChange={(event) => run.setInput(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
            event.preventDefault();
            void run.run();
          }}
        />
      )}
      {plan_shown && (
        <>
          {/* Before a run there is no part to count: the plan says only how much will be read. */}
          <p className="field__hint" data-testid="plan-line">
            {coverage_text(plan.coverage, t)}
          </p>
          {plan.coverage.coverage === "partial" && <Notice tone="warning">{t("documents.coverageWarning")}</Notice>}
        </>
      )}
      <div className="documents__run">
        {run.runId ? (
          <Button variant="danger" icon="stop" data-testid="task-stop" onClick={run.stop}>
            {t("documents.stop")}
          </Button>
        ) : (
          <Button variant="primary" icon="sparkle" data-testid="task-run" disabled={!run.can_run} onClick={() => void run.run()}>
            {t("documents.run")}
          </Button>
        )}
        {run.runId && run.progress && (
          <span className="field__hint" aria-live="polite" data-testid="task-progress">
            {t("documents.pass", run.progress)}
          </span>
        )}
      </div>
    </section>
  );
}

/** What a stopped run says: the part it reached when there were several, and whether it wrote anything. */
function stopped_text(stopped: DocumentTaskState["stopped"], wrote: boolean, t: Translate): string {
  const part = stopped?.at && stopped.at.total > 1 ? stopped.at : null;
  if (part) return t(wrote ? "documents.stoppedAt" : "documents.stoppedAtEmpty", part);
  return t(wrote ? "documents.stopped" : "documents.stoppedEmpty");
}

function StoppedNotice({ run, wrote }: { run: DocumentTaskState; wrote: boolean }) {
  const { t } = useTranslation();
  return (
    <Notice tone="warning">
      <span data-testid="result-stopped">{stopped_text(run.stopped, wrote, t)}</span>
    </Notice>
  );
}

function ResultCard({ run, onExport }: { run: DocumentTaskState; onExport: () => void }) {
  const { t } = useTranslation();
  const text = run.result || run.streamed;
  const coverage = run.finalCoverage ?? run.plan?.coverage ?? null;
  let body;
  if (text) {
    body = (
      <>
        {run.stopped && <StoppedNotice run={run} wrote />}
        {coverage && (
          <Notice tone={coverage.coverage === "partial" ? "warning" : "neutral"}>
            <span data-testid="result-coverage">{coverage_text(coverage, t)}</span>
          </Notice>
        )}
        {run.warning && <Notice tone="warning">{t("documents.injectionNotice")}</Notice>}
        <div className="documents__result" data-testid="result-text">
          <MarkdownAnswer text={text} />
        </div>
      </>
    );
  } else if (run.stopped && !run.runId) {
    body = <StoppedNotice run={run} wrote={false} />;
  } else {
    body = <p className="field__hint">{t(run.runId ? "documents.running" : "documents.resultEmpty")}</p>;
  }
  return (
    <section className="card card--stack" data-testid="document-result">
      <div className="card__head">
        <h2 className="card__title">{t("documents.result")}</h2>
        {run.result && (
          <span className="documents__result-actions">
            <CopyButton text={run.result} label={t("common.copy")} copiedLabel={t("common.copied")} />
            <Button small icon="download" data-testid="result-export" onClick={onExport}>
              {t("common.export")}
            </Button>
          </span>
        )}
      </div>
      {body}
    </section>
  );
}

/** The shown document: its facts, the task with its plan and run, and the result. */
export function DocumentDetail({ document, run, language, onExport }: DetailProps & { onExport: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="documents__detail">
      <FactsCard document={document} language={language} />
      <TaskCard run={run} />
      <ResultCard run={run} onExport={onExport} />
      <p className="field__hint">{`${t("documents.state.ready")} · ${format_date_time(document.opened_at, language)}`}</p>
    </div>
  );
}
