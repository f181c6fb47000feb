// Operations on the program's one window.
import { invoke } from "./core";

export const minimize = () => invoke("plugin:window|minimize");
export const toggleMaximize = () => invoke("plugin:window|toggle_maximize");
export const close = () => invoke("plugin:window|close");
export const startDragging = () => invoke("plugin:window|start_dragging");
