// The research profile's questions, the checks before a save and the record
// the core stores.
import { type Profile, callAnswer } from "../answers";
import { failureText } from "../schemas";

export interface Choice {
  value: string;
  label: string;
  description?: string;
}

export interface Question {
  key: string;
  title: string;
  reason: string;
  many: boolean;
  choices: Choice[];
}

const c = (value: string, label: string, description?: string): Choice => ({ value, label, ...(description ? { description } : {}) });

export const QUESTIONS: Question[] = [
  {
    key: "horizon", title: "Research horizon", reason: "Adjusts the default timeframe in research dossiers and scenario analysis.", many: false,
    choices: [
      c("long_term", "Long-term investing", "Years-long holdings; fundamentals and valuation matter most."),
      c("medium_term", "Medium-term positions", "Weeks to months; catalysts, earnings cycles, and trend shifts."),
      c("short_term", "Short-term trading", "Days or intraday; momentum, liquidity, and news-driven moves."),
      c("learning_only", "Learning only", "Exploring markets and building knowledge; no active positions yet."),
    ],
  },
  {
    key: "goals", title: "Goals", reason: "Helps prioritise which research angles to surface first.", many: true,
    choices: [
      c("wealth_building", "Wealth building"), c("income", "Income / dividends"), c("capital_preservation", "Capital preservation"),
      c("speculation", "Speculation / high growth"), c("education", "Education / research practice"),
    ],
  },
  {
    key: "markets", title: "Preferred markets", reason: "Pre-selects markets in news gathering and watchlist suggestions.", many: true,
    choices: [c("indian_equity", "Indian equity (NSE / BSE)"), c("commodities", "Commodities"), c("forex", "Forex / macro")],
  },
  {
    key: "experience", title: "Experience level",
    reason: "Tunes terminology density — fewer definitions for experienced operators, more context for newcomers.", many: false,
    choices: [
      c("beginner", "Beginner", "New to markets; still learning the basics."),
      c("intermediate", "Intermediate", "Comfortable reading financials and following markets."),
      c("advanced", "Advanced", "Experienced across multiple asset classes and strategies."),
    ],
  },
  {
    key: "interests", title: "Research interests", reason: "Emphasises matching stages in the nine-stage dossier framework.", many: true,
    choices: [
      c("fundamentals", "Fundamentals & financials"), c("valuation", "Valuation & DCF"), c("technical", "Technical analysis"),
      c("macro", "Macro & policy"), c("news", "News & sentiment"), c("risk", "Risk & portfolio construction"),
    ],
  },
  {
    key: "update_frequency", title: "Update frequency", reason: "Sets the default cadence for news digests and research refreshes.", many: false,
    choices: [c("daily", "Daily"), c("weekly", "Weekly"), c("monthly", "Monthly"), c("on_demand", "On demand only")],
  },
  {
    key: "risk_comfort", title: "Risk comfort",
    reason: "Informs how research frames volatility and drawdown scenarios. This is NOT a suitability assessment or investment advice.", many: false,
    choices: [
      c("conservative", "Conservative", "Prefer stability; large drawdowns are stressful."),
      c("moderate", "Moderate", "Comfortable with some volatility for better long-run returns."),
      c("aggressive", "Aggressive", "Can tolerate significant swings; focused on growth."),
    ],
  },
];

export const CURRENCY_CARD = {
  title: "Currency & exclusions",
  reason: "Home currency is what amounts are shown in and what the planning maths assumes. Exclusions name companies or sectors research must refuse to cover.",
};

export const BENCHMARK: Question = {
  key: "standing_benchmark", title: "Standing benchmark",
  reason: "The opponent. Every pick has to beat this after costs and taxes, or the money belongs in it instead — and relative strength is meaningless without one.",
  many: false,
  choices: [
    c("NIFTY 50", "NIFTY 50", "The default opponent — India's large-cap index."),
    c("NIFTY 500", "NIFTY 500", "Broader; a harder benchmark to beat on breadth."),
    c("NIFTY MIDCAP 150", "Nifty Midcap 150", "If you fish mostly below the large caps."),
  ],
};

