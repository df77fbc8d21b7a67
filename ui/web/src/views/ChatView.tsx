import type { RuntimeStatus } from "../ipc/types";
import { ViewPlaceholder } from "./ViewPlaceholder";

export interface ChatViewProps {
  language: string;
  runtime: RuntimeStatus | null;
  onGoToModels: () => void;
  onRuntimeChange: (status: RuntimeStatus) => void;
}

export function ChatView(_props: ChatViewProps) {
  return <ViewPlaceholder titleKey="nav.chat" bodyKey="chat.emptyBody" />;
}
