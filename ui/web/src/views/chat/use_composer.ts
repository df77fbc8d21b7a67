import { useEffect, useRef, useState } from "react";

/** The text being written and its text area, which can be asked to take the focus once it is shown. */
export function use_composer() {
  const [text, setText] = useState("");
  const area = useRef<HTMLTextAreaElement>(null);
  const focus_pending = useRef(false);

  useEffect(() => {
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
  };
}
