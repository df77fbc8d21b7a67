import { useEffect, useEffectEvent, useRef, useState } from "react";

export const NEAR_BOTTOM_PX = 120;

/**
 * Keeps the end of the thread in view while the reader is near it. `count` and `streamed` are
 * what grows the thread: the number of messages and the answer received so far.
 */
export function useScrolling(count: number, streamed: string) {
  const [nearBottom, setNearBottom] = useState(true);
  const area = useRef<HTMLDivElement>(null);
  const end = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (nearBottom) end.current?.scrollIntoView?.({ block: "end", behavior: "auto" });
  }, [count, streamed, nearBottom]);

  // The pinned banners and the growing composer take height from the thread; its end stays in view.
  const keep_end_in_view = useEffectEvent(() => {
    if (nearBottom) end.current?.scrollIntoView?.({ block: "end", behavior: "auto" });
  });
  useEffect(() => {
    const scrolled = area.current;
    if (!scrolled || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => keep_end_in_view());
    observer.observe(scrolled);
    return () => observer.disconnect();
  }, []);

  const on_scroll = () => {
    const scrolled = area.current;
    if (scrolled) setNearBottom(scrolled.scrollHeight - scrolled.scrollTop - scrolled.clientHeight <= NEAR_BOTTOM_PX);
  };

  const jump_to_latest = () => {
    end.current?.scrollIntoView?.({ block: "end", behavior: "smooth" });
    setNearBottom(true);
  };

  return { nearBottom, area, end, on_scroll, jump_to_latest, follow: () => setNearBottom(true) };
}
