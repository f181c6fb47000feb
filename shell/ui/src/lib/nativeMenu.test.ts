import { describe, expect, it } from "vitest";
import { keepsNativeMenu } from "./nativeMenu";

describe("keepsNativeMenu", () => {
  it.each([
    ["input", false, true],
    ["INPUT", false, true],
    ["TextArea", false, true],
    ["div", true, true],
    ["div", false, false],
    ["button", false, false],
    ["select", false, false],
  ])("%s (editable %s) keeps the menu: %s", (tag, editable, keeps) => {
    expect(keepsNativeMenu(tag, editable)).toBe(keeps);
  });
});
