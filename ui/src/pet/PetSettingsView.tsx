import { useCallback, useEffect, useState } from "react";
import {
  clearPetMemories,
  createPetMemory,
  deletePetMemory,
  deletePetPack,
  exportPetPack,
  importPetPack,
  onPetImportProgress,
  petConfig,
  petMemories,
  petPacks,
  setPetConfig,
  setPetMemoryPinned,
  showPetUltimate,
  showPetWindow,
  type PetConfig,
  type PetImportProgress,
  type PetMemory,
  type PetPack,
} from "./api";
import { pickSavePath } from "../api/system";
import { Button, Field, FormActions, FormSection } from "../components/form";
import { useGuardedRun } from "../errors/errorText";
import { formatSize } from "../format";
import { useI18n, type MessageKey } from "../i18n";
import "./pet.css";

/** The pet's settings a person sets, in groups; the order is the order shown. */
const PET_GROUPS = [
  { id: "look", keys: ["enabled", "scale", "opacity", "clickThrough", "wander", "edgeSnap", "edgeHide", "instanceBadge"] },
  { id: "alerts", keys: ["autoGreet", "idleTalk", "errorAlert", "longTaskAlert", "longTaskMinutes", "sitReminder", "suggestionTarget"] },
  { id: "pomodoro", keys: ["pomodoroWorkMin", "pomodoroBreakMin", "pomodoroAutoLoop"] },
  { id: "chat", keys: ["persona", "chatUseContext", "chatHistoryTurns", "chatContextChars", "chatAutoMemory", "chatAgent"] },
  { id: "packs", keys: ["autoSwitchPack", "autoSwitchMin"] },
] as const;
const GROUPED = new Set<string>(PET_GROUPS.flatMap((g) => g.keys));
/** What the pet keeps about itself (where it sits, its counters, the worn pack): not for a form. */
const KEPT_BY_THE_PET = new Set([
  "activePackId", "posX", "posY", "pomodoroToday", "pomodoroTodayDate", "hidden", "hiddenSide", "intimacy",
  "lastDailyBonus", "lastInteractAt", "chatMemory", "equipped",
]);
const isPlain = (v: PetConfig[string] | undefined) => v === null || ["boolean", "number", "string"].includes(typeof v);

/** One setting in the form style: a switch beside its label, a number or text under it. */
function PetField({ name, label, value, onChange }: { name: string; label: string; value: PetConfig[string]; onChange(key: string, value: PetConfig[string]): void }) {
  const id = `pet-field-${name}`;
  if (typeof value === "boolean")
    return (
      <Field id={id} label={label} inline>
        <input id={id} type="checkbox" checked={value} onChange={(e) => onChange(name, e.target.checked)} />
      </Field>
    );
  if (typeof value === "number" || value === null)
    return (
      <Field id={id} label={label}>
        <input
          id={id}
          type="number"
          step={name === "scale" || name === "opacity" ? 0.1 : 1}
          min={0}
          value={value ?? ""}
          onChange={(e) => onChange(name, e.target.value === "" ? 0 : Number(e.target.value))}
        />
      </Field>
    );
  if (typeof value === "string")
    return (
      <Field id={id} label={label}>
        {name === "persona" ? (
          <textarea id={id} rows={3} value={value} onChange={(e) => onChange(name, e.target.value)} />
        ) : (
          <input id={id} value={value} onChange={(e) => onChange(name, e.target.value)} />
        )}
      </Field>
    );
  return null;
}

