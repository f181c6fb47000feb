import { useRef, useState, type ReactElement, type ReactNode } from "react";
import { AnimatePresence, motion } from "motion/react";
import { Check, Film, Image, ImageIcon, Music, Pencil, RefreshCw, Tv, Video } from "lucide-react";
import type { ConversionStatus, HostStatus, LibraryStatus, Sections } from "../lib/api";
import { useRedrawAt } from "../lib/clock";
import { NAME_LIMIT, agoChangesAt, cn, formatAgo } from "../lib/utils";
import { Switch } from "./Switch";
import { ConversionPanel } from "./ConversionPanel";
import { About } from "./About";

export interface SettingsActions {
  onRequirePin: (require: boolean) => void;
  onLibrary: (on: boolean) => void;
  onRescan: () => void;
  onPosters: (on: boolean) => void;
  onTmdbKey: (key: string) => void;
  onSections: (sections: Sections) => void;
  onConversion: (on: boolean) => void;
  onConversionAtOnce: (atOnce: number | null) => void;
  onMeasureConversion: () => void;
  onStartWithWindows: (on: boolean) => void;
  onRename: (name: string) => void;
  onOpenLog: () => void;
}

type SectionKey = keyof Sections;

export const SECTION_CARDS: {
  key: SectionKey;
  label: string;
  icon: typeof Film;
  count: (l: LibraryStatus) => number;
  word: string;
  recognised: boolean;
}[] = [
  { key: "movies", label: "Movies", icon: Film, count: (l) => l.films, word: "film", recognised: true },
  { key: "series", label: "TV Series", icon: Tv, count: (l) => l.series, word: "series", recognised: true },
  { key: "videos", label: "Videos", icon: Video, count: (l) => l.videos, word: "video", recognised: false },
  { key: "music", label: "Music", icon: Music, count: (l) => l.music, word: "song", recognised: false },
  { key: "photos", label: "Photos", icon: Image, count: (l) => l.photos, word: "photo", recognised: false },
];

export function amount(count: number, word: string): string {
  const plural = count === 1 || word === "series" ? word : `${word}s`;
  return `${count.toLocaleString()} ${plural}`;
}

export function librarySentence(l: LibraryStatus, now: number = Date.now()): string {
  if (l.scanning) return "Scanning the drive…";
  if (l.films === 0 && l.series === 0) {
    return "Nothing recognised yet. Films and series show up in their own sections on your devices.";
  }
  let sentence = `${l.films} ${l.films === 1 ? "film" : "films"} and ${l.series} series, last checked ${formatAgo(l.scannedAt, now)}.`;
  if (l.uncertain > 0) sentence += ` ${l.uncertain} ${l.uncertain === 1 ? "is a guess" : "are guesses"}.`;
  return sentence;
}

export function conversionDetail(c: ConversionStatus): string {
  if (!c.detected) return "Looking at what this computer can convert video with…";
  if (!c.available) {
    return "This computer has nothing to convert video with. A device that can’t play a file plays it in a lighter mode.";
  }
  if (!c.enabled) return "Off. A device that can’t play a file as it is plays it in a lighter mode instead.";
  if (!c.measured && c.measuring) return "Measuring how many devices this computer can convert for at once…";
  if (c.limit === 0) {
    return "This computer is too slow to convert 4K as it is watched. Devices play it in a lighter mode instead.";
  }
  const by = c.measured?.by;
  // Some measurements name the device with its article already ("the processor").
  const on = by === undefined ? "" : by.startsWith("the ") ? `, on ${by}` : `, on its ${by}`;
  return `A phone that can’t play a 4K film gets it converted to 1080p as it watches${on}.`;
}

export function sectionsLine(sections: Sections): string {
  const shown = SECTION_CARDS.filter((c) => sections[c.key]).length;
  if (shown === SECTION_CARDS.length) return "Every section is shown.";
  if (shown === 0) return "Devices show Files, Recent and Starred only.";
  return `${shown} of ${SECTION_CARDS.length} sections shown. Changes reach connected devices at once.`;
}

