import { describe, expect, it } from "vitest";
import { z } from "zod";
import { ANSWERS } from "../../src/shared/answers";
import { SETTINGS_ANSWERS } from "../../src/screens/settings/api/answers";
import { RESEARCH_ANSWERS } from "../../src/screens/research/api/answers";
import { IPO_ANSWERS } from "../../src/screens/research/ipo/answers";
import { AUDIT_ANSWERS } from "../../src/screens/research/audit/answers";
import { EVIDENCE_ANSWERS } from "../../src/screens/research/evidence/schemas";
import { PORTFOLIO_ANSWERS } from "../../src/screens/portfolio/api/schemas";
import { BROKER_ANSWERS } from "../../src/screens/settings/brokers/model";
import { NEWS_ANSWERS } from "../../src/screens/news/answers";
import { MARKET_ANSWERS } from "../../src/screens/market/answers";
import { VOICE_ANSWERS } from "../../src/voice/api/schemas";
import { CHAT_ANSWERS } from "../../src/screens/chat/api/schemas";
import { allFixtures, isOperation } from "../../test-support/fixtures.js";

// The page's schemas drop members they do not know; for the fixtures every
// member must be one the page declares, so a renamed field is caught.
function strictly(schema: z.ZodType): z.ZodType {
  if (schema instanceof z.ZodObject) {
    const shape = Object.fromEntries(Object.entries(schema.shape).map(([k, v]) => [k, strictly(v as z.ZodType)]));
    return z.strictObject(shape);
  }
  if (schema instanceof z.ZodOptional) return strictly(schema.unwrap() as z.ZodType).optional();
  if (schema instanceof z.ZodNullable) return strictly(schema.unwrap() as z.ZodType).nullable();
  if (schema instanceof z.ZodArray) return z.array(strictly(schema.element as z.ZodType));
  if (schema instanceof z.ZodUnion) return z.union((schema.options as z.ZodType[]).map(strictly) as [z.ZodType, z.ZodType]);
  return schema;
}

const Command = z.union([z.strictObject({ value: z.unknown() }), z.strictObject({ reject: z.string() })]);
const Operation = z.union([
  z.strictObject({ status: z.number().int(), data: z.unknown() }),
  z.strictObject({ error: z.strictObject({ kind: z.string(), detail: z.string(), status: z.number().nullable() }) }),
]);

/** Problems of one fixture against its answer's schema; empty when it fits. */
function problemsOf(name: string, content: unknown): string[] {
  // A name both tables declare fits when either screen's schema reads it.
  const schemas = [ANSWERS, SETTINGS_ANSWERS, RESEARCH_ANSWERS, IPO_ANSWERS, AUDIT_ANSWERS, EVIDENCE_ANSWERS, PORTFOLIO_ANSWERS, BROKER_ANSWERS, NEWS_ANSWERS, MARKET_ANSWERS, VOICE_ANSWERS, CHAT_ANSWERS]
    .map((table) => (table as Record<string, z.ZodType>)[name])
    .filter((schema): schema is z.ZodType => schema !== undefined);
  if (schemas.length === 0) return [`no answer schema named ${name}`];
  const envelope = (isOperation(name) ? Operation : Command).safeParse(content);
  if (!envelope.success) return envelope.error.issues.map((i) => `envelope: ${i.message}`);
  const body = content as { value?: unknown; data?: unknown; reject?: unknown; error?: unknown };
  if ("reject" in body || "error" in body) return [];
  const problems: string[] = [];
  for (const schema of schemas) {
    const checked = strictly(schema).safeParse(isOperation(name) ? body.data : body.value);
    if (checked.success) return [];
    problems.push(...checked.error.issues.map((i) => `${i.path.join(".")}: ${i.message}`));
  }
  return problems;
}

describe("fixtures", () => {
  const all = allFixtures();

  it("there is at least one answer case for every declared answer", () => {
    const named = new Set(all.map(([name]) => name));
    expect(Object.keys(ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(SETTINGS_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(RESEARCH_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(IPO_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(AUDIT_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(EVIDENCE_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(PORTFOLIO_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(BROKER_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(NEWS_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(MARKET_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(VOICE_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
    expect(Object.keys(CHAT_ANSWERS).filter((n) => !named.has(n))).toEqual([]);
  });

  it.each(all.map(([name, caseName, content]) => ({ id: `${name}/${caseName}`, name, content })))(
    "$id parses with its answer's schema",
    ({ id, name, content }) => {
      expect(problemsOf(name, content), id).toEqual([]);
    },
  );

  it("a renamed or retyped field fails", () => {
    const rows: { row: string; name: string; content: unknown }[] = [
      { row: "auth_state session renamed", name: "auth_state", content: { value: { sesion: "none", signout_pending: false, notice: null } } },
      {
        row: "bootstrap account.email renamed",
        name: "bootstrap",
        content: { value: { app: { version: "1" }, account: { mail: "a@b.c", provider: "google" } } },
      },
      { row: "state.get key_set as text", name: "state.get", content: { status: 200, data: { llm: { provider: null, key_set: "yes" } } } },
      { row: "operation error without detail", name: "profile.get", content: { error: { kind: "http", status: 500 } } },
      { row: "command with both value and reject", name: "sign_out", content: { value: null, reject: "x" } },
      { row: "news.gather story title as a number", name: "news.gather", content: { status: 200, data: { items: [{ title: 7 }] } } },
      { row: "marketMove.state active_run without id", name: "marketMove.state", content: { status: 200, data: { active_run: { stage: "harvest" } } } },
      { row: "marketMove.report reason stage renamed", name: "marketMove.report", content: { status: 200, data: { ok: true, report: { reasons: [{ rnk: 1 }] } } } },
      { row: "marketMove.progress events as an object", name: "marketMove.progress", content: { status: 200, data: { status: "running", events: {} } } },
    ];
    for (const { row, name, content } of rows) expect(problemsOf(name, content).length, row).toBeGreaterThan(0);
  });
});
