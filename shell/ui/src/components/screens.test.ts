import { describe, expect, it } from "vitest";
import type { ConversionStatus, LibraryStatus, ProfileSummary } from "../lib/api";
import { HEXAGONS } from "./HexMark";
import { stateWord } from "./TitleBar";
import { folderCard, shareName, withFolder } from "./Setup";
import { pairingLine } from "./PairingRequests";
import { inUse, inUseEnds, initial, profileColor, signedInLine } from "./ProfileList";
import { choiceSentence, conversionKeys, fileName, limitWord, measuredLine, runningFor, runningForChangesAt } from "./ConversionPanel";
import { SECTION_CARDS, amount, cardStatus, conversionDetail, librarySentence, sectionsLine } from "./SettingsPanel";
import { isBusy, profileCount } from "../App";
import { unwatchedLine } from "./VaultCard";
import { measurement, sample } from "../lib/sample";

// The preview's household, with nothing running, measured at 1 and never scanned.
const conversion = (over: Partial<ConversionStatus> = {}): ConversionStatus => ({
  ...sample.status.conversion,
  measured: measurement(1),
  active: [],
  ...over,
});

const library = (over: Partial<LibraryStatus> = {}): LibraryStatus => ({
  ...sample.status.library,
  scannedAt: 0,
  photos: 1840,
  ...over,
});

describe("program mark", () => {
  it("puts the corners where the drawing needs them", () => {
    const top = HEXAGONS[0].points.split(" ");
    expect(top[0]).toBe("16.300,8.276");
    expect(top[3]).toBe("7.700,8.276");
    expect(HEXAGONS[1].points.split(" ")[0]).toBe("9.850,15.724");
    expect(HEXAGONS.map((h) => h.opacity)).toEqual([0.95, 0.55, 0.55]);
  });
});

describe("frame", () => {
  it.each([
    [true, "Media", "sharing"],
    [true, undefined, "ready"],
    [false, "Media", "not sharing"],
    [false, undefined, "not sharing"],
  ])("serving %s with vault %s reads %s", (serving, vault, word) => expect(stateWord(serving, vault)).toBe(word));

  it("is busy only while some rate is above 0, and counts profiles", () => {
    const d = { sendRate: 0, receiveRate: 0 } as never;
    expect(isBusy([])).toBe(false);
    expect(isBusy([d])).toBe(false);
    expect(isBusy([d, { sendRate: 0, receiveRate: 5 } as never])).toBe(true);
    expect(profileCount(0)).toBeNull();
    expect(profileCount(1)).toBe("1 profile");
    expect(profileCount(3)).toBe("3 profiles");
  });
});

describe("vault card", () => {
  it.each([
    [0, null],
    [1, "Changes in some folders (1 folder) are found only by a rescan: this computer ran out of folder watches."],
    [190000, "Changes in some folders (190,000 folders) are found only by a rescan: this computer ran out of folder watches."],
  ])("with %s folders unwatched says %s", (folders, line) => expect(unwatchedLine(folders)).toBe(line));
});

describe("first screen", () => {
  const drives = [{ path: "E:\\", name: "Media (E:)", label: "Media", kind: "removable", free: 1, total: 2, ready: true }];

  it("makes a folder card from a picked path", () => {
    expect(folderCard("D:\\Films\\2024")).toEqual({
      path: "D:\\Films\\2024", name: "D:\\Films\\2024", label: "2024", kind: "other", free: 0, total: 0, ready: true,
    });
  });

  it("adds a picked folder unless its path is listed, and makes the list when none has come", () => {
    expect(withFolder(null, "D:\\x")).toHaveLength(1);
    expect(withFolder(drives, "E:\\")).toBe(drives);
    expect(withFolder(drives, "D:\\x")).toHaveLength(2);
  });

  it("falls back to the card's name, then the path, for an empty name", () => {
    expect(shareName("  Films  ", drives[0], "E:\\")).toBe("Films");
    expect(shareName("   ", drives[0], "E:\\")).toBe("Media (E:)");
    expect(shareName("", undefined, "E:\\")).toBe("E:\\");
  });
});

