// The Windows host preparations of the settings page: firewall rules,
// scanner exclusions and folder write access, each checked, added and undone
// through the launcher's commands. Only success or failure of a command
// counts; no error text is shown.
import clsx from "clsx";
import {
  Bug,
  CircleAlert,
  CircleCheck,
  CircleX,
  Flame,
  Folder,
  LoaderCircle,
  Shield,
  ShieldAlert,
  ShieldCheck,
  ShieldOff,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, ConfirmDialog } from "../../components/widgets";
import { callCommand } from "../../lib/commands";
import {
  aggregateStatus,
  BADGE_TEXT,
  CARD_TEXT,
  CARDS,
  folderDetail,
  MEMBERS,
  presence,
  unknownPairs,
  type CardId,
  type Member,
  type MemberStatus,
  type Pair,
  type Pairs,
} from "./securityRules";
import "./securityCenter.css";

type Busy = "adding" | "removing" | null;
type BusyMap = Partial<Record<`${CardId}:${Member}`, Busy>>;

interface Confirmation {
  title: string;
  message: string;
  run: () => void;
}

const ROW_ICON: Record<CardId, LucideIcon> = { firewall: Flame, defender: Bug, folders: Folder };

const HEAD_ICON: Record<MemberStatus, { icon: LucideIcon; className: string }> = {
  ok: { icon: ShieldCheck, className: "text-success" },
  missing: { icon: ShieldAlert, className: "text-warning" },
  error: { icon: ShieldOff, className: "text-danger" },
  scanning: { icon: Shield, className: "text-primary animate-pulse" },
  unknown: { icon: Shield, className: "text-muted" },
};

const BADGE_ICON: Partial<Record<MemberStatus, { icon: LucideIcon; className: string }>> = {
  scanning: { icon: LoaderCircle, className: "text-primary" },
  ok: { icon: CircleCheck, className: "text-success" },
  missing: { icon: CircleAlert, className: "text-warning" },
  error: { icon: CircleX, className: "text-danger" },
};

function Badge({ status }: { status: MemberStatus }) {
  const look = BADGE_ICON[status];
  if (!look) return <span className="sc-badge text-muted">{BADGE_TEXT.unknown}</span>;
  const Icon = look.icon;
  return (
    <span className={clsx("sc-badge", look.className)} data-testid="sc-badge">
      <Icon size={10} className={status === "scanning" ? "animate-spin" : undefined} aria-hidden="true" />
      {BADGE_TEXT[status]}
    </span>
  );
}

export interface SecurityCenterProps {
  /** The game folder (the `installationDirectory` setting), empty when unset. */
  gamePath: string;
}

