import type { RuntimeStatus } from "../ipc/types";
import { ViewPlaceholder } from "./ViewPlaceholder";

export function DocumentsView(_props: { language: string; runtime: RuntimeStatus | null; onGoToModels: () => void }) {
  return <ViewPlaceholder titleKey="documents.title" bodyKey="documents.subtitle" />;
}
