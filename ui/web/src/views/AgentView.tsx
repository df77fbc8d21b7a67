import { useRef } from "react";
import { useTranslation } from "react-i18next";
import { AutoGrowTextarea, is_send_key } from "../components/AutoGrowTextarea";
import { Badge } from "../components/Badge";
import { Button } from "../components/Button";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { Field } from "../components/Field";
import { Icon } from "../components/Icon";
import { Notice } from "../components/Notice";
import { Switch } from "../components/Switch";
import { failure_text } from "../ipc/client";
import { DictationControl } from "../voice/DictationControl";
import { join_transcript, useVoiceStatus } from "../voice/use_voice_status";
import { ActivityCard, AnswerCard, GrantsCard, PreviewCard } from "./agent/AgentCards";
import { folder_name, useBanner, useGrants, useQuestion } from "./agent/use_agent";
import { ViewFrame } from "./ViewFrame";
import "./agent/agent.css";

/** Grant folders for reading, ask about them, and follow the agent's steps to a cited answer. */
export function AgentView() {
  const { t } = useTranslation();
  const banner = useBanner();
  const grants = useGrants(banner.fail, banner.clear);
  const ask = useQuestion(banner.fail, banner.clear);
  const voice = useVoiceStatus();
  const question_area = useRef<HTMLTextAreaElement>(null);
  const blocked = !grants.usable;

  const dictated = (transcript: string) => {
    ask.setQuestion((question) => join_transcript(question, transcript));
    question_area.current?.focus();
  };

  const badge = (
    <Badge tone="accent">
      <Icon name="shield" size={12} />
      {t("agent.readOnly")}
    </Badge>
  );

  return (
    <ViewFrame title={t("agent.title")} subtitle={t("agent.subtitle")} actions={badge}>
      {banner.banner && (
        <Notice tone="danger">
          <span data-testid="agent-error">
            {banner.banner.kind === "text" ? banner.banner.text : failure_text(banner.banner.error, t)}
          </span>
        </Notice>
      )}
      <GrantsCard
        grants={grants.grants}
        onAdd={() => void grants.add()}
        onToggle={grants.toggle}
        onRemove={grants.setRemovePending}
      />
      <section className="card card--stack" data-testid="agent-question">
        <h2 className="card__title">{t("agent.question")}</h2>
        <div className="agent__ask">
          <AutoGrowTextarea
            ref={question_area}
            className="input agent__input"
            data-testid="agent-question-input"
            aria-label={t("agent.question")}
            placeholder={t("agent.questionPlaceholder")}
            disabled={blocked}
            value={ask.question}
            onChange={(event) => ask.setQuestion(event.target.value)}
            onKeyDown={(event) => {
              if (!is_send_key(event)) return;
              event.preventDefault();
              void ask.ask();
            }}
          />
          <DictationControl
            status={voice.status}
            disabled={blocked || ask.running}
            onTranscript={dictated}
            onError={banner.show}
            onChanged={voice.refresh}
          />
          {ask.running ? (
            <Button variant="danger" icon="stop" data-testid="agent-stop" onClick={ask.stop}>
              {t("agent.stop")}
            </Button>
          ) : (
            <Button
              variant="primary"
              icon="search"
              data-testid="agent-search"
              disabled={blocked || ask.question.trim() === ""}
              onClick={() => void ask.ask()}
            >
              {t("agent.ask")}
            </Button>
          )}
        </div>
        <Field
          name={t("agent.includeNoisy")}
          hint={t("agent.includeNoisyHint")}
          control={<Switch on={ask.includeNoisy} label={t("agent.includeNoisy")} onChange={ask.setIncludeNoisy} />}
        />
      </section>
      {(ask.running || ask.steps.length > 0) && <ActivityCard steps={ask.steps} running={ask.running} />}
      {ask.answer && (
        <AnswerCard answer={ask.answer} onPreviewSource={ask.preview_source} onPreviewHit={ask.preview_hit} />
      )}
      {ask.preview && <PreviewCard title={ask.preview.title} text={ask.preview.text} onClose={ask.close_preview} />}
      {grants.allowPending && (
        <ConfirmDialog
          title={t("agent.allowReadOnly", { folder: folder_name(grants.allowPending) })}
          body={t("agent.allowReadOnlyBody")}
          confirmLabel={t("agent.allow")}
          cancelLabel={t("common.cancel")}
          tone="primary"
          onConfirm={grants.allow}
          onCancel={() => grants.setAllowPending(null)}
        />
      )}
      {grants.removePending && (
        <ConfirmDialog
          title={t("agent.remove")}
          body={t("agent.removeConfirm", { folder: grants.removePending.label })}
          confirmLabel={t("agent.remove")}
          cancelLabel={t("common.cancel")}
          onConfirm={grants.remove}
          onCancel={() => grants.setRemovePending(null)}
        />
      )}
    </ViewFrame>
  );
}