export function SecurityCenter({ gamePath }: SecurityCenterProps) {
  const [pairs, setPairs] = useState<Pairs>(unknownPairs);
  const [available, setAvailable] = useState<Record<"firewall" | "defender", boolean | null>>({ firewall: null, defender: null });
  const [busy, setBusy] = useState<BusyMap>({});
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [confirmOpen, setConfirmOpen] = useState(false);
  // A newer check of a card makes the answers of older ones stale.
  const generation = useRef<Record<CardId, number>>({ firewall: 0, defender: 0, folders: 0 });
  const folder = useRef(gamePath);
  folder.current = gamePath;

  const setPair = (card: CardId, pair: Pair) => setPairs((p) => ({ ...p, [card]: pair }));
  const setMember = (card: CardId, member: Member, status: MemberStatus) =>
    setPairs((p) => ({ ...p, [card]: { ...p[card], [member]: status } }));
  const setRowBusy = (card: CardId, member: Member, value: Busy) => setBusy((b) => ({ ...b, [`${card}:${member}`]: value }));

  const checkCard = useCallback(async (card: CardId, path: string) => {
    const gen = ++generation.current[card];
    const current = () => generation.current[card] === gen;
    try {
      let found: { launcher: boolean; game: boolean };
      if (card === "folders") {
        const r = await callCommand("check_folder_permissions", { gamePath: path });
        found = { launcher: r.launcher_ok, game: r.game_ok };
      } else {
        await callCommand(card === "firewall" ? "check_firewall_api" : "check_defender_api");
        if (!current()) return;
        setAvailable((a) => ({ ...a, [card]: true }));
        const r =
          card === "firewall"
            ? await callCommand("check_firewall_rules")
            : await callCommand("check_defender_exclusions", { gamePath: path });
        found = { launcher: r.has_launcher, game: r.has_game };
      }
      if (!current()) return;
      setPair(card, { launcher: presence(found.launcher === true), game: presence(found.game === true) });
    } catch {
      if (!current()) return;
      if (card !== "folders") setAvailable((a) => ({ ...a, [card]: false }));
      setPair(card, { launcher: "error", game: "error" });
    }
  }, []);

  useEffect(() => {
    setPairs({
      firewall: { launcher: "scanning", game: "scanning" },
      defender: { launcher: "scanning", game: "scanning" },
      folders: { launcher: "scanning", game: "scanning" },
    });
    for (const card of CARDS) void checkCard(card, gamePath);
  }, [gamePath, checkCard]);

  // The grant changes no rights, so after it the write probe is asked again
  // and the row shows what the probe finds.
  async function recheckFolder(member: Member) {
    const gen = ++generation.current.folders;
    setMember("folders", member, "scanning");
    try {
      const r = await callCommand("check_folder_permissions", { gamePath: folder.current });
      if (generation.current.folders !== gen) return;
      setMember("folders", member, presence((member === "launcher" ? r.launcher_ok : r.game_ok) === true));
    } catch {
      if (generation.current.folders === gen) setMember("folders", member, "error");
    }
  }

  async function add(card: CardId, member: Member) {
    const path = folder.current;
    setRowBusy(card, member, "adding");
    try {
      if (card === "firewall") await callCommand("add_firewall_rules", { gamePath: path, which: member });
      else if (card === "defender") await callCommand("add_defender_exclusions", { gamePath: path, which: member });
      else await callCommand("fix_folder_permissions", { gamePath: member === "launcher" ? "" : path });
      if (card === "folders") await recheckFolder(member);
      else setMember(card, member, "ok");
    } catch {
      setMember(card, member, "error");
    } finally {
      setRowBusy(card, member, null);
    }
  }

  async function remove(card: CardId, member: Member) {
    setRowBusy(card, member, "removing");
    try {
      if (card === "firewall") await callCommand("remove_firewall_rules", { which: member });
      else await callCommand("remove_defender_exclusions", { gamePath: folder.current, which: member });
      setMember(card, member, "missing");
    } catch {
      setMember(card, member, "error");
    } finally {
      setRowBusy(card, member, null);
    }
  }

  function askRemoval(card: CardId, member: Member) {
    const removal = CARD_TEXT[card].removal;
    if (!removal) return;
    setConfirmation({ title: removal.title, message: removal.question(member), run: () => void remove(card, member) });
    setConfirmOpen(true);
  }

  return (
    <div className="sc-grid" data-testid="security-center">
      {CARDS.map((card) => {
        const text = CARD_TEXT[card];
        const aggregate = aggregateStatus(pairs[card]);
        const head = HEAD_ICON[aggregate];
        const HeadIcon = head.icon;
        const unavailable = card !== "folders" && available[card] === false;
        return (
          <section key={card} className="sc-card" data-testid={`sc-card-${card}`} data-status={aggregate}>
            <header className="sc-head">
              <HeadIcon size={15} className={clsx("sc-head-icon", head.className)} aria-hidden="true" />
              <div className="sc-head-text">
                <h3 className="sc-title">{text.title}</h3>
                <p className="sc-subtitle">{text.subtitle}</p>
              </div>
              {unavailable && <span className="sc-na">N/A</span>}
            </header>
            {MEMBERS.map((member) => {
              const status = pairs[card][member];
              const row = text.rows[member];
              const detail = card === "folders" && member === "game" ? folderDetail(gamePath) : row.detail;
              const rowBusy = busy[`${card}:${member}`] ?? null;
              const RowIcon = ROW_ICON[card];
              return (
                <div key={member} className="sc-row" data-testid={`sc-row-${card}-${member}`} data-status={status}>
                  <RowIcon size={13} className="sc-row-icon" aria-hidden="true" />
                  <div className="sc-row-text">
                    <div className="sc-row-name">
                      {row.name} <Badge status={status} />
                    </div>
                    {detail !== "" && (
                      <div className="sc-row-detail" title={detail}>
                        {detail}
                      </div>
                    )}
                  </div>
                  <div className="sc-action">
                    {status !== "ok" ? (
                      <Button
                        size="sm"
                        className="sc-button"
                        isLoading={rowBusy === "adding"}
                        disabled={status === "scanning" || rowBusy === "removing"}
                        onClick={() => void add(card, member)}
                      >
                        {text.add}
                      </Button>
                    ) : text.removal ? (
                      <Button
                        size="sm"
                        variant="ghost"
                        className="sc-button sc-remove"
                        isLoading={rowBusy === "removing"}
                        disabled={rowBusy === "adding"}
                        onClick={() => askRemoval(card, member)}
                      >
                        {rowBusy !== "removing" && <CircleX size={11} aria-hidden="true" />}
                        Remove
                      </Button>
                    ) : (
                      <CircleCheck size={16} className="text-success" aria-label="Write access" />
                    )}
                  </div>
                </div>
              );
            })}
          </section>
        );
      })}
      <ConfirmDialog
        isOpen={confirmOpen}
        onClose={() => setConfirmOpen(false)}
        onConfirm={() => {
          setConfirmOpen(false);
          confirmation?.run();
        }}
        title={confirmation?.title ?? ""}
        message={confirmation?.message ?? ""}
        confirmText="Remove"
        cancelText="Cancel"
        variant="warning"
      />
    </div>
  );
}
