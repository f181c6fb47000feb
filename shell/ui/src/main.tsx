import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./App";
import { suppressNativeContextMenu } from "./lib/nativeMenu";
import { startUpdateChecks } from "./lib/updates";

// Before the first render, so no right click reaches the web view's own menu even during start-up.
suppressNativeContextMenu();
startUpdateChecks();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
