import type { Ref } from "react";
import { useTranslation } from "react-i18next";
import { AutoGrowTextarea, is_send_key } from "../../components/AutoGrowTextarea";
import { Button } from "../../components/Button";
import { Notice } from "../../components/Notice";
import { Switch } from "../../components/Switch";
import type { ThinkingSupport, VoiceStatus } from "../../ipc/types";
import { DictationControl } from "../../voice/DictationControl";
import { LoadButton, type LoadOffer } from "./Thread";

export interface ComposerProps {
  text: string;
  onText: (text: string) => void;
  usable: boolean;
  busy: boolean;
  stoppable: boolean;
  onSend: () => void;
  onStop: () => void;
  thinkingSupport: ThinkingSupport;
  thinking: boolean;
  onThinking: (on: boolean) => void;
  hasInstalledModel: boolean | null;
  /** The runtime failed: the model that was there is gone. */
  failed: boolean;
  /** The chosen model to load, unless the thread above already offers it. */
  load: LoadOffer | null;
  onGoToModels: () => void;
  areaRef: Ref<HTMLTextAreaElement>;
  voiceStatus: VoiceStatus | null;
  onVoiceChanged: () => void;
  onDictated: (transcript: string) => void;
  /** A dictation failure, shown above the box; it never reaches the error banner. */
  dictationNotice: string | null;
  onDictationNotice: (text: string | null) => void;
}

function blocked_hint(has_installed: boolean | null, failed: boolean): string {
  if (has_installed === false) return "chat.hintNoneInstalled";
  if (failed) return "chat.hintFailed";
  if (has_installed === true) return "chat.hintNotLoaded";
  return "runtime.no_model_loaded";
}

// The ref is taken out of the props: the rules of refs treat an object holding a ref as a ref.
export function Composer({ areaRef, ...props }: ComposerProps) {
  const { t } = useTranslation();
  const { usable, busy } = props;
  const can_send = usable && !busy && props.text.trim() !== "";

  return (
    <div className="composer">
      {props.dictationNotice && (
        <Notice tone="warning">
          <span data-testid="dictation-notice">{`${props.dictationNotice} ${t("voice.kept")}`}</span>{" "}
          <button type="button" className="link-button" onClick={() => props.onDictationNotice(null)}>
            {t("common.close")}
          </button>
        </Notice>
      )}
      <div className="composer__row">
        <AutoGrowTextarea
          ref={areaRef}
          className="input composer__input"
          data-testid="composer"
          aria-label={t(usable ? "chat.placeholder" : "chat.placeholderNoModel")}
          placeholder={t(usable ? "chat.placeholder" : "chat.placeholderNoModel")}
          disabled={!usable}
          value={props.text}
          onChange={(event) => props.onText(event.target.value)}
          onKeyDown={(event) => {
            if (!is_send_key(event)) return;
            event.preventDefault();
            props.onSend();
          }}
        />
        <DictationControl
          status={props.voiceStatus}
          disabled={busy}
          onTranscript={props.onDictated}
          onError={props.onDictationNotice}
          onChanged={props.onVoiceChanged}
        />
        {props.stoppable ? (
          <Button variant="danger" icon="stop" data-testid="stop-button" onClick={props.onStop}>
            {t("runtime.stopGeneration")}
          </Button>
        ) : (
          <Button variant="primary" icon="send" data-testid="send-button" disabled={!can_send} onClick={props.onSend}>
            {t("chat.send")}
          </Button>
        )}
      </div>
      <div className="composer__hints">
        {usable ? (
          <>
            <span className="composer__shortcut">{t("chat.shortcutSend")}</span>
            {props.thinkingSupport === "optional" && (
              <span className="composer__think" title={t("chat.thinkToggleHint")}>
                <Switch on={props.thinking} label={t("chat.thinkToggle")} disabled={busy} onChange={props.onThinking} id="chat-think" />
                <label htmlFor="chat-think">{t("chat.thinkToggle")}</label>
              </span>
            )}
            {props.thinkingSupport === "always" && <span>{t("chat.thinkAlways")}</span>}
            <span>{t("runtime.privacyNote")}</span>
          </>
        ) : (
          <>
            <span>{t(blocked_hint(props.hasInstalledModel, props.failed))}</span>
            {props.load && <LoadButton offer={props.load} small />}
            <button type="button" className="link-button" onClick={props.onGoToModels}>
              {t("chat.noModelAction")}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
