import { ViewPlaceholder } from "./ViewPlaceholder";

export function AgentView() {
  return <ViewPlaceholder titleKey="agent.title" bodyKey="agent.subtitle" />;
}
