import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../components/Button";
import { useLatest } from "../components/use_latest";
import { cancel_voice_recording, start_voice_recording, stop_voice_recording, voice_level } from "../ipc/commands";
import type { VoiceStatus } from "../ipc/types";
import { LevelMeter } from "./LevelMeter";
import { SpeechModelSetup } from "./SpeechModelSetup";
import { voice_failure_text } from "./voice_failure_text";
import "./voice.css";

export const LEVEL_POLL_MS = 100;
export const SILENCE_LEVEL_DBFS = -50;
export const SILENCE_HINT_MS = 1500;
const ELAPSED_REFRESH_MS = 250;

type Phase = "idle" | "recording" | "transcribing";

export interface DictationControlProps {
  /** None while unknown or when it could not be read: the control is then not shown. */
  status: VoiceStatus | null;
  onTranscript: (text: string) => void;
  onError: (text: string) => void;
  /** The voice state may have changed: the host reads `voice_status` again. */
  onChanged: () => void;
  disabled: boolean;
}

function code_of(failure: unknown): string {
  const code = typeof failure === "object" && failure !== null ? (failure as { code?: unknown }).code : null;
  return typeof code === "string" ? code : "";
}

/** While recording: elapsed seconds, and the level polled without overlap, with the silence hint. */
function useRecordingMeter(recording: boolean) {
  const [elapsed, setElapsed] = useState(0);
  const [level, setLevel] = useState<number | null>(null);
  const [silent, setSilent] = useState(false);

  useEffect(() => {
    if (!recording) return;
    const began = Date.now();
    let last_sound = began;
    let active = true;
    let call_open = false;
    const clock = setInterval(() => setElapsed(Math.floor((Date.now() - began) / 1000)), ELAPSED_REFRESH_MS);
    const poll = setInterval(() => {
      if (call_open) return;
      call_open = true;
      voice_level()
        .then(
          (value) => {
            if (!active || typeof value !== "number") return;
            setLevel(value);
            const now = Date.now();
            if (value >= SILENCE_LEVEL_DBFS) {
              last_sound = now;
              setSilent(false);
            } else if (now - last_sound >= SILENCE_HINT_MS) {
              setSilent(true);
            }
          },
          () => undefined,
        )
        .finally(() => {
          call_open = false;
        });
    }, LEVEL_POLL_MS);
    return () => {
      active = false;
      clearInterval(clock);
      clearInterval(poll);
      setElapsed(0);
      setLevel(null);
      setSilent(false);
    };
  }, [recording]);

  return { elapsed, level, silent };
}

/** The microphone button beside a text box: record, see the level, and hand the recognised text over. */
export function DictationControl({ status, onTranscript, onError, onChanged, disabled }: DictationControlProps) {
  const { t } = useTranslation();
  const [phase, setPhaseState] = useState<Phase>("idle");
  const [setupOpen, setSetupOpen] = useState(false);
  // The status shown when a speech model was installed here; any newer status tells for itself.
  const [installedWith, setInstalledWith] = useState<VoiceStatus | null>(null);
  const meter = useRecordingMeter(phase === "recording");
  // Read across awaits and at unmount, so kept in refs beside the state.
  const phase_now = useRef<Phase>("idle");
  const busy = useRef(false);
  const mounted = useRef(true);
  const drop_stop_answer = useRef(false);
  const host = useLatest({ onTranscript, onError, onChanged });

  const set_phase = (next: Phase) => {
    phase_now.current = next;
    setPhaseState(next);
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      // React's development mode unmounts once and mounts again at once: only a control that is
      // still gone after the current task has really left, and only then is its recording dropped.
      queueMicrotask(() => {
        if (mounted.current) return;
        if (phase_now.current !== "idle" || busy.current) void cancel_voice_recording().catch(() => undefined);
      });
    };
  }, []);

  const settle = () => {
    busy.current = false;
    if (mounted.current) host.current.onChanged();
  };

  const start = async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await start_voice_recording();
      if (mounted.current) set_phase("recording");
    } catch (failure) {
      if (!mounted.current) return;
      set_phase("idle");
      if (code_of(failure) === "voice.model_missing") setSetupOpen(true);
      else host.current.onError(voice_failure_text(failure, t));
    } finally {
      settle();
    }
  };

  const stop = async () => {
    if (busy.current) return;
    busy.current = true;
    drop_stop_answer.current = false;
    set_phase("transcribing");
    try {
      const answer = await stop_voice_recording();
      const text = answer.text.trim();
      if (mounted.current && !drop_stop_answer.current && text !== "") host.current.onTranscript(text);
    } catch (failure) {
      if (mounted.current && !drop_stop_answer.current) host.current.onError(voice_failure_text(failure, t));
    } finally {
      if (mounted.current && !drop_stop_answer.current) set_phase("idle");
      settle();
    }
  };

  const cancel = () => {
    // A transcription stopped this way answers "cancelled" later; that answer is dropped, and a
    // new start waits for it (the stop call keeps the control busy until then).
    if (phase_now.current === "transcribing") drop_stop_answer.current = true;
    void cancel_voice_recording().catch(() => undefined);
    set_phase("idle");
    host.current.onChanged();
  };

  if (!status || !status.backendAvailable) return null;

  if (setupOpen) {
    return (
      <SpeechModelSetup
        onClose={() => setSetupOpen(false)}
        onInstalled={() => {
          setInstalledWith(status);
          setSetupOpen(false);
          host.current.onChanged();
        }}
      />
    );
  }

  if (phase !== "idle") {
    const recording = phase === "recording";
    return (
      <div className="dictation" role="group" aria-label={t("voice.title")} data-testid="dictation" data-phase={phase}>
        <span className="dictation__chip">
          {recording ? <span className="dictation__dot" aria-hidden="true" /> : <span className="spinner" aria-hidden="true" />}
          <span>{t(recording ? "voice.recording" : "voice.transcribing")}</span>
          {recording && (
            <>
              <span className="dictation__elapsed" data-testid="dictation-elapsed">{`${meter.elapsed}s`}</span>
              <LevelMeter level={meter.level} label={t("voice.level")} />
            </>
          )}
        </span>
        {recording && (
          <Button variant="primary" icon="stop" data-testid="dictation-stop" onClick={() => void stop()}>
            {t("voice.stop")}
          </Button>
        )}
        <Button
          variant="danger"
          icon="close"
          data-testid="dictation-cancel"
          title={t(recording ? "voice.cancel" : "voice.cancelTranscription")}
          onClick={cancel}
        >
          {t("common.cancel")}
        </Button>
        {recording && meter.silent && (
          <span className="dictation__silent field__hint" aria-live="polite" data-testid="dictation-silent">
            {t("voice.levelSilent")}
          </span>
        )}
      </div>
    );
  }

  const just_installed = installedWith === status;
  const no_model = !just_installed && !status.installedModels.some((model) => model.id === status.selectedModel);
  const mic_missing = status.microphonePresent === false;
  // Nothing can be recorded without a microphone, so it is named before a missing speech model.
  const label = t(mic_missing ? "voice.micMissing" : no_model ? "voice.modelNone" : "voice.start");
  return (
    <Button
      icon="microphone"
      className="dictation__start"
      data-testid="dictation-start"
      aria-label={label}
      title={label}
      disabled={disabled || mic_missing}
      onClick={() => (no_model ? setSetupOpen(true) : void start())}
    />
  );
}
