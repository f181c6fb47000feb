// The native file and folder picker.
import { invoke } from "./core";

export interface OpenOptions {
  directory: boolean;
  multiple: boolean;
  /** What the picker's own title says is being picked. */
  title?: string;
  /** The folder it opens in; the program's home folder when absent. */
  defaultPath?: string;
}

export const open = (options: OpenOptions) => invoke("plugin:dialog|open", { options: { ...options } });