/** The desktop pet's settings: its record field by field, its character packs and what it remembers. */
export function PetSettingsView() {
  const { t, language } = useI18n();
  const [config, setConfig] = useState<PetConfig | null>(null);
  const [packs, setPacks] = useState<PetPack[]>([]);
  const [memories, setMemories] = useState<PetMemory[]>([]);
  const [source, setSource] = useState("");
  const [fact, setFact] = useState("");
  const { error, run } = useGuardedRun();
  const [saved, setSaved] = useState(false);
  const [exported, setExported] = useState<string | null>(null);
  // The import under way: null when none, "started" until its first progress event.
  const [importing, setImporting] = useState<PetImportProgress | "started" | null>(null);

  const reload = useCallback(
    () =>
      run(async () => {
        const [c, p, m] = await Promise.all([petConfig(), petPacks(), petMemories()]);
        setConfig(c);
        setPacks(p);
        setMemories(m);
      }),
    [run],
  );
  useEffect(() => void reload(), [reload]);
  useEffect(() => onPetImportProgress((p) => setImporting((now) => (now ? p : now))), []);

  // Fields the groups do not name and that a person may set (a newer back end's) still show, under their key.
  const others = config ? Object.keys(config).filter((key) => !GROUPED.has(key) && !KEPT_BY_THE_PET.has(key) && isPlain(config[key])) : [];

  const change = (key: string, value: PetConfig[string]) => {
    setSaved(false);
    setConfig((c) => (c ? { ...c, [key]: value } : c));
  };

  return (
    <div className="pet-view config-view" data-testid="pet-view">
      <h1>{t("view.pet.title")}</h1>
      {error && <p role="alert">{error}</p>}
      <button type="button" data-testid="pet-show" onClick={() => run(async () => void (await showPetWindow()))}>
        {t("pet.show")}
      </button>
      <button type="button" data-testid="pet-ultimate" onClick={() => run(async () => void (await showPetUltimate()))}>
        {t("pet.ultimate")}
      </button>
      {config && (
        <form
          data-testid="pet-config"
          onSubmit={(e) => {
            e.preventDefault();
            void run(async () => {
              await setPetConfig(config);
              setSaved(true);
            });
          }}
        >
          {PET_GROUPS.map((group) => (
            <FormSection key={group.id} id={`pet-${group.id}`} title={t(`pet.group.${group.id}` as MessageKey)}>
              <div className="pet-fields">
                {group.keys.filter((key) => key in config).map((key) => (
                  <PetField key={key} name={key} label={t(`pet.field.${key}` as MessageKey)} value={config[key] ?? null} onChange={change} />
                ))}
              </div>
            </FormSection>
          ))}
          {others.length > 0 && (
            <FormSection id="pet-other" title={t("pet.group.other")}>
              <div className="pet-fields">
                {others.map((key) => (
                  <PetField key={key} name={key} label={key} value={config[key] ?? null} onChange={change} />
                ))}
              </div>
            </FormSection>
          )}
          <FormActions>
            {saved && <span role="status">{t("pet.saved")}</span>}
            <Button type="submit" variant="primary" data-testid="pet-save">
              {t("pet.save")}
            </Button>
          </FormActions>
        </form>
      )}
      <section data-testid="pet-packs">
        <h2>{t("pet.packs")}</h2>
        <ul>
          {packs.map((p) => (
            <li key={p.manifest.id}>
              {p.manifest.base && p.assets[p.manifest.base] && (
                <img src={p.assets[p.manifest.base]} alt="" width={32} height={32} />
              )}{" "}
              {p.manifest.name}
              {config?.activePackId === p.manifest.id ? ` (${t("pet.active")})` : " "}
              <button type="button" onClick={() => change("activePackId", p.manifest.id)}>
                {t("pet.wear")}
              </button>
              <button
                type="button"
                data-testid={`pet-export-${p.manifest.id}`}
                onClick={() =>
                  run(async () => {
                    setExported(null);
                    // A name ending in .aipet imports again as the same character.
                    const dest = await pickSavePath(`${p.manifest.name || p.manifest.id}.aipet`, [
                      { name: t("pet.exportFilter"), extensions: ["aipet"] },
                    ]);
                    if (!dest) return;
                    await exportPetPack(p.manifest.id, dest);
                    setExported(dest);
                  })
                }
              >
                {t("pet.export")}
              </button>
              <button type="button" onClick={() => run(async () => void (await deletePetPack(p.manifest.id), await reload()))}>
                {t("pet.delete")}
              </button>
            </li>
          ))}
        </ul>
        {exported && (
          <p role="status" data-testid="pet-exported">
            {t("pet.exported", { path: exported })}
          </p>
        )}
        <input
          placeholder={t("pet.importPlaceholder")}
          value={source}
          onChange={(e) => setSource(e.target.value)}
          data-testid="pet-import-path"
        />
        <button
          type="button"
          disabled={!source.trim() || importing !== null}
          data-testid="pet-import"
          onClick={() =>
            run(async () => {
              setImporting("started");
              try {
                const pack = await importPetPack(source.trim());
                setSource("");
                setPacks(await petPacks());
                change("activePackId", pack.manifest.id);
              } finally {
                setImporting(null);
              }
            })
          }
        >
          {t("pet.import")}
        </button>
        {importing && (
          <p role="status" data-testid="pet-import-progress">
            {importing === "started"
              ? t("pet.importing")
              : importing.phase === "unpack"
                ? t("pet.importUnpacking", { entries: importing.done, size: formatSize(importing.bytes, language) })
                : t("pet.importChecking", { done: importing.done, total: importing.total })}
          </p>
        )}
      </section>
      <section data-testid="pet-memories">
        <h2>{t("pet.memories")}</h2>
        <ul>
          {memories.map((m) => (
            <li key={m.id}>
              {m.content} <small>({m.source})</small>{" "}
              <button type="button" onClick={() => run(async () => void (await setPetMemoryPinned(m.id, !m.pinned), await reload()))}>
                {m.pinned ? t("pet.unpin") : t("pet.pin")}
              </button>
              <button type="button" onClick={() => run(async () => void (await deletePetMemory(m.id), await reload()))}>
                {t("pet.delete")}
              </button>
            </li>
          ))}
        </ul>
        <input value={fact} onChange={(e) => setFact(e.target.value)} placeholder={t("pet.factPlaceholder")} />
        <button
          type="button"
          disabled={!fact.trim()}
          onClick={() => run(async () => void (await createPetMemory(fact), setFact(""), await reload()))}
        >
          {t("pet.remember")}
        </button>
        {memories.length > 0 && (
          <button type="button" onClick={() => run(async () => void (await clearPetMemories(), await reload()))}>
            {t("pet.forgetAll")}
          </button>
        )}
      </section>
    </div>
  );
}
