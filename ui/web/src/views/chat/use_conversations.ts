import { useEffect, useEffectEvent, useRef, useState } from "react";
import {
  create_conversation,
  delete_conversation,
  list_conversations,
  rename_conversation,
  search_conversations,
} from "../../ipc/commands";
import type { Conversation, ConversationHit } from "../../ipc/types";
import type { Banners } from "./use_banners";

export const SEARCH_DELAY_MS = 150;
export const SEARCH_LIMIT = 50;

type Dialog = { kind: "rename" | "delete"; conversation: Conversation };

export interface ConversationInputs {
  banners: Banners;
  /** Another conversation, or none, is about to be shown: what the thread shows belongs to the old one. */
  onSelect: () => void;
}

/**
 * The side list: the stored conversations, the search over them, the selection, and the rename
 * and delete dialogs.
 */
export function useConversations({ banners, onSelect }: ConversationInputs) {
  const [conversations, setConversations] = useState<Conversation[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [search, setSearchText] = useState("");
  const [hits, setHits] = useState<ConversationHit[] | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  // The shown conversation, for handlers that outlive a render: events, late replies, global keys.
  const selected = useRef<string | null>(null);
  const conversation = conversations.find((c) => c.id === selectedId) ?? null;

  /** An empty query shows the whole list again at once; another is searched after a pause. */
  const setSearch = (text: string) => {
    setSearchText(text);
    if (!text.trim()) setHits(null);
  };

  const select = (id: string | null) => {
    if (id === selected.current) return;
    selected.current = id;
    onSelect();
    setSelectedId(id);
  };

  const replace = (updated: Conversation | undefined) => {
    if (!updated) return;
    setConversations((list) => list.map((c) => (c.id === updated.id ? updated : c)));
    setHits((list) => list && list.map((hit) => (hit.conversation.id === updated.id ? { ...hit, conversation: updated } : hit)));
  };

  /** A new or imported conversation goes first in the list and is shown. */
  const open = (added: Conversation) => {
    setConversations((list) => [added, ...list.filter((c) => c.id !== added.id)]);
    select(added.id);
  };

  const create = (title: string, on_created: () => void) => {
    create_conversation(title).then((created) => {
      open(created);
      setSearch("");
      on_created();
    }, banners.fail);
  };

  // Both dialogs close before their command runs.
  const rename = (title: string) => {
    const target = dialog?.conversation;
    setDialog(null);
    if (target) rename_conversation(target.id, title).then(replace, banners.fail);
  };

  const remove = () => {
    const target = dialog?.conversation;
    setDialog(null);
    if (!target) return;
    delete_conversation(target.id).then(() => {
      setConversations((list) => list.filter((c) => c.id !== target.id));
      setHits((list) => list && list.filter((hit) => hit.conversation.id !== target.id));
      if (selected.current === target.id) select(null);
    }, banners.fail);
  };

  // The banners of the latest render, without reading or searching again when they change.
  const clear_banners = useEffectEvent(() => banners.clear());
  const read_failed = useEffectEvent((error: unknown) => banners.fail(error));

  useEffect(() => {
    let live = true;
    list_conversations().then(
      (list) => {
        if (!live) return;
        setConversations(list);
        clear_banners();
      },
      (error) => live && read_failed(error),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const query = search.trim();
    if (!query) return;
    let live = true;
    const timer = setTimeout(() => {
      search_conversations(query, SEARCH_LIMIT).then(
        (found) => live && setHits(found),
        (error) => live && read_failed(error),
      );
    }, SEARCH_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [search]);

  return {
    conversations,
    conversation,
    selected,
    selectedId,
    select,
    replace,
    open,
    create,
    search,
    setSearch,
    hits,
    dialog,
    setDialog,
    rename,
    remove,
  };
}