export interface Mix {
  value: string;
  label: string;
  description: string;
  split: [number, number, number];
}
export const MIXES: Mix[] = [
  { value: "steady", label: "Mostly core", description: "80% core · 15% satellite · 5% cash", split: [80, 15, 5] },
  { value: "balanced", label: "Balanced", description: "60% core · 30% satellite · 10% cash", split: [60, 30, 10] },
  { value: "active", label: "Active", description: "50% core · 40% satellite · 10% cash", split: [50, 40, 10] },
  { value: "all_in", label: "All core", description: "100% core — every position is a long-term hold", split: [100, 0, 0] },
];
export const MIX_CARD = {
  title: "Core, satellite, cash",
  reason: "Where a new position is allowed to come from. Picked as a whole so the three always add to 100 — three separate boxes is how a book ends up at 130% invested.",
};

export const NAME_CAP: Question = {
  key: "single_name_cap_pct", title: "Most in one company", reason: "Decided now, while no particular company is in front of you.", many: false,
  choices: [
    c("5", "5%", "Nothing single-handedly ruins the year."), c("10", "10%", "A common ceiling for a concentrated book."),
    c("15", "15%", "High conviction; a bad one hurts visibly."), c("25", "25%", "Very concentrated — four names is the whole book."),
  ],
};
export const SECTOR_CAP: Question = {
  key: "sector_cap_pct", title: "Most in one sector", reason: "Five banks bought on five separate good arguments is still one bet.", many: false,
  choices: [c("20", "20%"), c("30", "30%"), c("40", "40%", "Concentrated by sector; a policy change moves everything at once.")],
};
export const YOUR_CAP = "Your current cap.";

export const TAX: Question = {
  key: "tax_regime", title: "Tax regime",
  reason: "Turns holding periods and booked losses into real numbers. Rates are inputs here, never constants — they change with nearly every budget.", many: false,
  choices: [
    c("india", "India", "STCG at or under 12 months, LTCG beyond; losses carry forward 8 years if the return is filed on time."),
    c("us", "United States", "30-day wash sale; capped ordinary-income offset."),
    c("none", "Prefer not to say", "Holding-period and loss maths will say it cannot compute rather than guess."),
  ],
};
export const TOO_HARD: Question = {
  key: "too_hard", title: "Too-hard pile",
  reason: "What you refuse to research at all, agreed before a good story about one of them shows up. The fast-kill screen reads this.", many: true,
  choices: [
    c("no_moat_commodity", "Pure commodity producers"), c("pre_revenue", "Pre-revenue / pre-profit companies"),
    c("holding_companies", "Holding companies and cross-holdings"), c("regulated_utilities", "Price-regulated utilities"),
    c("financials", "Banks, NBFCs and insurers"), c("promoter_pledged", "Heavily pledged promoter holdings"),
    c("recent_listings", "Listed under three years"),
  ],
};

export const RISK_PHRASE = "lower my risk comfort";
export const RISK_REFUSED = 'Type "lower my risk comfort" to confirm lowering your risk comfort.';
export const ALLOCATION_REFUSED = "Allocation must total 98–102%.";

/** conservative 0, moderate 1, aggressive 2; anything else counts as moderate. */
export const riskRank = (value: string | null | undefined): number =>
  value === "conservative" ? 0 : value === "aggressive" ? 2 : 1;

/** What the form holds; single choices are null when cleared. */
export interface ProfileDraft {
  single: Record<string, string | null>;
  many: Record<string, string[]>;
  split: [number, number, number] | null;
  currency: string;
  exclusions: string;
  consent: boolean;
  createdTs: number | string | null;
}

