// The dialog in which the user edits the game's own settings (its
// UserSettings.xml): three tabs, five graphics presets, Cancel/Reset/Save.
// Every opening reads the file afresh; nothing is kept anywhere else.
import clsx from "clsx";
import { RotateCcw, Save, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Button, Modal, Select } from "../../components/widgets";
import { errorText } from "../../lib/bridge";
import { getGameSettings, setGameSettings } from "../../lib/native";
import type { GameSettings } from "../../lib/types";
import {
  applyPreset,
  loadErrorMessage,
  PRESET_LABELS,
  resolutionValue,
  SAVE_ERROR_MESSAGE,
  SECTIONS,
  shortestFloat32,
  TABS,
  volumePercent,
  type Control,
  type TabKey,
} from "./gameSettingsModel";
import "./GameSettingsEditor.css";

export interface AdvancedGameSettingsModalProps {
  isOpen: boolean;
  onClose: () => void;
}

type Update = <K extends keyof GameSettings>(field: K, value: GameSettings[K]) => void;

const tabLabel = (tab: TabKey) => tab[0].toUpperCase() + tab.slice(1);

/**
 * A resolution field. It shows what the user typed while that entry stands
 * for the stored value ("1920.7" stores 1920), and the stored value otherwise,
 * so an emptied or zero entry shows its fallback at once.
 */
function ResolutionField({ control, value, update }: { control: Extract<Control, { kind: "number" }>; value: number; update: Update }) {
  const [draft, setDraft] = useState(String(value));
  const shown = resolutionValue(draft, control.fallback) === value && draft.trim() !== "" ? draft : String(value);
  const id = `gse-${control.field}`;
  return (
    <div className="gse-control">
      <label className="gse-label" htmlFor={id}>
        {control.label}
      </label>
      <input
        id={id}
        className="gse-field"
        type="text"
        inputMode="numeric"
        value={shown}
        onChange={(e) => {
          const next = resolutionValue(e.target.value, control.fallback);
          const usable = e.target.value.trim() !== "" && Math.trunc(Number(e.target.value)) === next;
          setDraft(usable ? e.target.value : String(next));
          update(control.field, next);
        }}
        onBlur={() => setDraft(String(value))}
      />
    </div>
  );
}

function ControlRow({ control, record, update }: { control: Control; record: GameSettings; update: Update }) {
  const id = `gse-${control.field}`;
  switch (control.kind) {
    case "number":
      return <ResolutionField control={control} value={record[control.field]} update={update} />;
    case "checkbox":
      return (
        <label className="gse-check">
          <input type="checkbox" checked={record[control.field]} onChange={(e) => update(control.field, e.target.checked)} />
          <span>{control.label}</span>
        </label>
      );
    case "brightness":
      return (
        <div className="gse-control">
          <label className="gse-label" htmlFor={id}>
            {`${control.label}${record.brightness}%`}
          </label>
          <input
            id={id}
            className="gse-slider"
            type="range"
            min={0}
            max={100}
            step={1}
            value={record.brightness}
            onChange={(e) => update("brightness", Math.trunc(Number(e.target.value)))}
          />
        </div>
      );
    case "volume": {
      const volume = record[control.field];
      return (
        <div className="gse-control">
          <label className="gse-label" htmlFor={id}>
            {`${control.label}: ${volumePercent(volume)}%`}
          </label>
          <input
            id={id}
            className="gse-slider"
            type="range"
            min={0}
            max={1}
            step={0.01}
            value={shortestFloat32(volume)}
            onChange={(e) => update(control.field, Number(e.target.value))}
          />
        </div>
      );
    }
    case "select":
      return (
        <div className="gse-control" data-field={control.field}>
          <span className="gse-label">{control.label}</span>
          <Select
            className="gse-select"
            value={String(record[control.field])}
            options={control.options.map((o) => ({ value: String(o.value), label: o.label }))}
            onChange={(v) => update(control.field, Math.trunc(Number(v)))}
          />
        </div>
      );
  }
}

