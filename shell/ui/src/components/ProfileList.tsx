import { useState } from "react";
import { AnimatePresence, motion } from "motion/react";
import { KeyRound, Laptop, MoreHorizontal, Trash2, User } from "lucide-react";
import type { ProfileSummary } from "../lib/api";
import { Ago, useRedrawAt } from "../lib/clock";
import { EASE, cn } from "../lib/utils";
import { PopMenu } from "./PopMenu";

/** The devices' app uses the same eight, in the same order. */
export const PROFILE_COLORS = ["#7384D8", "#4E9EA0", "#6BA674", "#C4A157", "#CC7E68", "#C27391", "#957AC9", "#8A8F98"];

export function profileColor(index: number): string {
  const i = ((Math.trunc(index) % 8) + 8) % 8;
  return PROFILE_COLORS[i];
}

export function initial(name: string): string {
  const first = Array.from(name.trim())[0];
  return first === undefined ? "?" : first.toUpperCase();
}

export const IN_USE_SECONDS = 600;

export function inUse(profile: ProfileSummary, nowSeconds: number): boolean {
  return profile.devices.some((d) => nowSeconds - d.lastUsed < IN_USE_SECONDS);
}

/** The second from which `inUse` is false, until a device uses the profile again. */
export function inUseEnds(profile: ProfileSummary): number {
  return profile.devices.reduce((latest, d) => Math.max(latest, d.lastUsed), -Infinity) + IN_USE_SECONDS;
}

function InUseDot({ profile }: { profile: ProfileSummary }) {
  const shown = inUse(profile, Math.floor(Date.now() / 1000));
  useRedrawAt(shown ? inUseEnds(profile) * 1000 : null);
  if (!shown) return null;
  return (
    <span
      className="absolute -right-0.5 -bottom-0.5 h-3 w-3 rounded-full border-2 border-panel bg-pellix"
      title="In use now"
      data-testid="in-use"
    />
  );
}

export function signedInLine(n: number): string {
  if (n === 0) return "Not signed in anywhere";
  return `Signed in on ${n} ${n === 1 ? "device" : "devices"}`;
}

const CARD_SECONDS = 0.18;

export function Avatar({ name, color }: { name: string; color: number }) {
  const c = profileColor(color);
  return (
    <span
      className="flex h-10 w-10 items-center justify-center rounded-full text-[16px] font-semibold text-white"
      style={{
        background: `linear-gradient(145deg, ${c}, ${c}B0)`,
        boxShadow: "inset 0 1px 0 rgb(255 255 255 / 22%), 0 0 0 1px rgb(255 255 255 / 6%)",
      }}
      aria-hidden="true"
    >
      {initial(name)}
    </span>
  );
}

export interface ProfileActions {
  onResetPin: (profile: ProfileSummary) => void;
  onRemove: (profile: ProfileSummary) => void;
}