export function cardStatus(card: (typeof SECTION_CARDS)[number], on: boolean, library: LibraryStatus): string {
  if (!on) return "Hidden";
  if (card.recognised && !library.enabled) return "Recognition off";
  return amount(card.count(library), card.word);
}

function Sentence({ text, warning }: { text: string; warning?: boolean }) {
  return (
    <AnimatePresence mode="wait" initial={false}>
      <motion.p
        key={text}
        className={cn("text-[12px]", warning ? "text-danger" : "text-textFaint")}
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
        exit={{ opacity: 0 }}
        transition={{ duration: 0.15 }}
      >
        {text}
      </motion.p>
    </AnimatePresence>
  );
}

const LIBRARY_OFF = "Off. Your devices see folders and files exactly as they are on the drive.";

// The panel's one sentence that follows the clock, drawn again alone when it reads otherwise.
function LibrarySentence({ library }: { library: LibraryStatus }) {
  const now = Date.now();
  useRedrawAt(library.enabled ? agoChangesAt(library.scannedAt, now) : null);
  return <Sentence text={library.enabled ? librarySentence(library, now) : LIBRARY_OFF} />;
}

function Row({
  title,
  sentence,
  warning,
  control,
  flip,
  children,
  testId,
}: {
  title: string;
  sentence: string | ReactElement;
  warning?: boolean;
  control?: ReactNode;
  flip?: () => void;
  children?: ReactNode;
  testId?: string;
}) {
  return (
    <div className="px-4 py-3.5" data-testid={testId}>
      <div className="flex items-start gap-4">
        <div className={cn("min-w-0 flex-1", flip && "cursor-pointer select-none")} onClick={flip}>
          <div className="text-[13px] font-medium">{title}</div>
          {typeof sentence === "string" ? <Sentence text={sentence} warning={warning} /> : sentence}
        </div>
        {control && <div className="shrink-0 pt-0.5">{control}</div>}
      </div>
      {children}
    </div>
  );
}

function SmallButton({
  onClick,
  disabled,
  children,
  className,
}: {
  onClick: () => void;
  disabled?: boolean;
  children: ReactNode;
  className?: string;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      className={cn(
        "flex items-center gap-1.5 rounded-sm border border-line px-2.5 py-1 text-[11.5px] text-textDim hover:text-text",
        disabled && "opacity-50",
        className,
      )}
    >
      {children}
    </button>
  );
}

