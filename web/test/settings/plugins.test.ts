import { describe, expect, it } from "vitest";
import {
  type AddForm,
  type Plugin,
  PreviewFormError,
  defaultMapping,
  emptyAddForm,
  isFailing,
  licenceLabel,
  monogram,
  needsKey,
  previewBody,
  previewReady,
  probeText,
  quotaLine,
  withTransport,
} from "../../src/screens/settings/plugins";

describe("probe texts", () => {
  const cases: [string, Parameters<typeof probeText>[0], string][] = [
    ["entitled", { status: "entitled", symbol: "RELIANCE", exchange: "NSE", rows: 40 }, "RELIANCE · NSE: 40 rows returned"],
    ["no coverage", { status: "no_coverage", symbol: "TCS", exchange: "BSE" }, "No data returned for TCS · BSE"],
    ["no coverage without an exchange", { status: "no_coverage", symbol: "TCS" }, "No data returned for TCS"],
    ["key rejected", { status: "key_rejected" }, "Key rejected — replace it and recheck"],
    ["quota", { status: "quota" }, "Account quota reached — recheck after reset"],
    ["not entitled", { status: "not_entitled" }, "Your account does not include this data"],
    ["poll floor", { status: "poll_floor" }, "Recently checked — try again in a few minutes"],
    ["error", { status: "error" }, "Could not verify this data — recheck the connection"],
    ["anything else", { status: "teapot" }, "Could not verify this data — recheck the connection"],
  ];
  it.each(cases)("%s", (_name, probe, text) => {
    expect(probeText(probe)).toBe(text);
  });
});

const plugin = (over: Partial<Plugin>): Plugin => ({ id: "x", name: "X Data", ...over });

describe("the failing rule", () => {
  const bad = { prices: { status: "entitled" }, news: { status: "key_rejected" } };
  const cases: [string, Partial<Plugin>, boolean][] = [
    ["installed, enabled, a rejected key", { installed: true, enabled: true, probes: bad }, true],
    ["an error probe", { installed: true, enabled: true, probes: { prices: { status: "error" } } }, true],
    ["not entitled", { installed: true, enabled: true, probes: { prices: { status: "not_entitled" } } }, true],
    ["quota is not failing", { installed: true, enabled: true, probes: { prices: { status: "quota" } } }, false],
    ["switched off", { installed: true, enabled: false, probes: bad }, false],
    ["not installed", { installed: false, enabled: true, probes: bad }, false],
    ["no probes", { installed: true, enabled: true }, false],
  ];
  it.each(cases)("%s", (_name, over, failing) => {
    expect(isFailing(plugin(over))).toBe(failing);
  });
});

describe("labels", () => {
  const licences: [string, Partial<Plugin>, string][] = [
    ["the badge wins", { badge: "NSE feed", license_class: "commercial" }, "NSE feed"],
    ["public domain", { license_class: "public-domain" }, "Public data"],
    ["exchange licensed", { license_class: "exchange-licensed" }, "Licensed"],
    ["commercial", { license_class: "commercial" }, "Commercial"],
    ["anything else", { license_class: "weird" }, "Personal use"],
    ["none", {}, "Personal use"],
  ];
  it.each(licences)("licence: %s", (_name, over, label) => {
    expect(licenceLabel(plugin(over))).toBe(label);
  });

  const monograms: [string, Partial<Plugin>, string][] = [
    ["indianapi", { id: "indianapi", name: "Indian API" }, "IA"],
    ["alphavantage", { id: "alphavantage", name: "Alpha Vantage" }, "AV"],
    ["genka", { id: "genka", name: "Genka" }, "Gk"],
    ["rss", { id: "rss", name: "RSS feeds" }, "RSS"],
    ["first two words", { id: "mine", name: "my own macro source" }, "MO"],
    ["one word", { id: "one", name: "quandl" }, "Q"],
  ];
  it.each(monograms)("monogram: %s", (_name, over, text) => {
    expect(monogram(plugin(over))).toBe(text);
  });

  it("the quota line and the key rule", () => {
    expect(quotaLine(plugin({ quota: { daily: 500, unit: "requests" }, quota_remaining: 120 }))).toBe("120 of 500 requests left today");
    expect(quotaLine(plugin({}))).toBeNull();
    expect(needsKey(plugin({ auth: { type: "header" } }))).toBe(true);
    expect(needsKey(plugin({ auth: { type: "broker" } }))).toBe(false);
    expect(needsKey(plugin({ auth: { type: "none" } }))).toBe(false);
    expect(needsKey(plugin({}))).toBe(false);
  });
});

describe("the add sheet's preview body", () => {
  const openapi: AddForm = {
    ...emptyAddForm(),
    name: " My prices ",
    kind: "prices",
    mapping: defaultMapping("prices"),
    spec: '{"openapi":"3.0.0"}',
    url: " https://api.example.invalid ",
    auth: "query",
    keyName: "apikey",
    key: "k-1",
    operations: " getQuote , getHistory,",
    dailyCap: 5000,
  };

  it("OpenAPI: spec, base URL, a query key with its name, operations, budget clamped", () => {
    expect(previewBody(openapi)).toEqual({
      transport: "openapi",
      name: "My prices",
      kind: "prices",
      auth: { type: "query", name: "apikey" },
      license_class: "personal",
      probe_symbol: "RELIANCE",
      daily_cap: 1000,
      mapping: {
        constants: {},
        fields: { date: "date", open: "open", high: "high", low: "low", close: "close", volume: "volume", currency: "currency" },
        items_path: "",
      },
      bindings: {},
      spec: '{"openapi":"3.0.0"}',
      base_url: "https://api.example.invalid",
      operations: ["getQuote", "getHistory"],
    });
  });

  it("MCP: a query key becomes none, the endpoint and no credential; no operations member when blank", () => {
    const mcp = withTransport({ ...openapi, operations: "" }, "mcp");
    expect(mcp.auth).toBe("none");
    const body = previewBody(mcp);
    expect(body.auth).toEqual({ type: "none" });
    expect(body.url).toBe("https://api.example.invalid");
    expect(body.credential).toBeNull();
    expect(body).not.toHaveProperty("spec");
    expect(body).not.toHaveProperty("operations");
  });

  it("MCP with a bearer token sends it as the credential", () => {
    const body = previewBody({ ...withTransport(openapi, "mcp"), auth: "bearer", key: "tok" });
    expect(body.auth).toEqual({ type: "bearer" });
    expect(body.credential).toBe("tok");
  });

  const invalid: [string, Partial<AddForm>][] = [
    ["mapping", { mapping: "{fields:" }],
    ["bindings", { bindings: "[1,," }],
  ];
  it.each(invalid)("invalid %s JSON fails before any host call", (_name, over) => {
    expect(() => previewBody({ ...openapi, ...over })).toThrow(PreviewFormError);
    expect(() => previewBody({ ...openapi, ...over })).toThrow(/^The mapping or bindings are not valid JSON: ./);
  });

  it("Preview is ready with a key when one is needed and a spec or an endpoint", () => {
    expect(previewReady(openapi, false)).toBe(true);
    expect(previewReady({ ...openapi, key: " " }, false)).toBe(false);
    expect(previewReady({ ...openapi, spec: "" }, false)).toBe(false);
    expect(previewReady({ ...withTransport(openapi, "mcp"), url: "" }, false)).toBe(false);
    expect(previewReady(openapi, true)).toBe(false);
  });
});
