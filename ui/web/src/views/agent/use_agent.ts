import { useEffect, useEffectEvent, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useEvent } from "../../components/use_event";
import { AGENT_PROGRESS_EVENT, choose_folder } from "../../ipc/client";
import {
  agent_add_folder,
  agent_ask,
  agent_grants,
  agent_preview,
  agent_remove_folder,
  agent_set_folder_enabled,
  agent_stop,
} from "../../ipc/commands";
import type { AgentAnswer, AgentGrant, AgentHit, AgentProgress, AgentSource } from "../../ipc/types";

/** The folder's own name for the allow dialog: the last part of the path, or the path itself. */
export function folder_name(path: string): string {
  const parts = path.split(/[/\\]/).filter((part) => part !== "");
  return parts.at(-1) ?? path;
}

// The banner keeps a failure itself, so that its text follows a language switch; a dictation
// failure arrives already worded.
type Banner = { kind: "failure"; error: unknown } | { kind: "text"; text: string } | null;

/** The granted folders and the changes to them. */
export function useGrants(fail: (error: unknown) => void, clearBanner: () => void) {
  const { t } = useTranslation();
  const [grants, setGrants] = useState<AgentGrant[]>([]);
  const [allowPending, setAllowPending] = useState<string | null>(null);
  const [removePending, setRemovePending] = useState<AgentGrant | null>(null);

  const listing_failed = useEffectEvent((error: unknown) => fail(error));
  useEffect(() => {
    let live = true;
    agent_grants().then(
      (listed) => live && setGrants(listed),
      (error: unknown) => live && listing_failed(error),
    );
    return () => {
      live = false;
    };
  }, []);

  const replace = (change: Promise<AgentGrant[]>, on_success?: () => void) =>
    change.then((listed) => {
      setGrants(listed);
      on_success?.();
    }, fail);

  const add = async () => {
    try {
      const path = await choose_folder(t("agent.addFolderTitle"));
      if (path) setAllowPending(path);
    } catch (error) {
      fail(error);
    }
  };

  const allow = () => {
    const path = allowPending;
    setAllowPending(null);
    if (path) void replace(agent_add_folder(path), clearBanner);
  };

  const remove = () => {
    const grant = removePending;
    setRemovePending(null);
    if (grant) void replace(agent_remove_folder(grant.id));
  };

  return {
    grants,
    usable: grants.some((grant) => grant.enabled && grant.available),
    add,
    allow,
    allowPending,
    setAllowPending,
    remove,
    removePending,
    setRemovePending,
    toggle: (grant: AgentGrant) => void replace(agent_set_folder_enabled(grant.id, !grant.enabled)),
  };
}

/** A question about the granted folders: its live steps, its answer and the previews of what it found. */
export function useQuestion(fail: (error: unknown) => void, clearBanner: () => void) {
  const [question, setQuestion] = useState("");
  const [includeNoisy, setIncludeNoisy] = useState(false);
  const [running, setRunning] = useState(false);
  const [steps, setSteps] = useState<AgentProgress[]>([]);
  const [answer, setAnswer] = useState<AgentAnswer | null>(null);
  const [preview, setPreview] = useState<{ title: string; text: string } | null>(null);
  // Guards a second start before the first one's render.
  const asking = useRef(false);

  useEvent(AGENT_PROGRESS_EVENT, (step) => {
    // One question runs at a time in the back end, so its steps need no filter.
    if (asking.current) setSteps((list) => [...list, step]);
  });

  const ask = async () => {
    const text = question.trim();
    if (!text || asking.current) return;
    asking.current = true;
    setRunning(true);
    setSteps([]);
    setAnswer(null);
    clearBanner();
    try {
      setAnswer(await agent_ask(text, includeNoisy));
    } catch (error) {
      fail(error);
    } finally {
      asking.current = false;
      setRunning(false);
    }
  };

  const show_preview = (title: string, path: string, from: number | null, to: number | null) =>
    agent_preview(path, from, to).then((output) => setPreview({ title, text: output.text }), fail);

  return {
    question,
    setQuestion,
    includeNoisy,
    setIncludeNoisy,
    running,
    steps,
    answer,
    preview,
    ask,
    // The running question ends with the answer the back end gives for a stopped search.
    stop: () => void agent_stop().catch(() => undefined),
    preview_source: (source: AgentSource) =>
      void show_preview(source.citation, source.path, source.fromLine, source.toLine),
    preview_hit: (hit: AgentHit) =>
      void show_preview(hit.relativePath, hit.relativePath, hit.lines[0]?.line ?? null, hit.lines.at(-1)?.line ?? null),
    close_preview: () => setPreview(null),
  };
}

export function useBanner() {
  const [banner, setBanner] = useState<Banner>(null);
  return {
    banner,
    fail: (error: unknown) => setBanner({ kind: "failure", error }),
    show: (text: string) => setBanner({ kind: "text", text }),
    clear: () => setBanner(null),
  };
}
