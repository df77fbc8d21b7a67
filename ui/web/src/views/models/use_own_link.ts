import { useRef, useState } from "react";
import { useEvent } from "../../components/use_event";
import { EVENTS } from "../../ipc/client";
import { cancel_download, download_model_link, inspect_model_link } from "../../ipc/commands";
import type { DownloadEvent, DownloadFailure, LinkInspection } from "../../ipc/types";
import type { PanelText } from "./model_texts";

/**
 * The own-model panel's link part: check a hub link, then download it and follow that download.
 * It listens for the whole time it is shown and keeps the last payload of every model, so that a
 * download that ends before (or just after) `download_model_link` answers is still seen.
 */
export function useOwnLink(onAdded: () => Promise<void>) {
  const [link, setLink] = useState("");
  const [inspection, setInspection] = useState<LinkInspection | null>(null);
  const [downloadId, setDownloadId] = useState<string | null>(null);
  const [last, setLast] = useState<DownloadEvent | null>(null);
  const [info, setInfo] = useState<PanelText | null>(null);
  const [error, setError] = useState<PanelText | null>(null);
  const [failure, setFailure] = useState<DownloadFailure | null>(null);
  const [busy, setBusy] = useState(false);
  const followed = useRef<string | null>(null);
  const latest = useRef(new Map<string, DownloadEvent>());

  const follow = (id: string | null) => {
    followed.current = id;
    setDownloadId(id);
  };

  const apply = (payload: DownloadEvent) => {
    setLast(payload);
    if (payload.state === "done") {
      setInfo({ key: "models.ownAdded", values: { name: inspection?.file.file_name ?? payload.model_id } });
      setInspection(null);
      setLink("");
      follow(null);
      void onAdded();
    } else if (payload.state === "failed") {
      setFailure(payload);
      follow(null);
    } else if (payload.state === "cancelled") {
      setInfo({ key: "models.ownCancelled" });
      follow(null);
    }
  };

  useEvent(EVENTS.download, (payload) => {
    latest.current.set(payload.model_id, payload);
    if (payload.model_id === followed.current) apply(payload);
  });

  const check = async () => {
    setBusy(true);
    setError(null);
    setFailure(null);
    setInfo(null);
    setInspection(null);
    try {
      setInspection(await inspect_model_link(link.trim()));
    } catch (problem) {
      setError({ problem });
    } finally {
      setBusy(false);
    }
  };

  const download = async () => {
    setBusy(true);
    setError(null);
    setFailure(null);
    // Whatever was heard before this download started says nothing about it.
    latest.current.clear();
    try {
      const { reply: id, early } = await download_model_link(link.trim());
      setLast(null);
      follow(id);
      const heard = latest.current.get(id) ?? early[early.length - 1];
      if (heard) apply(heard);
    } catch (problem) {
      setError({ problem });
    } finally {
      setBusy(false);
    }
  };

  const stop = () => {
    if (downloadId !== null) void cancel_download(downloadId).catch(() => undefined);
  };

  return { link, setLink, inspection, downloadId, last, info, error, failure, busy, check, download, stop };
}