export function AdvancedGameSettingsModal({ isOpen, onClose }: AdvancedGameSettingsModalProps) {
  const [record, setRecord] = useState<GameSettings | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [tab, setTab] = useState<TabKey>("video");
  const [openCount, setOpenCount] = useState(0);
  const [underline, setUnderline] = useState({ left: 0, width: 0 });
  const loads = useRef(0);
  const wasOpen = useRef(false);
  const tabRow = useRef<HTMLDivElement>(null);
  const tabButtons = useRef<Partial<Record<TabKey, HTMLButtonElement | null>>>({});

  // Only the latest load counts, so the record shown is always one whole answer.
  const loadGameSettings = useCallback(async () => {
    const load = ++loads.current;
    setLoading(true);
    setError(null);
    try {
      const answer = await getGameSettings();
      if (load === loads.current) setRecord(answer);
    } catch (e) {
      if (load === loads.current) setError(loadErrorMessage(errorText(e)));
    } finally {
      if (load === loads.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    if (isOpen && !wasOpen.current) {
      setOpenCount((n) => n + 1);
      void loadGameSettings();
    }
    wasOpen.current = isOpen;
  }, [isOpen, loadGameSettings]);

  const update: Update = useCallback((field, value) => {
    setRecord((r) => (r ? { ...r, [field]: value } : r));
  }, []);

  const saveGameSettings = async () => {
    if (!record) return;
    setSaving(true);
    try {
      await setGameSettings(record);
      onClose();
    } catch {
      window.alert(SAVE_ERROR_MESSAGE);
    } finally {
      setSaving(false);
    }
  };

  const showingEditor = !loading && error === null && record !== null;

  useLayoutEffect(() => {
    if (!showingEditor) return;
    const row = tabRow.current;
    const button = tabButtons.current[tab];
    if (!row || !button) return;
    const rowBox = row.getBoundingClientRect();
    const box = button.getBoundingClientRect();
    // The boxes are on screen (the page may be scaled, the dialog may still be
    // zooming in); the underline is placed in the row's own pixels.
    const scale = row.offsetWidth > 0 && rowBox.width > 0 ? rowBox.width / row.offsetWidth : 1;
    setUnderline({ left: (box.left - rowBox.left) / scale, width: box.width / scale });
  }, [showingEditor, tab, openCount]);

  let body;
  if (loading) {
    body = (
      <div className="gse-center" data-testid="gse-loading">
        <div className="gse-ring" />
        <p className="gse-muted">Loading game settings...</p>
      </div>
    );
  } else if (error !== null) {
    body = (
      <div className="gse-center" data-testid="gse-error">
        <div className="gse-error-badge">
          <X size={28} />
        </div>
        <h3 className="gse-error-title">Cannot Load Settings</h3>
        <p className="gse-muted gse-error-message">{error}</p>
        <div className="gse-error-buttons">
          <Button variant="secondary" onClick={onClose}>
            Close
          </Button>
          <Button variant="primary" onClick={() => void loadGameSettings()}>
            Retry
          </Button>
        </div>
      </div>
    );
  } else if (record) {
    body = (
      <>
        <div className="gse-tabs animate-fade-in-up gse-delay-1" key={`tabs-${openCount}`} ref={tabRow} role="tablist">
          {TABS.map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={t === tab}
              ref={(el) => {
                tabButtons.current[t] = el;
              }}
              className={clsx("gse-tab", t === tab && "gse-tab-active")}
              onClick={() => setTab(t)}
            >
              {tabLabel(t)}
            </button>
          ))}
          <div className="gse-underline" data-testid="gse-underline" style={{ left: underline.left, width: underline.width }} />
        </div>
        <div className="gse-presets animate-fade-in-up gse-delay-2" key={`presets-${openCount}`}>
          <span className="gse-muted">Graphics Preset:</span>
          <div className="gse-preset-buttons">
            {PRESET_LABELS.map((label, i) => (
              <Button
                key={label}
                size="sm"
                variant={record.performance_level === i ? "primary" : "secondary"}
                aria-pressed={record.performance_level === i}
                className="gse-preset"
                onClick={() => setRecord((r) => (r ? applyPreset(r, i) : r))}
              >
                {label}
              </Button>
            ))}
          </div>
        </div>
        <div className="gse-content animate-fade-in-up gse-delay-3" key={`content-${openCount}-${tab}`} data-testid="gse-content">
          {SECTIONS[tab].map((section) => {
            const grid = section.controls.filter((c) => c.kind === "number");
            const rest = section.controls.filter((c) => c.kind !== "number");
            return (
              <section key={section.title} className="gse-section">
                <h4 className="gse-section-title">{section.title}</h4>
                {grid.length > 0 && (
                  <div className="gse-grid">
                    {grid.map((c) => (
                      <ControlRow key={c.field} control={c} record={record} update={update} />
                    ))}
                  </div>
                )}
                {rest.map((c) => (
                  <ControlRow key={c.field} control={c} record={record} update={update} />
                ))}
              </section>
            );
          })}
        </div>
      </>
    );
  }

  return (
    <Modal isOpen={isOpen} onClose={onClose} title="Advanced Game Settings">
      <div className="gse-body" data-testid="game-settings-editor">
        {body}
        {showingEditor && (
          <div className="gse-footer">
            <Button variant="secondary" className="gse-wide" onClick={onClose}>
              <X size={16} className="gse-icon" />
              Cancel
            </Button>
            <Button variant="secondary" disabled={loading || saving} onClick={() => void loadGameSettings()}>
              <RotateCcw size={16} className="gse-icon" />
              Reset
            </Button>
            <Button variant="primary" className="gse-wide" disabled={saving || loading} onClick={() => void saveGameSettings()}>
              <Save size={16} className="gse-icon" />
              {saving ? "Saving..." : "Save Settings"}
            </Button>
          </div>
        )}
      </div>
    </Modal>
  );
}