function PosterBlock({
  library,
  actions,
  keyEditor,
}: {
  library: LibraryStatus;
  actions: SettingsActions;
  keyEditor: { open: boolean; draft: string; setOpen: (o: boolean) => void; setDraft: (d: string) => void };
}) {
  const flip = () => actions.onPosters(!library.posters);
  const save = (key: string) => {
    actions.onTmdbKey(key);
    keyEditor.setOpen(false);
  };
  return (
    <div className="mt-3 border-t border-line pt-3">
      <div className="flex items-start gap-4">
        <div className="min-w-0 flex-1 cursor-pointer select-none" onClick={flip}>
          <div className="text-[12.5px] font-medium">Download posters</div>
          <Sentence
            text={
              library.posters
                ? `Sending each recognised title to a lookup service. ${library.withArt} of ${library.films + library.series} have artwork.`
                : "Off. Covers are drawn from the title. Turning this on sends each recognised title to a lookup service."
            }
          />
        </div>
        <Switch checked={library.posters} onChange={actions.onPosters} label="Download posters" />
      </div>
      {library.posters &&
        (!keyEditor.open ? (
          <SmallButton
            className="mt-2.5"
            onClick={() => {
              keyEditor.setDraft("");
              keyEditor.setOpen(true);
            }}
          >
            <ImageIcon className="h-3 w-3" />
            {library.hasKey ? "A TMDb key is saved" : "Add a TMDb key for more coverage…"}
          </SmallButton>
        ) : (
          <motion.div
            className="overflow-hidden"
            initial={{ height: 0 }}
            animate={{ height: "auto" }}
            transition={{ duration: 0.2 }}
          >
            <div className="mt-2.5 flex flex-col gap-2" data-testid="key-editor">
              <p className="text-[11.5px] text-textFaint">
                Posters already work without this. A free TMDb key is only consulted for titles the default source has
                never heard of, so it widens coverage and nothing more.
              </p>
              <div className="flex gap-2">
                <input
                  type="password"
                  autoFocus
                  value={keyEditor.draft}
                  spellCheck={false}
                  autoComplete="off"
                  aria-label="TMDb API key"
                  placeholder={library.hasKey ? "a key is saved — paste a new one to replace it" : "TMDb API key"}
                  onChange={(event) => keyEditor.setDraft(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") {
                      event.preventDefault();
                      save(keyEditor.draft);
                    } else if (event.key === "Escape") {
                      event.preventDefault();
                      keyEditor.setOpen(false);
                    }
                  }}
                  className="min-w-0 flex-1 rounded-sm border border-line bg-ink2 px-2.5 py-1.5 font-mono text-[12px] outline-none focus:border-pellixDim"
                />
                <button
                  type="button"
                  onClick={() => save(keyEditor.draft)}
                  className="rounded-sm bg-pellix px-3 text-[12px] font-semibold text-ink"
                >
                  Save
                </button>
                <button
                  type="button"
                  onClick={() => keyEditor.setOpen(false)}
                  className="rounded-sm px-2 text-[12px] text-textDim hover:text-text"
                >
                  Cancel
                </button>
              </div>
              {library.hasKey && (
                <button
                  type="button"
                  onClick={() => save("")}
                  className="self-start rounded-sm px-1 text-[11.5px] text-textFaint hover:text-danger"
                >
                  Remove the key
                </button>
              )}
            </div>
          </motion.div>
        ))}
    </div>
  );
}

function SectionCard({
  card,
  on,
  library,
  onToggle,
}: {
  card: (typeof SECTION_CARDS)[number];
  on: boolean;
  library: LibraryStatus;
  onToggle: () => void;
}) {
  const Icon = card.icon;
  return (
    <motion.button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={`Show ${card.label} on devices`}
      onClick={onToggle}
      whileTap={{ scale: 0.97 }}
      transition={{ type: "spring", stiffness: 600, damping: 32 }}
      className={cn(
        "relative flex min-w-0 flex-col items-start gap-2 rounded-md border p-2.5 text-left",
        on ? "border-white/16 bg-white/[0.055]" : "border-line",
      )}
      style={on ? { backgroundImage: "linear-gradient(to bottom, rgb(255 255 255 / 6%), transparent 48px)" } : undefined}
      data-testid={`section-${card.key}`}
    >
      <span
        className={cn(
          "flex h-8 w-8 items-center justify-center rounded-sm",
          on ? "bg-white/10 text-text" : "bg-white/[0.03] text-textFaint",
        )}
      >
        <Icon className="h-4 w-4" />
      </span>
      <span
        aria-hidden="true"
        className={cn(
          "absolute top-2.5 right-2.5 h-[14px] w-6 rounded-full border",
          on ? "border-transparent bg-pellix/90" : "border-line bg-panel2",
        )}
      >
        <motion.span
          className={cn("absolute top-[2px] left-0 h-2 w-2 rounded-full", on ? "bg-ink" : "bg-textFaint")}
          initial={false}
          animate={{ x: on ? 12 : 2 }}
          transition={{ type: "spring", stiffness: 560, damping: 34 }}
        />
      </span>
      <span className={cn("truncate text-[12.5px] font-medium", on ? "text-text" : "text-textDim")}>{card.label}</span>
      <span className="truncate font-mono text-[10px] text-textFaint">{cardStatus(card, on, library)}</span>
    </motion.button>
  );
}

