import { useCallback, useEffect, useRef, useState } from "react";
import { voice_status } from "../ipc/commands";
import type { VoiceStatus } from "../ipc/types";

/** A dictated text joins a draft after one blank; blanks at the draft's end are dropped first. */
export function join_transcript(draft: string, transcript: string): string {
  const head = draft.trimEnd();
  return head === "" ? transcript : `${head} ${transcript}`;
}

/** The voice status for a dictation control: read on mount and on `refresh`; none when it fails. */
export function useVoiceStatus() {
  const [status, setStatus] = useState<VoiceStatus | null>(null);
  const live = useRef(true);

  const refresh = useCallback(() => {
    voice_status().then(
      (found) => live.current && setStatus(found),
      () => live.current && setStatus(null),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    refresh();
    return () => {
      live.current = false;
    };
  }, [refresh]);

  return { status, refresh };
}
