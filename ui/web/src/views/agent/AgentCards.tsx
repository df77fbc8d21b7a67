import { useTranslation } from "react-i18next";
import { Badge } from "../../components/Badge";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { Notice } from "../../components/Notice";
import { Switch } from "../../components/Switch";
import type { AgentAnswer, AgentGrant, AgentHit, AgentProgress, AgentSource } from "../../ipc/types";

const HIT_LINES_SHOWN = 3;

export function GrantsCard({
  grants,
  onAdd,
  onToggle,
  onRemove,
}: {
  grants: AgentGrant[];
  onAdd: () => void;
  onToggle: (grant: AgentGrant) => void;
  onRemove: (grant: AgentGrant) => void;
}) {
  const { t } = useTranslation();
  return (
    <section className="card card--stack" data-testid="agent-grants">
      <div className="card__head">
        <h2 className="card__title">{t("agent.folders")}</h2>
        <Button small icon="plus" data-testid="agent-add-folder" onClick={onAdd}>
          {t("agent.addFolder")}
        </Button>
      </div>
      <p className="field__hint">{t("agent.readOnlyHint")}</p>
      {grants.length === 0 ? (
        <Notice>
          <strong>{t("agent.noFolders")}</strong> {t("agent.noFoldersHint")}
        </Notice>
      ) : (
        grants.map((grant) => (
          <div className="agent__grant" key={grant.id} data-testid="agent-grant" data-grant-id={grant.id}>
            <div className="agent__grant-head">
              <Icon name="folder" />
              <strong>{grant.label}</strong>
              {!grant.available && <Badge tone="warning">{t("agent.unavailable")}</Badge>}
              <span className="agent__spacer" />
              <Switch
                on={grant.enabled}
                label={t(grant.enabled ? "agent.enabled" : "agent.disabled")}
                onChange={() => onToggle(grant)}
              />
              <Button small variant="danger" data-testid="agent-remove" onClick={() => onRemove(grant)}>
                {t("agent.remove")}
              </Button>
            </div>
            <span className="mono agent__path">{grant.path}</span>
            {!grant.available && <p className="field__hint">{t("agent.unavailableHint")}</p>}
          </div>
        ))
      )}
    </section>
  );
}

export function ActivityCard({ steps, running }: { steps: AgentProgress[]; running: boolean }) {
  const { t } = useTranslation();
  return (
    <section className="card card--stack" data-testid="agent-activity">
      <div className="card__head">
        <h2 className="card__title">{t("agent.activity")}</h2>
        {running && <span className="spinner" aria-hidden="true" />}
      </div>
      <ol className="agent__steps" role="status">
        {steps.map((step, index) => (
          <li key={index} data-testid="agent-step">
            {/* The action words stay untranslated: they name what the agent did, like a log. */}
            <span className="mono agent__action">{step.action}</span> {step.detail}
          </li>
        ))}
        {running && <li className="muted">{t("agent.working")}</li>}
      </ol>
    </section>
  );
}

function Hit({ hit, onPreview }: { hit: AgentHit; onPreview: (hit: AgentHit) => void }) {
  return (
    <li className="agent__hit" data-testid="agent-hit">
      <button type="button" className="link-button mono" onClick={() => onPreview(hit)}>
        {hit.relativePath}
      </button>
      {hit.lines.slice(0, HIT_LINES_SHOWN).map((line) => (
        <span className="mono agent__line" key={line.line}>
          <span className="agent__line-number">{line.line}</span>
          {line.text}
        </span>
      ))}
    </li>
  );
}

export function AnswerCard({
  answer,
  onPreviewSource,
  onPreviewHit,
}: {
  answer: AgentAnswer;
  onPreviewSource: (source: AgentSource) => void;
  onPreviewHit: (hit: AgentHit) => void;
}) {
  const { t } = useTranslation();
  return (
    <section className="card card--stack" data-testid="agent-answer">
      <h2 className="card__title">{t("agent.answer")}</h2>
      <div className="agent__notices" data-testid="agent-notices">
        {answer.injectionSeen && <Notice tone="warning">{t("agent.injection")}</Notice>}
        {answer.redacted && <Notice>{t("agent.redacted")}</Notice>}
        {answer.searchOnly && <Notice>{t("agent.searchOnly")}</Notice>}
        {/* A guess is what the model wrote; a search without a model wrote nothing to doubt. */}
        {answer.guessed && !answer.searchOnly && (
          <Notice>
            <strong>{t("agent.guessed")}</strong> {t("agent.guessedHint")}
          </Notice>
        )}
      </div>
      <p className="agent__text" data-testid="agent-answer-text">
        {answer.text}
      </p>
      {answer.sources.length > 0 && (
        <>
          <h3 className="subheading">{t("agent.sources")}</h3>
          <div className="agent__sources">
            {answer.sources.map((source, index) => (
              <Button small icon="document" key={index} data-testid="agent-source" onClick={() => onPreviewSource(source)}>
                <span className="mono">{source.citation}</span>
              </Button>
            ))}
          </div>
        </>
      )}
      <h3 className="subheading">{t("agent.results")}</h3>
      {answer.hits.length > 0 ? (
        <ul className="agent__hits">
          {answer.hits.map((hit) => (
            <Hit key={`${hit.grantId}/${hit.relativePath}`} hit={hit} onPreview={onPreviewHit} />
          ))}
        </ul>
      ) : (
        <p className="field__hint">{t("agent.noResults")}</p>
      )}
      <p className="field__hint" data-testid="agent-summary">
        {[
          t("agent.examined", { count: answer.filesExamined }),
          t("agent.took", { ms: answer.millis }),
          t(`agent.stoppedBecause.${answer.stoppedBecause}`, { defaultValue: answer.stoppedBecause }),
        ].join(" · ")}
      </p>
    </section>
  );
}

export function PreviewCard({ title, text, onClose }: { title: string; text: string; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <section className="card card--stack" data-testid="agent-preview">
      <div className="card__head">
        <h2 className="card__title">{t("agent.previewTitle", { path: title })}</h2>
        <Button small variant="ghost" icon="close" onClick={onClose}>
          {t("agent.close")}
        </Button>
      </div>
      <pre className="agent__preview" data-testid="agent-preview-text">
        {text}
      </pre>
    </section>
  );
}