describe("pairing and profiles", () => {
  it("says whether a PIN is asked for", () => {
    expect(pairingLine("123456")).toBe("wants to connect. Type this on that device:");
    expect(pairingLine(null)).toBe("wants to connect, and no PIN is being asked for.");
  });

  it.each([
    [0, "#7384D8"], [8, "#7384D8"], [-1, "#8A8F98"], [4, "#CC7E68"], [-9, "#8A8F98"],
  ])("colour %d is %s", (i, c) => expect(profileColor(i)).toBe(c));

  it.each([
    ["  orla", "O"], ["", "?"], ["   ", "?"], ["émile", "É"],
  ])("the initial of %j is %s", (name, i) => expect(initial(name)).toBe(i));

  it("lights the dot for a device used less than 600 seconds ago", () => {
    const p = (age: number) => ({ devices: [{ name: "x", remembered: true, lastUsed: 1000 - age }] }) as ProfileSummary;
    expect(inUse(p(599), 1000)).toBe(true);
    expect(inUse(p(600), 1000)).toBe(false);
    expect(inUse({ devices: [] } as unknown as ProfileSummary, 1000)).toBe(false);
  });

  it("puts the dot out at the second its latest device's use is 600 seconds old", () => {
    const p = { devices: [{ lastUsed: 900 }, { lastUsed: 950 }, { lastUsed: 400 }] } as ProfileSummary;
    expect(inUseEnds(p)).toBe(1550);
    expect(inUse(p, 1549)).toBe(true);
    expect(inUse(p, 1550)).toBe(false);
  });

  it.each([
    [0, "Not signed in anywhere"], [1, "Signed in on 1 device"], [2, "Signed in on 2 devices"],
  ])("%d devices read %s", (n, line) => expect(signedInLine(n)).toBe(line));
});

describe("settings sentences", () => {
  it.each([
    [library({ scanning: true }), "Scanning the drive…"],
    [library({ films: 0, series: 0 }), "Nothing recognised yet. Films and series show up in their own sections on your devices."],
    [library({ films: 1, series: 0 }), "1 film and 0 series, last checked never."],
    [library({ films: 1840, series: 1, uncertain: 1 }), "1840 films and 1 series, last checked never. 1 is a guess."],
    [library({ uncertain: 2 }), "10 films and 4 series, last checked never. 2 are guesses."],
  ])("library %#", (l, sentence) => expect(librarySentence(l)).toBe(sentence));

  it.each([
    [conversion({ detected: false }), "Looking at what this computer can convert video with…"],
    [conversion({ available: false }), "This computer has nothing to convert video with. A device that can’t play a file plays it in a lighter mode."],
    [conversion({ enabled: false }), "Off. A device that can’t play a file as it is plays it in a lighter mode instead."],
    [conversion({ measured: null, measuring: true }), "Measuring how many devices this computer can convert for at once…"],
    [conversion({ limit: 0 }), "This computer is too slow to convert 4K as it is watched. Devices play it in a lighter mode instead."],
    [conversion(), "A phone that can’t play a 4K film gets it converted to 1080p as it watches, on its Intel graphics."],
    [conversion({ measured: null }), "A phone that can’t play a 4K film gets it converted to 1080p as it watches."],
    [
      conversion({ measured: { by: "the processor", atOnce: 1, speed: 1.2, at: 1 } }),
      "A phone that can’t play a 4K film gets it converted to 1080p as it watches, on the processor.",
    ],
    [
      conversion({ measured: { by: "theatre card", atOnce: 1, speed: 1.2, at: 1 } }),
      "A phone that can’t play a 4K film gets it converted to 1080p as it watches, on its theatre card.",
    ],
  ])("conversion %#", (c, sentence) => expect(conversionDetail(c)).toBe(sentence));

  it("counts section amounts with the locale's grouping and plurals", () => {
    expect(amount(1, "film")).toBe("1 film");
    expect(amount(2, "series")).toBe("2 series");
    expect(amount(1840, "photo")).toBe(`${(1840).toLocaleString()} photos`);
    const [movies, , , , photos] = SECTION_CARDS;
    expect(cardStatus(movies, true, library({ enabled: false }))).toBe("Recognition off");
    expect(cardStatus(photos, true, library({ enabled: false }))).toBe(`${(1840).toLocaleString()} photos`);
    expect(cardStatus(photos, false, library())).toBe("Hidden");
  });

  it("says how many sections are shown", () => {
    const all = { movies: true, series: true, videos: true, music: true, photos: true };
    expect(sectionsLine(all)).toBe("Every section is shown.");
    expect(sectionsLine({ movies: false, series: false, videos: false, music: false, photos: false })).toBe(
      "Devices show Files, Recent and Starred only.",
    );
    expect(sectionsLine({ ...all, music: false })).toBe("4 of 5 sections shown. Changes reach connected devices at once.");
  });
});

