// Opening a web address in the system's browser.
import { invoke } from "./core";

export const openUrl = (url: string) => invoke("plugin:opener|open_url", { url });