function ProfileCard({ profile, actions }: { profile: ProfileSummary; actions: ProfileActions }) {
  const [menuOpen, setMenuOpen] = useState(false);
  return (
    <div className="glass flex flex-col gap-3 rounded-lg p-4" data-testid="profile-card">
      <div className="flex items-center gap-3">
        <span className="relative shrink-0">
          <Avatar name={profile.name} color={profile.color} />
          <InUseDot profile={profile} />
        </span>
        <div className="min-w-0 flex-1">
          <div className="truncate text-[13.5px] font-semibold">{profile.name}</div>
          <div className="font-mono text-[10.5px] text-textFaint">
            {profile.lastUsed > 0 ? (
              <>
                active <Ago seconds={profile.lastUsed} />
              </>
            ) : (
              "not used yet"
            )}
          </div>
        </div>
        <div className="relative shrink-0">
          <button
            type="button"
            aria-label={`Options for ${profile.name}`}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
            className="rounded-sm p-1.5 text-textDim hover:bg-white/5 hover:text-text"
          >
            <MoreHorizontal className="h-4 w-4" />
          </button>
          <PopMenu
            open={menuOpen}
            onClose={() => setMenuOpen(false)}
            width={190}
            scale={0.97}
            duration={0.13}
            label={`Options for ${profile.name}`}
            items={[
              { label: "Reset PIN", icon: <KeyRound className="h-3.5 w-3.5" />, onSelect: () => actions.onResetPin(profile) },
              {
                label: "Remove profile",
                icon: <Trash2 className="h-3.5 w-3.5" />,
                onSelect: () => actions.onRemove(profile),
                danger: true,
              },
            ]}
          />
        </div>
      </div>
      {!profile.hasPin && (
        <div className="flex items-center gap-2 rounded-sm bg-white/[0.04] px-2.5 py-1.5 text-[11.5px] text-textDim">
          <KeyRound className="h-3.5 w-3.5 shrink-0" />
          PIN cleared. The next sign-in chooses a new one.
        </div>
      )}
      <div className="border-t border-line pt-2.5">
        <div className="mb-1.5 font-mono text-[9.5px] tracking-[0.1em] text-textFaint uppercase">
          {signedInLine(profile.devices.length)}
        </div>
        <ul className="flex flex-col gap-1">
          {profile.devices.map((d, i) => (
            <li key={i} className="flex items-center gap-2 text-[12px] text-textDim">
              <Laptop className="h-3.5 w-3.5 shrink-0" />
              <span className="min-w-0 flex-1 truncate">{d.name}</span>
              {d.remembered ? (
                <span className="shrink-0 rounded-sm bg-white/[0.06] px-1.5 font-mono text-[9px] text-textDim" title="Stays signed in on this device">
                  remembered
                </span>
              ) : (
                <span className="shrink-0 rounded-sm border border-line px-1.5 font-mono text-[9px] text-textFaint" title="Signed in until the app closes">
                  this session
                </span>
              )}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

/** The household's profiles; names only, never a PIN. */
export function ProfileList({ profiles, ...actions }: { profiles: ProfileSummary[] } & ProfileActions) {
  // The grid and the empty box stay in the page, so the first card to come and the last to go animate
  // like any other; the box waits for a leaving card to be gone and gives way at once.
  return (
    <div>
      <AnimatePresence initial={false}>
        {profiles.length === 0 && (
          <motion.div
            key="no-profiles"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1, transition: { duration: CARD_SECONDS, delay: CARD_SECONDS } }}
            exit={{ opacity: 0, transition: { duration: 0 } }}
          >
            <div
              className="flex flex-col items-center rounded-md border border-dashed border-line px-4 py-6 text-center"
              data-testid="no-profiles"
            >
              <span className="mb-2 flex h-9 w-9 items-center justify-center rounded-full bg-white/[0.04] text-textFaint">
                <User className="h-4 w-4" />
              </span>
              <p className="text-[13px] text-textDim">No profiles yet.</p>
              <p className="mt-1 max-w-[460px] text-[12px] text-textFaint">
                Anyone on a paired device can make one when they open Pellix. A profile keeps its own watch history and
                stars, and takes them from one device to the next.
              </p>
            </div>
          </motion.div>
        )}
      </AnimatePresence>
      <div className="grid grid-cols-1 gap-2.5 sm:grid-cols-2">
        <AnimatePresence initial={false}>
          {profiles.map((p) => (
            <motion.div
              key={p.id}
              className={cn("min-w-0")}
              initial={{ opacity: 0, scale: 0.98 }}
              animate={{ opacity: 1, scale: 1 }}
              exit={{ opacity: 0, scale: 0.98 }}
              transition={{ duration: CARD_SECONDS, ease: EASE }}
            >
              <ProfileCard profile={p} actions={actions} />
            </motion.div>
          ))}
        </AnimatePresence>
      </div>
    </div>
  );
}
