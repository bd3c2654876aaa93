// The research-profile form: onboarding shows it, and settings edits with it.
import { useId, useState } from "react";
import { THIS_MACHINE } from "../../shell/platform";
import type { Profile } from "../answers";
import {
  BENCHMARK, CURRENCY_CARD, MIXES, MIX_CARD, NAME_CAP, QUESTIONS, type Question, RISK_PHRASE, SECTOR_CAP, TAX, TOO_HARD,
  YOUR_CAP, type ProfileDraft, draftOf, lowersRisk, saveProfile,
} from "./profile";

export const FORM_TEXT = {
  currency: "Home currency",
  exclusions: "Exclusions (comma-separated)",
  exclusionsPlaceholder: "e.g. tobacco, defence",
  consent: "I consent to Tarn Agent storing these answers locally",
  storedOn: "Stored only on ",
  storedTail: " in the Tarn Agent database. Never transmitted. You can review, edit, or delete your profile at any time in Settings.",
  save: "Save Profile",
  saveChanges: "Save Changes",
  lowerBefore: "You are lowering your risk comfort. Type “",
  lowerAfter: "” to confirm.",
  keepSplit: "Keep current split",
} as const;

// A group named by its title on the top border. Not a fieldset: WebKitGTK
// first lays out a fieldset with a legend a legend's height too tall and only
// corrects it on the next layout, so the first change in the form (ticking
// consent) shrank the page and moved Save Profile under the pointer.
function Card({ title, reason, children }: { title: string; reason: string; children: React.ReactNode }) {
  const titleId = useId();
  return (
    <div className="question" role="group" aria-labelledby={titleId}>
      <p className="question__title" id={titleId}>
        {title}
      </p>
      <p className="muted">{reason}</p>
      {children}
    </div>
  );
}

function Options({ q, selected, onPick, many }: { q: Question; selected: string[]; onPick(value: string): void; many: boolean }) {
  return (
    <div className="choices" role={many ? "group" : "radiogroup"} aria-label={q.title}>
      {q.choices.map((choice) => (
        <button
          key={choice.value}
          type="button"
          role={many ? "checkbox" : "radio"}
          aria-checked={selected.includes(choice.value)}
          className="choice"
          onClick={() => onPick(choice.value)}
        >
          <span className="choice__label">{choice.label}</span>
          {choice.description && <span className="choice__description">{choice.description}</span>}
        </button>
      ))}
    </div>
  );
}

/** A question with a stored value outside its choices offered as well. */
function withStored(q: Question, stored: string | null | undefined, label: (v: string) => string, description?: string): Question {
  if (!stored || q.choices.some((c) => c.value === stored)) return q;
  return { ...q, choices: [...q.choices, { value: stored, label: label(stored), ...(description ? { description } : {}) }] };
}

