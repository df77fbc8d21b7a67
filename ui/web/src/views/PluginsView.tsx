import type { RuntimeStatus } from "../ipc/types";
import { ViewPlaceholder } from "./ViewPlaceholder";

export function PluginsView(_props: { language: string; runtime: RuntimeStatus | null }) {
  return <ViewPlaceholder titleKey="plugins.title" bodyKey="plugins.subtitle" />;
}
