import { useEffect, useState } from "react";
import { get_settings, set_chat_thinking } from "../../ipc/commands";

/** The "Think first" switch, mirrored from the stored settings; a failed save flips it back. */
export function useThinkingSwitch(on_failure: (error: unknown) => void) {
  const [thinking, setThinking] = useState(false);

  useEffect(() => {
    let live = true;
    get_settings().then(
      (stored) => live && setThinking(stored.chat_thinking),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const flip = (on: boolean) => {
    setThinking(on);
    set_chat_thinking(on).then(
      (stored) => setThinking(stored.chat_thinking),
      (error) => {
        setThinking(!on);
        on_failure(error);
      },
    );
  };

  return { thinking, flip };
}