function NameEditor({ hostName, onRename }: { hostName: string; onRename: (name: string) => void }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(hostName);
  const done = useRef(false);

  const open = () => {
    setDraft(hostName);
    done.current = false;
    setEditing(true);
  };
  const commit = () => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const name = draft.trim();
    if (name !== "" && name !== hostName) onRename(name);
    else setDraft(hostName);
  };
  const cancel = () => {
    done.current = true;
    setDraft(hostName);
    setEditing(false);
  };

  if (!editing) {
    return (
      <button
        type="button"
        onClick={open}
        className="flex items-center gap-2 rounded-sm border border-line px-2.5 py-1 font-mono text-[12px] hover:border-lineBright"
        data-testid="host-name"
      >
        {hostName}
        <Pencil className="h-3 w-3 text-textDim" />
      </button>
    );
  }
  return (
    <div className="flex items-center gap-1.5">
      <input
        autoFocus
        value={draft}
        maxLength={NAME_LIMIT}
        spellCheck={false}
        aria-label="This machine's name"
        onChange={(event) => setDraft(event.target.value.slice(0, NAME_LIMIT))}
        onBlur={commit}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            commit();
          } else if (event.key === "Escape") {
            event.preventDefault();
            cancel();
          }
        }}
        className="w-[160px] rounded-sm border border-lineBright bg-ink2 px-2 py-1 font-mono text-[12px] outline-none"
      />
      <button
        type="button"
        aria-label="Save the name"
        onMouseDown={(event) => event.preventDefault()}
        onClick={commit}
        className="rounded-sm border border-line p-1.5 text-textDim hover:text-text"
      >
        <Check className="h-3.5 w-3.5" />
      </button>
    </div>
  );
}

export interface SettingsPanelProps {
  status: HostStatus;
  build: string;
  actions: SettingsActions;
}

// What of the status the panel shows: it draws again only when one of these, the build text or the
// actions change (a part the poll kept is the very value it was). Keep it to what the panel reads.
const SHOWN_FIELDS = ["hostName", "port", "requirePin", "startWithWindows", "addresses", "library", "sections", "conversion"] as const;

export function sameSettings(a: SettingsPanelProps, b: SettingsPanelProps): boolean {
  return a.build === b.build && a.actions === b.actions && SHOWN_FIELDS.every((key) => a.status[key] === b.status[key]);
}

