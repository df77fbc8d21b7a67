import type { RuntimeStatus } from "../ipc/types";
import { ViewPlaceholder } from "./ViewPlaceholder";

export interface ModelsViewProps {
  language: string;
  runtime: RuntimeStatus | null;
  onRuntimeChange: (status: RuntimeStatus) => void;
}

export function ModelsView(_props: ModelsViewProps) {
  return <ViewPlaceholder titleKey="models.title" bodyKey="models.subtitle" />;
}
