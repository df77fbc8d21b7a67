import { useLayoutEffect, useRef, type Ref, type TextareaHTMLAttributes } from "react";

export const TEXTAREA_MIN_PX = 56;
export const TEXTAREA_MAX_PX = 200;

/** Sizes a text area to its content within [min, max]; it scrolls only once the content is taller. */
export function fit_textarea_height(area: HTMLTextAreaElement, min = TEXTAREA_MIN_PX, max = TEXTAREA_MAX_PX): void {
  area.style.height = "auto";
  const content = area.scrollHeight;
  const usable = Number.isFinite(content) && content > 0;
  const height = usable ? Math.min(Math.max(content, min), max) : min;
  area.style.height = `${height}px`;
  area.style.overflowY = usable && content > max ? "auto" : "hidden";
}

interface KeyPress {
  key: string;
  shiftKey: boolean;
  keyCode?: number;
  nativeEvent?: { isComposing?: boolean };
  isComposing?: boolean;
}

/** Enter without Shift sends, unless it only confirms a text composition (input methods). */
export function is_send_key(event: KeyPress): boolean {
  if (event.key !== "Enter" || event.shiftKey) return false;
  const composing = event.isComposing ?? event.nativeEvent?.isComposing ?? false;
  return !composing && event.keyCode !== 229;
}

export interface AutoGrowTextareaProps extends TextareaHTMLAttributes<HTMLTextAreaElement> {
  minHeight?: number;
  maxHeight?: number;
  ref?: Ref<HTMLTextAreaElement>;
}

/** A one-row text area that grows with its text between its bounds. */
export function AutoGrowTextarea({
  minHeight = TEXTAREA_MIN_PX,
  maxHeight = TEXTAREA_MAX_PX,
  ref,
  value,
  ...rest
}: AutoGrowTextareaProps) {
  const own = useRef<HTMLTextAreaElement | null>(null);
  const attach = (node: HTMLTextAreaElement | null) => {
    own.current = node;
    if (typeof ref === "function") ref(node);
    else if (ref) ref.current = node;
  };

  useLayoutEffect(() => {
    if (own.current) fit_textarea_height(own.current, minHeight, maxHeight);
  }, [value, minHeight, maxHeight]);

  useLayoutEffect(() => {
    const area = own.current;
    if (!area || typeof ResizeObserver === "undefined") return;
    // A narrower area wraps into more lines, so the height follows the width too.
    const observer = new ResizeObserver(() => fit_textarea_height(area, minHeight, maxHeight));
    observer.observe(area);
    return () => observer.disconnect();
  }, [minHeight, maxHeight]);

  return <textarea rows={1} ref={attach} value={value} {...rest} />;
}
