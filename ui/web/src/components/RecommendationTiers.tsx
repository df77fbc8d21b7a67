import { useTranslation } from "react-i18next";
import type { ModelRecommendation } from "../ipc/types";

/** One cell per recommended tier: the tier, the model it names (or why none), and its reasons. */
export function RecommendationTiers({ list }: { list: ModelRecommendation[] }) {
  const { t } = useTranslation();
  return (
    <div className="tiers">
      {list.map((item) => (
        <div className="tiers__cell" key={item.tier} data-testid="recommendation">
          <span className="tiers__label">{t(`models.tier.${item.tier}`)}</span>
          <strong>{item.model_name ?? t("models.why.nothing_fits")}</strong>
          {item.reasons.map((reason) => (
            <span className="field__hint" key={reason}>
              {t(reason)}
            </span>
          ))}
        </div>
      ))}
    </div>
  );
}
