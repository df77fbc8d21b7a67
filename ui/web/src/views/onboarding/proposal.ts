import type { ModelCard } from "../../ipc/types";

export const ONBOARDING_STEPS = ["welcome", "hardware", "model", "download", "ready"] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

const fits = (card: ModelCard) => card.fit !== "too_large";

/**
 * The model the flow proposes: one already installed, else the balanced tier, else a
 * recommended one (none of them too large), else the first that fits well.
 */
export function propose_model(cards: ModelCard[]): ModelCard | null {
  return (
    cards.find((card) => card.installed && fits(card)) ??
    cards.find((card) => card.tier === "balanced" && fits(card)) ??
    cards.find((card) => card.recommended && fits(card)) ??
    cards.find((card) => card.fit === "good") ??
    null
  );
}

/** The models the user may pick instead, in list order. */
export function download_candidates(cards: ModelCard[]): ModelCard[] {
  return cards.filter((card) => fits(card) && card.downloadable);
}
