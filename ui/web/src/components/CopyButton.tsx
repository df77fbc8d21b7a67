import { useEffect, useRef, useState } from "react";
import { Button } from "./Button";

const COPIED_MS = 1500;

export function CopyButton({
  text,
  label,
  copiedLabel,
  showLabel = false,
}: {
  text: string;
  label: string;
  copiedLabel: string;
  showLabel?: boolean;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    try {
      // The web view's own clipboard access; the shell grants the page no clipboard command.
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const current = copied ? copiedLabel : label;
  return (
    <Button variant="ghost" small icon={copied ? "check" : "copy"} title={current} aria-label={current} onClick={copy}>
      {showLabel ? current : null}
    </Button>
  );
}
