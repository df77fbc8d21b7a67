import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { init_catalogues } from "./i18n/catalogues";
import { AppShell } from "./shell/AppShell";
import { apply_theme } from "./shell/theme";
import "./styles/app.css";

apply_theme("system");
init_catalogues("en");
const root = document.getElementById("root");
if (!root) throw new Error("missing #root element");
createRoot(root).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