/** The host's settings; each row says what its setting means in the current state. */
export function SettingsPanel({ status: s, build, actions }: SettingsPanelProps) {
  const [keyOpen, setKeyOpen] = useState(false);
  const [keyDraft, setKeyDraft] = useState("");
  const lib = s.library;
  const conv = s.conversion;

  // Switching the library off closes the key editor and drops what was typed.
  const [libraryWasOn, setLibraryWasOn] = useState(lib.enabled);
  if (libraryWasOn !== lib.enabled) {
    setLibraryWasOn(lib.enabled);
    if (!lib.enabled) {
      setKeyOpen(false);
      setKeyDraft("");
    }
  }

  const toggleSection = (key: SectionKey) => actions.onSections({ ...s.sections, [key]: !s.sections[key] });

  return (
    <div className="glass rounded-xl" data-testid="settings">
      <div className="divide-y divide-line">
        <Row
          title="Ask for a PIN when pairing"
          sentence={
            s.requirePin
              ? "A new device shows up here with a number to type. Nobody joins without someone at this machine."
              : "Anyone on this network who finds this machine can read the drive without being let in."
          }
          warning={!s.requirePin}
          flip={() => actions.onRequirePin(!s.requirePin)}
          control={<Switch checked={s.requirePin} onChange={actions.onRequirePin} label="Ask for a PIN when pairing" />}
          testId="row-pin"
        />
        <Row
          title="Recognise films and series"
          sentence={<LibrarySentence library={lib} />}
          flip={() => actions.onLibrary(!lib.enabled)}
          control={<Switch checked={lib.enabled} onChange={actions.onLibrary} label="Recognise films and series" />}
          testId="row-library"
        >
          {lib.enabled && (
            <>
              <SmallButton className="mt-2.5" onClick={actions.onRescan} disabled={lib.scanning}>
                <RefreshCw className={cn("h-3 w-3", lib.scanning && "animate-spin")} />
                {lib.scanning ? "Scanning…" : "Scan again"}
              </SmallButton>
              <PosterBlock
                library={lib}
                actions={actions}
                keyEditor={{ open: keyOpen, draft: keyDraft, setOpen: setKeyOpen, setDraft: setKeyDraft }}
              />
            </>
          )}
        </Row>
        <Row
          title="Convert video for devices that can’t play it"
          sentence={conversionDetail(conv)}
          flip={conv.available ? () => actions.onConversion(!conv.enabled) : undefined}
          control={
            conv.available ? (
              <Switch
                checked={conv.enabled}
                onChange={actions.onConversion}
                label="Convert video for devices that can’t play it"
              />
            ) : undefined
          }
          testId="row-conversion"
        >
          {conv.enabled && conv.available && (
            <ConversionPanel
              conversion={conv}
              onAtOnce={actions.onConversionAtOnce}
              onMeasure={actions.onMeasureConversion}
            />
          )}
        </Row>
        <Row
          title="Sections on your devices"
          sentence="What each device lists under Library. Hiding a section only tidies the sidebar; every file stays reachable under Files."
          testId="row-sections"
        >
          <div className="mt-3 grid grid-cols-5 gap-2">
            {SECTION_CARDS.map((card) => (
              <SectionCard
                key={card.key}
                card={card}
                on={s.sections[card.key]}
                library={lib}
                onToggle={() => toggleSection(card.key)}
              />
            ))}
          </div>
          <p className="mt-2 text-[11.5px] text-textFaint" data-testid="sections-line">
            {sectionsLine(s.sections)}
          </p>
        </Row>
        <Row
          title="Start when I log in"
          sentence="Opens in the tray at login, so the drive is there before you go looking for it."
          flip={() => actions.onStartWithWindows(!s.startWithWindows)}
          control={
            <Switch checked={s.startWithWindows} onChange={actions.onStartWithWindows} label="Start when I log in" />
          }
          testId="row-autostart"
        />
        <Row
          title="This machine's name"
          sentence="What your devices see in their list, before they pair."
          control={<NameEditor hostName={s.hostName} onRename={actions.onRename} />}
          testId="row-name"
        />
      </div>
      <div className="border-t border-line px-4 py-3.5">
        <div className="font-mono text-[9.5px] tracking-[0.1em] text-textFaint uppercase">Reachable at</div>
        <div className="mt-1 flex flex-wrap gap-x-3 gap-y-0.5 font-mono text-[12px]" data-testid="addresses">
          {s.addresses.length === 0 ? (
            <span className="text-textDim">no network connection</span>
          ) : (
            s.addresses.map((a) => (
              <span key={a}>
                {a}
                <span className="text-textFaint">:{s.port}</span>
              </span>
            ))
          )}
        </div>
        <p className="mt-1.5 text-[11.5px] text-textFaint">
          For your information only — your devices find this machine by themselves, and keep finding it when the address
          changes.
        </p>
        <div className="mt-3 border-t border-line pt-3 font-mono text-[10.5px] text-textFaint">
          <div data-testid="build">{build || "build unknown"}</div>
          <button
            type="button"
            onClick={actions.onOpenLog}
            className="mt-0.5 underline decoration-dotted underline-offset-2 hover:text-textDim"
          >
            open the log folder
          </button>
        </div>
      </div>
      <div id="host-about" className="scroll-mt-6 border-t border-line px-4 py-3.5">
        <About product="Pellix Host" />
      </div>
    </div>
  );
}
