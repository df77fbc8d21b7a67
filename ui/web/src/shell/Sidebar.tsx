import { useTranslation } from "react-i18next";
import { Icon } from "../components/Icon";
import { RuntimeBadge } from "../components/RuntimeBadge";
import type { RuntimeStatus, Section } from "../ipc/types";
import { SECTIONS } from "./sections";

export function Sidebar({
  section,
  version,
  runtime,
  onSelect,
}: {
  section: Section;
  version: string | null;
  runtime: RuntimeStatus | null;
  onSelect: (section: Section) => void;
}) {
  const { t } = useTranslation();
  const name = t("app.name");
  return (
    <nav className="sidebar" aria-label={name}>
      <div className="sidebar__brand">
        <span className="sidebar__mark" aria-hidden="true">
          {name.charAt(0)}
        </span>
        <span className="sidebar__brand-text">
          <span className="sidebar__name">{name}</span>
          <span className="sidebar__version">{version ? `v${version}` : "—"}</span>
        </span>
      </div>
      <ul className="sidebar__list">
        {SECTIONS.map((entry) => {
          const label = t(entry.label);
          const active = entry.id === section;
          return (
            <li key={entry.id}>
              <button
                type="button"
                className={active ? "sidebar__item sidebar__item--active" : "sidebar__item"}
                aria-current={active ? "page" : undefined}
                title={label}
                onClick={() => onSelect(entry.id)}
              >
                <Icon name={entry.icon} />
                <span className="sidebar__label">{label}</span>
              </button>
            </li>
          );
        })}
      </ul>
      <div className="sidebar__spacer" />
      <div className="sidebar__runtime">
        <RuntimeBadge status={runtime} />
      </div>
      <p className="sidebar__footer">{t("about.createdBy")}</p>
    </nav>
  );
}
