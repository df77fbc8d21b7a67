import type { ReactNode } from "react";

const PATHS = {
  chat: <path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z" />,
  cube: (
    <>
      <path d="M8 1.8 13.5 4.8v6.4L8 14.2 2.5 11.2V4.8z" />
      <path d="M2.5 4.8 8 7.8l5.5-3M8 7.8v6.4" />
    </>
  ),
  puzzle: (
    <path d="M3 5h2.5a1.5 1.5 0 1 1 3 0H11v2.5a1.5 1.5 0 1 1 0 3V13H8.5a1.5 1.5 0 1 0-3 0H3v-2.5a1.5 1.5 0 1 0 0-3z" />
  ),
  document: (
    <>
      <path d="M4 1.8h5l3 3v9.4H4z" />
      <path d="M9 1.8v3h3M6 8h4M6 10.5h4" />
    </>
  ),
  settings: (
    <>
      <circle cx="8" cy="8" r="2.2" />
      <path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4" />
    </>
  ),
  info: (
    <>
      <circle cx="8" cy="8" r="6.2" />
      <path d="M8 7.2v4M8 4.8v.4" />
    </>
  ),
  microphone: (
    <>
      <rect x="6" y="1.8" width="4" height="7.4" rx="2" />
      <path d="M3.8 7.5a4.2 4.2 0 0 0 8.4 0M8 11.8v2.4" />
    </>
  ),
  square: <rect x="3.5" y="3.5" width="9" height="9" rx="1" />,
  plus: <path d="M8 3v10M3 8h10" />,
  trash: <path d="M2.8 4.2h10.4M6.2 4.2V2.6h3.6v1.6M4.2 4.2l.7 9.2h6.2l.7-9.2M6.8 6.8v4.4M9.2 6.8v4.4" />,
  pencil: <path d="M10.6 2.4l3 3-7.8 7.8-3.6.6.6-3.6zM9.2 3.8l3 3" />,
  copy: (
    <>
      <rect x="5.5" y="5.5" width="8" height="8" rx="1.2" />
      <path d="M3.5 10.5h-1v-8h8v1" />
    </>
  ),
  send: <path d="M2.2 8 13.8 2.5 10.6 13.5 7.6 9.2zM7.6 9.2l6.2-6.7" />,
  check: <path d="M3 8.4 6.4 11.6 13 4.6" />,
  alert: (
    <>
      <path d="M8 1.8 14.5 13.5h-13z" />
      <path d="M8 6v3.6M8 11.2v.4" />
    </>
  ),
  shield: <path d="M8 1.6 13 3.6v4c0 3.1-2.1 5.6-5 6.8-2.9-1.2-5-3.7-5-6.8v-4z" />,
  search: (
    <>
      <circle cx="7" cy="7" r="4.2" />
      <path d="M10.2 10.2 13.8 13.8" />
    </>
  ),
  close: <path d="M3.8 3.8l8.4 8.4M12.2 3.8l-8.4 8.4" />,
  upload: <path d="M8 11V2.6M4.6 6 8 2.6 11.4 6M2.6 13.4h10.8" />,
  download: <path d="M8 2.6V11M4.6 7.6 8 11l3.4-3.4M2.6 13.4h10.8" />,
  refresh: <path d="M13 3.5v3.2H9.8M3 12.5V9.3h3.2M12.6 6.7A5 5 0 0 0 3.8 5M3.4 9.3a5 5 0 0 0 8.8 1.7" />,
  stop: <rect x="4" y="4" width="8" height="8" rx="1.4" />,
  "chevron-down": <path d="M4 6l4 4 4-4" />,
  "chevron-right": <path d="M6 4l4 4-4 4" />,
  folder: <path d="M1.8 4.2V13h12.4V5.6H7.6L6.2 3.8H1.8z" />,
  sparkle: <path d="M8 1.8 9.4 6.6 14.2 8 9.4 9.4 8 14.2 6.6 9.4 1.8 8 6.6 6.6z" />,
} satisfies Record<string, ReactNode>;

export type IconName = keyof typeof PATHS;
export const ICON_NAMES = Object.keys(PATHS) as IconName[];

export function Icon({ name, size = 16 }: { name: IconName; size?: number }) {
  return (
    <svg
      className="icon"
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {PATHS[name]}
    </svg>
  );
}