export function ProfileForm({
  profile,
  baseline,
  editing,
  onSaved,
}: {
  profile: Profile | null;
  baseline: string | null;
  editing: boolean;
  onSaved(): void;
}) {
  const [draft, setDraft] = useState<ProfileDraft>(() => draftOf(profile));
  const [phrase, setPhrase] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // The stored profile read at save time may raise the baseline the form started with.
  const [storedRisk, setStoredRisk] = useState<string | null>(null);
  const initial = draftOf(profile);
  const effectiveBaseline = storedRisk ?? baseline;

  const pickSingle = (key: string) => (value: string) =>
    setDraft((d) => ({ ...d, single: { ...d.single, [key]: d.single[key] === value ? null : value } }));
  const pickMany = (key: string) => (value: string) =>
    setDraft((d) => {
      const list = d.many[key] ?? [];
      return { ...d, many: { ...d.many, [key]: list.includes(value) ? list.filter((v) => v !== value) : [...list, value] } };
    });
  const single = (q: Question) => (
    <Options q={q} many={false} selected={draft.single[q.key] ? [draft.single[q.key] as string] : []} onPick={pickSingle(q.key)} />
  );

  const storedSplit = initial.split;
  const mixes = [...MIXES];
  if (storedSplit && !MIXES.some((m) => m.split.every((v, i) => v === storedSplit[i]))) {
    mixes.push({
      value: "custom",
      label: FORM_TEXT.keepSplit,
      description: `${storedSplit[0]}% core · ${storedSplit[1]}% satellite · ${storedSplit[2]}% cash`,
      split: storedSplit,
    });
  }
  const chosenMix = draft.split ? mixes.find((m) => m.split.every((v, i) => v === draft.split?.[i]))?.value : undefined;
  const lowering = lowersRisk(draft.single.risk_comfort, effectiveBaseline);

  async function save() {
    setSaving(true);
    setError(null);
    const problem = await saveProfile(draft, effectiveBaseline, phrase, setStoredRisk);
    setSaving(false);
    if (problem) setError(problem);
    else onSaved();
  }

  return (
    <form
      className="profile-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (draft.consent && !saving) void save();
      }}
    >
      {QUESTIONS.map((q) => (
        <Card key={q.key} title={q.title} reason={q.reason}>
          {q.many ? <Options q={q} many selected={draft.many[q.key] ?? []} onPick={pickMany(q.key)} /> : single(q)}
          {q.key === "risk_comfort" && lowering && (
            <label className="stack">
              <span>
                {FORM_TEXT.lowerBefore}
                <strong>{RISK_PHRASE}</strong>
                {FORM_TEXT.lowerAfter}
              </span>
              <input value={phrase} onChange={(e) => setPhrase(e.target.value)} />
            </label>
          )}
        </Card>
      ))}
      <Card title={CURRENCY_CARD.title} reason={CURRENCY_CARD.reason}>
        <label className="stack">
          {FORM_TEXT.currency}
          <input placeholder="INR" maxLength={8} value={draft.currency} onChange={(e) => setDraft({ ...draft, currency: e.target.value })} />
        </label>
        <label className="stack">
          {FORM_TEXT.exclusions}
          <input
            placeholder={FORM_TEXT.exclusionsPlaceholder}
            value={draft.exclusions}
            onChange={(e) => setDraft({ ...draft, exclusions: e.target.value })}
          />
        </label>
      </Card>
      <Card title={BENCHMARK.title} reason={BENCHMARK.reason}>
        {single(withStored(BENCHMARK, initial.single.standing_benchmark, (v) => v))}
      </Card>
      <Card title={MIX_CARD.title} reason={MIX_CARD.reason}>
        <div className="choices" role="radiogroup" aria-label={MIX_CARD.title}>
          {mixes.map((m) => (
            <button
              key={m.value}
              type="button"
              role="radio"
              aria-checked={chosenMix === m.value}
              className="choice"
              onClick={() => setDraft((d) => ({ ...d, split: chosenMix === m.value ? null : m.split }))}
            >
              <span className="choice__label">{m.label}</span>
              <span className="choice__description">{m.description}</span>
            </button>
          ))}
        </div>
      </Card>
      <Card title={NAME_CAP.title} reason={NAME_CAP.reason}>
        {single(withStored(NAME_CAP, initial.single.single_name_cap_pct, (v) => `${v}%`, YOUR_CAP))}
        <p className="question__sub">{SECTOR_CAP.title}</p>
        <p className="muted">{SECTOR_CAP.reason}</p>
        {single(withStored(SECTOR_CAP, initial.single.sector_cap_pct, (v) => `${v}%`, YOUR_CAP))}
      </Card>
      <Card title={TAX.title} reason={TAX.reason}>
        {single(TAX)}
      </Card>
      <Card title={TOO_HARD.title} reason={TOO_HARD.reason}>
        <Options q={TOO_HARD} many selected={draft.many.too_hard ?? []} onPick={pickMany(TOO_HARD.key)} />
      </Card>
      <label className="consent">
        <input type="checkbox" checked={draft.consent} onChange={(e) => setDraft({ ...draft, consent: e.target.checked })} />
        <span>
          {FORM_TEXT.consent}
          <span className="muted">
            {" "}
            {FORM_TEXT.storedOn}
            <strong>{THIS_MACHINE}</strong>
            {FORM_TEXT.storedTail}
          </span>
        </span>
      </label>
      {error && (
        <p className="error" role="alert" data-testid="profile-error">
          {error}
        </p>
      )}
      <button type="submit" className="button--primary" disabled={!draft.consent || saving}>
        {editing ? FORM_TEXT.saveChanges : FORM_TEXT.save}
      </button>
    </form>
  );
}
