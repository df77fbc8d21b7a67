import type { ModelCard } from "../../ipc/types";

export const ONBOARDING_STEPS = ["welcome", "hardware", "model", "download", "ready"] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

const fits = (card: ModelCard) => card.fit !== "too_large";

/**
 * An installed model whose file the page knows to be damaged (the listing, or anything the page found
 * before): it cannot be loaded, and while it is installed it cannot be downloaded again either.
 */
export function is_damaged(card: ModelCard, damaged: ReadonlySet<string>): boolean {
  return card.installed && (card.damaged || damaged.has(card.id));
}

/**
 * The model the flow proposes: one already installed, else the balanced tier, else a recommended one
 * (none of them too large), else the first that fits well; never one whose file is known damaged.
 */
export function propose_model(cards: ModelCard[], damaged: ReadonlySet<string>): ModelCard | null {
  const usable = cards.filter((card) => !is_damaged(card, damaged));
  return (
    usable.find((card) => card.installed && fits(card)) ??
    usable.find((card) => card.tier === "balanced" && fits(card)) ??
    usable.find((card) => card.recommended && fits(card)) ??
    usable.find((card) => card.fit === "good") ??
    null
  );
}

/** The installed model the flow would have proposed, were its file not damaged: the proposal says why not. */
export function passed_over(cards: ModelCard[], damaged: ReadonlySet<string>): ModelCard | null {
  return cards.find((card) => fits(card) && is_damaged(card, damaged)) ?? null;
}

/** The models the user may pick instead, in list order. */
export function download_candidates(cards: ModelCard[], damaged: ReadonlySet<string>): ModelCard[] {
  return cards.filter((card) => fits(card) && card.downloadable && !is_damaged(card, damaged));
}
