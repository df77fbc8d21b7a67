import type { RefObject } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { age_bucket, type AgeBucket } from "../../format";
import type { Conversation, ConversationHit } from "../../ipc/types";

const GROUPS: { bucket: AgeBucket; label: string }[] = [
  { bucket: "today", label: "chat.today" },
  { bucket: "week", label: "chat.thisWeek" },
  { bucket: "earlier", label: "chat.earlier" },
];

/** Rolling age groups in display order; each keeps the list's own order and empty ones are left out. */
export function group_by_age(conversations: Conversation[], now_ms: number = Date.now()) {
  return GROUPS.map((group) => ({
    ...group,
    items: conversations.filter((c) => age_bucket(c.updated_at * 1000, now_ms) === group.bucket),
  })).filter((group) => group.items.length > 0);
}

function Entry({ conversation, selected, excerpt, onSelect }: {
  conversation: Conversation;
  selected: boolean;
  excerpt?: string;
  onSelect: (id: string) => void;
}) {
  return (
    <li>
      <button
        type="button"
        className={selected ? "chat-list__entry chat-list__entry--selected" : "chat-list__entry"}
        aria-current={selected ? "true" : undefined}
        data-testid="conversation"
        onClick={() => onSelect(conversation.id)}
      >
        <Icon name="chat" />
        <span className="chat-list__text">
          <span className="chat-list__title" title={conversation.title}>
            {conversation.title}
          </span>
          {excerpt !== undefined && <span className="chat-list__excerpt">{excerpt}</span>}
        </span>
      </button>
    </li>
  );
}

export interface ConversationListProps {
  conversations: Conversation[];
  selectedId: string | null;
  search: string;
  hits: ConversationHit[] | null;
  searchRef: RefObject<HTMLInputElement | null>;
  onSearch: (text: string) => void;
  onSelect: (id: string) => void;
  onNew: () => void;
  onImport: () => void;
}

// The ref is taken out of the props: the rules of refs treat an object holding a ref as a ref.
export function ConversationList({ searchRef, ...props }: ConversationListProps) {
  const { t } = useTranslation();
  const { conversations, selectedId, search, hits, onSelect } = props;

  let body;
  if (hits !== null) {
    body = (
      <div className="chat-list__group">
        {hits.length === 0 ? (
          <p className="chat-list__heading">{t("chat.searchNoResults", { query: search })}</p>
        ) : (
          <>
            <p className="chat-list__heading">{t("chat.searchResults", { count: hits.length })}</p>
            <ul>
              {hits.map((hit) => (
                <Entry
                  key={hit.conversation.id}
                  conversation={hit.conversation}
                  selected={hit.conversation.id === selectedId}
                  excerpt={hit.excerpt ?? t("chat.searchTitleMatch")}
                  onSelect={onSelect}
                />
              ))}
            </ul>
          </>
        )}
      </div>
    );
  } else if (conversations.length === 0) {
    body = <p className="chat-list__heading">{t("chat.emptyTitle")}</p>;
  } else {
    body = group_by_age(conversations).map((group) => (
      <div className="chat-list__group" key={group.bucket}>
        <p className="chat-list__heading">{t(group.label)}</p>
        <ul>
          {group.items.map((c) => (
            <Entry key={c.id} conversation={c} selected={c.id === selectedId} onSelect={onSelect} />
          ))}
        </ul>
      </div>
    ));
  }

  return (
    <aside className="chat-list">
      <div className="chat-list__header">
        <h1 className="chat-list__name">{t("nav.chat")}</h1>
        <Button variant="ghost" small icon="upload" title={t("chat.importChat")} aria-label={t("chat.importChat")} onClick={props.onImport} />
        <Button small icon="plus" data-testid="new-chat" onClick={props.onNew}>
          {t("chat.newChat")}
        </Button>
      </div>
      <div className="chat-list__search">
        <input
          ref={searchRef}
          className="input"
          type="search"
          data-testid="chat-search"
          placeholder={t("chat.searchPlaceholder")}
          aria-label={t("chat.searchPlaceholder")}
          value={search}
          onChange={(event) => props.onSearch(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Escape") props.onSearch("");
          }}
        />
        {search !== "" && (
          <Button variant="ghost" small icon="close" aria-label={t("chat.clearSearch")} title={t("chat.clearSearch")} onClick={() => props.onSearch("")} />
        )}
      </div>
      <div className="chat-list__body">{body}</div>
    </aside>
  );
}