describe("conversion panel", () => {
  it("words the limit and the measurement", () => {
    expect(limitWord(1)).toBe("device at once");
    expect(limitWord(0)).toBe("devices at once");
    expect(measuredLine(conversion())).toBe("Measured: 2 at once, one at 3.4× real time, on Intel graphics.");
    expect(measuredLine(conversion({ measured: { by: "NVIDIA graphics", atOnce: 3, speed: 3.0, at: 1 } }))).toBe(
      "Measured: 3 at once, one at 3× real time, on NVIDIA graphics.",
    );
    expect(measuredLine(conversion({ measuring: true }))).toBe("Measuring now: converting a 4K sample, one at a time, then more.");
    expect(measuredLine(conversion({ measured: null }))).toBe("Not measured yet.");
  });

  it.each([
    [null, "As many as this computer was measured to keep up with."],
    [3, "More than it was measured to keep up with: pictures may stutter when that many watch at once."],
    [2, "Chosen by hand. Fewer leaves this computer freer for other things."],
  ])("by hand %s", (byHand, sentence) => expect(choiceSentence(conversion({ byHand }))).toBe(sentence));

  it.each([
    [0, "just now"], [-300, "just now"], [59, "just now"], [60, "1 min"], [65 * 60, "1 h 5 min"], [120 * 60, "2 h 0 min"],
  ])("running for %d seconds reads %s", (age, text) => expect(runningFor(10_000 - age, 10_000)).toBe(text));

  it.each([[0], [-300], [59], [60], [65 * 60 + 30]])("running for %d seconds reads otherwise at the next whole minute", (age) => {
    const since = 10_000 - age;
    const at = runningForChangesAt(since, 10_000) / 1000;
    expect(at).toBeGreaterThan(10_000);
    expect(runningFor(since, at - 1)).toBe(runningFor(since, 10_000));
    expect(runningFor(since, at)).not.toBe(runningFor(since, 10_000));
  });

  it("keys each conversion by itself, so one keeps its row when an earlier one ends", () => {
    const den = { device: "Den TV", file: "Films/A.mkv", since: 100 };
    const hall = { device: "Hall TV", file: "Films/B.mkv", since: 200 };
    const [, hallKey] = conversionKeys([den, hall]);
    expect(conversionKeys([hall])).toEqual([hallKey]);
    // Two alike stay apart.
    const twins = conversionKeys([hall, hall]);
    expect(new Set(twins).size).toBe(2);
    expect(twins[0]).toBe(hallKey);
  });

  it("shows the last segment of the file", () => {
    expect(fileName("TV/Show/S01E01.mkv")).toBe("S01E01.mkv");
    expect(fileName("film.mkv")).toBe("film.mkv");
  });
});
