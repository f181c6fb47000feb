// The native file and folder picker.
import { invoke } from "./core";

export interface OpenOptions {
  directory: boolean;
  multiple: boolean;
}

export const open = (options: OpenOptions) => invoke("plugin:dialog|open", { options: { ...options } });
