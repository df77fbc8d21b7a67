import { useEffect, useEffectEvent, useRef } from "react";

/**
 * Ctrl+N / Cmd+N starts a new chat and Ctrl+F / Cmd+F focuses and selects the search field,
 * anywhere in the page. Returns the ref for the search field.
 */
export function useChatShortcuts(on_new_chat: () => void) {
  const search_field = useRef<HTMLInputElement>(null);
  const new_chat = useEffectEvent(() => on_new_chat());

  useEffect(() => {
    const on_key = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
      const key = event.key.toLowerCase();
      if (key === "n") {
        event.preventDefault();
        new_chat();
      } else if (key === "f") {
        event.preventDefault();
        search_field.current?.focus();
        search_field.current?.select();
      }
    };
    document.addEventListener("keydown", on_key);
    return () => document.removeEventListener("keydown", on_key);
  }, []);

  return search_field;
}
