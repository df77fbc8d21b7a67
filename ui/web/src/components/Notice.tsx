import type { ReactNode } from "react";
import { Icon } from "./Icon";

export type NoticeTone = "neutral" | "warning" | "danger";

export function Notice({ tone = "neutral", children }: { tone?: NoticeTone; children: ReactNode }) {
  return (
    <div className={`notice notice--${tone}`} role={tone === "danger" ? "alert" : undefined}>
      {tone !== "neutral" && <Icon name="alert" />}
      <div className="notice__content">{children}</div>
    </div>
  );
}
