import { memo, useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { MotionConfig, motion } from "motion/react";
import { TriangleAlert } from "lucide-react";
import { api, type DeviceView, type HostStatus, type ProfileSummary } from "./lib/api";
import { usePoll } from "./lib/usePoll";
import { Splash } from "./components/Splash";
import { TitleBar } from "./components/TitleBar";
import { PromptDialog, type PromptRequest } from "./components/PromptDialog";
import { Setup } from "./components/Setup";
import { VaultCard, type VaultCardProps } from "./components/VaultCard";
import { UpdateBanner } from "./components/UpdateBanner";
import { PairingRequests } from "./components/PairingRequests";
import { DeviceList, isMoving } from "./components/DeviceList";
import { ProfileList } from "./components/ProfileList";
import { SettingsPanel, sameSettings, type SettingsActions } from "./components/SettingsPanel";

export const STATUS_INTERVAL = 2_000;
export const DEVICE_INTERVAL = 1_000;
export const PAIRING_INTERVAL = 900;
export const SLOW_START = 10_000;

const ignore = () => {};
// One empty list before the first answer, rather than a new one at every drawing.
const NONE: never[] = [];

export function isBusy(devices: DeviceView[]): boolean {
  return devices.some(isMoving);
}

export function profileCount(n: number): string | null {
  if (n < 1) return null;
  return `${n} ${n === 1 ? "profile" : "profiles"}`;
}

function SectionHeading({ title, count }: { title: string; count?: ReactNode }) {
  return (
    <div className="mb-2.5 flex items-baseline justify-between px-0.5 font-mono text-[10px] tracking-[0.16em] text-textFaint uppercase">
      <h2 className="font-normal">{title}</h2>
      {count !== undefined && count !== null && <span className="tnum">{count}</span>}
    </div>
  );
}

// The parts of the dashboard draw again only when what they are given changed: a status poll whose
// answer differs only in the drive's free space draws the vault card alone (usePoll keeps every
// unchanged part of an answer the very value it was, and the actions below are made once).
const Shown = {
  TitleBar: memo(TitleBar),
  Setup: memo(Setup),
  VaultCard: memo(
    VaultCard,
    (a: VaultCardProps, b: VaultCardProps) => a.status.vault === b.status.vault && a.onChange === b.onChange && a.onOpen === b.onOpen,
  ),
  UpdateBanner: memo(UpdateBanner),
  PairingRequests: memo(PairingRequests),
  DeviceList: memo(DeviceList),
  ProfileList: memo(ProfileList),
  SettingsPanel: memo(SettingsPanel, sameSettings),
};

export function App() {
  const status = usePoll(api.status, STATUS_INTERVAL);
  const devicesPoll = usePoll(api.devices, DEVICE_INTERVAL);
  const pairings = usePoll(api.pendingPairings, PAIRING_INTERVAL);
  const [prompt, setPrompt] = useState<PromptRequest | null>(null);
  const [build, setBuild] = useState("");
  const [reconfiguring, setReconfiguring] = useState(false);
  const [slow, setSlow] = useState(false);

  useEffect(() => {
    api.buildInfo().then(setBuild, ignore);
  }, []);

  const answered = status.data !== null;
  useEffect(() => {
    if (answered) return;
    const timer = setTimeout(() => setSlow(true), SLOW_START);
    return () => clearTimeout(timer);
  }, [answered]);

  const apply = status.set;
  const refreshPairings = pairings.refresh;
  const refreshDevices = devicesPoll.refresh;
  const refreshStatus = status.refresh;
  const openLog = useCallback(() => {
    api.openLogFolder().catch(ignore);
  }, []);

  const chooseVault = useCallback(
    async (path: string, name: string) => {
      const fresh = await api.chooseVault(path, name);
      apply(fresh);
      setReconfiguring(false);
    },
    [apply],
  );

  // A failed command shows nothing: the switch keeps what the polls last said.
  const applying = useCallback(
    (run: () => Promise<HostStatus>) => {
      run().then(apply, ignore);
    },
    [apply],
  );

  const onDeny = useCallback(
    (id: string) => {
      api.denyPairing(id).then(() => refreshPairings(), ignore);
    },
    [refreshPairings],
  );
  const onRevoke = useCallback(
    (d: DeviceView) =>
      setPrompt({
        title: `Remove ${d.name}?`,
        value: d.name,
        confirmLabel: "Remove",
        onConfirm: () => {
          api.revokeDevice(d.id).then(() => {
            refreshDevices();
            refreshStatus();
          }, ignore);
        },
      }),
    [refreshDevices, refreshStatus],
  );
  const onRename = useCallback(
    (d: DeviceView) =>
      setPrompt({
        title: "Rename this device",
        value: d.name,
        confirmLabel: "Rename",
        onConfirm: (name) => {
          api.renameDevice(d.id, name).then(() => refreshDevices(), ignore);
        },
      }),
    [refreshDevices],
  );
  const onToggleWritable = useCallback(
    (d: DeviceView) => {
      api.setDeviceWritable(d.id, !d.writable).then(() => refreshDevices(), ignore);
    },
    [refreshDevices],
  );
  const onResetPin = useCallback(
    (p: ProfileSummary) =>
      setPrompt({
        title: `Reset ${p.name}'s PIN?`,
        value: p.name,
        confirmLabel: "Reset PIN",
        onConfirm: () => applying(() => api.resetProfilePin(p.id)),
      }),
    [applying],
  );
  const onRemoveProfile = useCallback(
    (p: ProfileSummary) =>
      setPrompt({
        title: `Remove ${p.name}?`,
        value: p.name,
        confirmLabel: "Remove",
        onConfirm: () => applying(() => api.removeProfile(p.id)),
      }),
    [applying],
  );
  const onChangeVault = useCallback(() => setReconfiguring(true), []);
  const onKeepVault = useCallback(() => setReconfiguring(false), []);
  const onOpenVault = useCallback(() => {
    api.openVaultFolder().catch(ignore);
  }, []);
  const closePrompt = useCallback(() => setPrompt(null), []);
  // Re-choosing over a shared drive keeps a way back to it; the first choice has none to offer.
  const keepName = status.data?.vault?.name;
  const keeping = useMemo(
    () => (keepName === undefined ? undefined : { name: keepName, onKeep: onKeepVault }),
    [keepName, onKeepVault],
  );

  const settings: SettingsActions = useMemo(
    () => ({
      onRequirePin: (require) =>
        api.setRequirePin(require).then((fresh) => {
          apply(fresh);
          refreshPairings();
        }, ignore),
      onLibrary: (on) => applying(() => api.setLibraryEnabled(on)),
      onRescan: () => applying(() => api.rescanLibrary()),
      onPosters: (on) => applying(() => api.setPosters(on)),
      onTmdbKey: (key) => applying(() => api.setTmdbKey(key)),
      onSections: (sections) => applying(() => api.setSections(sections)),
      onConversion: (on) => applying(() => api.setConversion(on)),
      onConversionAtOnce: (atOnce) => applying(() => api.setConversionAtOnce(atOnce)),
      onMeasureConversion: () => applying(() => api.measureConversion()),
      onStartWithWindows: (on) => applying(() => api.setStartWithWindows(on)),
      onRename: (name) => applying(() => api.setHostName(name)),
      onOpenLog: openLog,
    }),
    [apply, applying, refreshPairings, openLog],
  );

  if (status.data === null) {
    return (
      <MotionConfig reducedMotion="user">
        <Splash error={status.error} slow={slow} onOpenLog={openLog} />
      </MotionConfig>
    );
  }

  const s = status.data;
  const devices = devicesPoll.data ?? NONE;
  const needsSetup = s.vault === null || reconfiguring;
  const online = devices.filter((d) => d.online).length;

  return (
    <MotionConfig reducedMotion="user">
      <div className="flex h-full flex-col">
        <div className="backdrop" />
        {/* The drive that is served, re-choosing or not: the bar tells what devices are given. */}
        <Shown.TitleBar
          hostName={s.hostName}
          vaultName={s.vault?.name}
          serving={s.serving}
          busy={isBusy(devices)}
        />
        <main className="relative min-h-0 flex-1">
          <motion.div
            key={needsSetup ? "setup" : "dashboard"}
            className="h-full overflow-y-auto"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1 }}
            transition={{ duration: 0.18 }}
          >
            {needsSetup ? (
              <Shown.Setup hostName={s.hostName} onChosen={chooseVault} keep={keeping} />
            ) : (
              <div className="mx-auto flex max-w-[740px] flex-col gap-7 px-5 pt-6 pb-12" data-testid="dashboard">
                <Shown.UpdateBanner />
                {!s.serving && s.problem && (
                  <div
                    className="flex items-start gap-2.5 rounded-md border border-danger/30 bg-dangerBg px-3.5 py-3 text-[12.5px] text-danger"
                    role="alert"
                    data-testid="problem"
                  >
                    <TriangleAlert className="mt-0.5 h-4 w-4 shrink-0" />
                    <span>{s.problem}</span>
                  </div>
                )}
                <Shown.VaultCard status={s} onChange={onChangeVault} onOpen={onOpenVault} />
                <section aria-label="Devices">
                  <Shown.PairingRequests requests={pairings.data ?? NONE} onDeny={onDeny} />
                  <SectionHeading title="Devices" count={`${online} of ${devices.length} connected`} />
                  <Shown.DeviceList
                    devices={devices}
                    onRevoke={onRevoke}
                    onRename={onRename}
                    onToggleWritable={onToggleWritable}
                  />
                </section>
                <section aria-label="Profiles">
                  <SectionHeading title="Profiles" count={profileCount(s.profiles.length)} />
                  <Shown.ProfileList profiles={s.profiles} onResetPin={onResetPin} onRemove={onRemoveProfile} />
                </section>
                <section aria-label="Settings">
                  <SectionHeading title="Settings" />
                  <Shown.SettingsPanel status={s} build={build} actions={settings} />
                </section>
              </div>
            )}
          </motion.div>
        </main>
        <PromptDialog request={prompt} onClose={closePrompt} />
      </div>
    </MotionConfig>
  );
}
