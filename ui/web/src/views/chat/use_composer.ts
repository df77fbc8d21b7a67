import { useLayoutEffect, useRef, useState } from "react";
import { join_transcript, useVoiceStatus } from "../../voice/use_voice_status";

/**
 * The text being written and its text area, which can be asked to take the focus once it is
 * shown; dictation adds to the text, and its failures show in a notice of their own.
 */
export function useComposer() {
  const [text, setText] = useState("");
  const [dictationNotice, setDictationNotice] = useState<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const focus_pending = useRef(false);
  const voice = useVoiceStatus();

  // In the commit that shows the text, not after it: a key pressed as soon as it shows lands in the box.
  useLayoutEffect(() => {
    if (focus_pending.current && area.current) {
      focus_pending.current = false;
      area.current.focus();
    }
  });

  return {
    text,
    setText,
    area,
    /** Focuses the text area after the next render, which may be the first to show it. */
    focus_soon: () => {
      focus_pending.current = true;
    },
    /** A suggestion replaces the text and takes the focus. */
    suggest: (suggestion: string) => {
      setText(suggestion);
      area.current?.focus();
    },
    voice,
    dictationNotice,
    setDictationNotice,
    /** Dictated text joins what was typed; the box takes the focus again. */
    dictate: (transcript: string) => {
      setText((draft) => join_transcript(draft, transcript));
      setDictationNotice(null);
      focus_pending.current = true;
    },
  };
}