/** The draft of a stored profile (or an empty one). */
export function draftOf(profile: Profile | null): ProfileDraft {
  const p = profile ?? {};
  const split =
    typeof p.core_pct === "number" && typeof p.satellite_pct === "number" && typeof p.cash_pct === "number"
      ? ([p.core_pct, p.satellite_pct, p.cash_pct] as [number, number, number])
      : null;
  const num = (v: number | null | undefined) => (typeof v === "number" ? String(v) : null);
  return {
    single: {
      horizon: p.horizon ?? null,
      experience: p.experience ?? null,
      update_frequency: p.update_frequency ?? null,
      risk_comfort: p.risk_comfort ?? null,
      standing_benchmark: p.standing_benchmark ?? null,
      single_name_cap_pct: num(p.single_name_cap_pct),
      sector_cap_pct: num(p.sector_cap_pct),
      tax_regime: p.tax_regime === "" ? "none" : (p.tax_regime ?? null),
    },
    many: { goals: p.goals ?? [], markets: p.markets ?? [], interests: p.interests ?? [], too_hard: p.too_hard ?? [] },
    split,
    currency: p.home_currency ?? "",
    exclusions: (p.exclusions ?? []).join(", "),
    consent: p.consent === true,
    createdTs: p.created_ts ?? null,
  };
}

const sorted = (list: string[]) => [...list].sort();
const numberOrNull = (v: string | null | undefined) => (v == null || v === "" || !Number.isFinite(Number(v)) ? null : Number(v));

/** The record "profile.save" receives. */
export function recordOf(d: ProfileDraft): Profile {
  const tax = d.single.tax_regime;
  return {
    horizon: d.single.horizon ?? null,
    goals: sorted(d.many.goals ?? []),
    markets: sorted(d.many.markets ?? []),
    experience: d.single.experience ?? null,
    interests: sorted(d.many.interests ?? []),
    update_frequency: d.single.update_frequency ?? null,
    risk_comfort: d.single.risk_comfort ?? null,
    consent: d.consent,
    standing_benchmark: d.single.standing_benchmark ?? null,
    core_pct: d.split ? d.split[0] : null,
    satellite_pct: d.split ? d.split[1] : null,
    cash_pct: d.split ? d.split[2] : null,
    single_name_cap_pct: numberOrNull(d.single.single_name_cap_pct),
    sector_cap_pct: numberOrNull(d.single.sector_cap_pct),
    home_currency: d.currency.trim() === "" ? "INR" : d.currency.trim().toUpperCase(),
    tax_regime: tax == null ? null : tax === "none" ? "" : tax,
    too_hard: sorted(d.many.too_hard ?? []),
    exclusions: sorted(d.exclusions.split(",").map((s) => s.trim()).filter((s) => s !== "")),
    created_ts: d.createdTs,
  };
}

/**
 * Whether the chosen risk comfort is below the baseline's. A cleared choice
 * ranks as moderate, so clearing an aggressive one is a lowering too.
 */
export const lowersRisk = (chosen: string | null | undefined, baseline: string | null | undefined): boolean =>
  baseline != null && riskRank(chosen) < riskRank(baseline);

/** The reason the draft cannot be saved against this baseline, or null. */
export function saveProblem(d: ProfileDraft, baseline: string | null | undefined, phrase: string): string | null {
  if (d.split) {
    const total = d.split[0] + d.split[1] + d.split[2];
    if (total < 98 || total > 102) return ALLOCATION_REFUSED;
  }
  if (lowersRisk(d.single.risk_comfort, baseline) && phrase.trim().toLowerCase() !== RISK_PHRASE) return RISK_REFUSED;
  return null;
}

/**
 * Saves the draft: checks it, reads the stored profile again and repeats the
 * risk check against it, then sends the record. Answers the form's error or null.
 */
export async function saveProfile(
  d: ProfileDraft,
  baseline: string | null | undefined,
  phrase: string,
  onStoredRisk: (risk: string | null) => void = () => {},
): Promise<string | null> {
  const early = saveProblem(d, baseline, phrase);
  if (early) return early;
  try {
    const stored = (await callAnswer("profile.get")).data.profile;
    onStoredRisk(stored?.risk_comfort ?? null);
    const again = saveProblem(d, stored?.risk_comfort ?? baseline, phrase);
    if (again) return again;
    await callAnswer("profile.save", { body: recordOf(d) });
    return null;
  } catch (reason) {
    return failureText(reason);
  }
}
