import { afterEach, describe, expect, it } from "vitest";
import { setHostBridge } from "../../src/host/host";
import { OFFICIAL_OFFERING_DOMAINS } from "../../src/config/product";
import { openSafeLink, safeLink, safeLinkHost } from "../../src/shell/safeLink";
import { flagOf, numberOf, readFlag, readNumber, readText, textOf } from "../../src/screens/research/ipo/readers";
import { isOfficialDomain, isOfficialRecord, readCandidate } from "../../src/screens/research/ipo/model";
import { installFakeHost } from "../../test-support/host";

afterEach(() => setHostBridge(null));

describe("the safe link", () => {
  const rows: [row: string, raw: unknown, upgrade: boolean, expected: string | null][] = [
    ["https kept", "https://www.nseindia.com/ipo?x=1", false, "https://www.nseindia.com/ipo?x=1"],
    ["surrounding spaces trimmed", "  https://sebi.gov.in/a  ", false, "https://sebi.gov.in/a"],
    ["http refused without the upgrade", "http://sebi.gov.in/a", false, null],
    ["http upgraded when asked", "http://sebi.gov.in/a", true, "https://sebi.gov.in/a"],
    ["user name refused", "https://user@sebi.gov.in/", false, null],
    ["password refused", "https://:secret@sebi.gov.in/", false, null],
    ["javascript refused even with the upgrade", "javascript:alert(1)", true, null],
    ["file refused", "file:///etc/passwd", true, null],
    ["ftp refused", "ftp://sebi.gov.in/", true, null],
    ["not an address", "sebi.gov.in/a", false, null],
    ["no host", "https://", false, null],
    ["empty text", "", false, null],
    ["not text", 42, false, null],
  ];
  it.each(rows)("%s", (row, raw, upgrade, expected) => {
    expect(safeLink(raw, { upgradeHttp: upgrade }), row).toBe(expected);
  });

  it("the host is lower-cased with its trailing dot removed", () => {
    expect(safeLinkHost("https://WWW.NSEIndia.com./x")).toBe("www.nseindia.com");
  });

  it("only a safe link reaches open_external, in its parsed form", async () => {
    const host = installFakeHost({ answers: { open_external: null } });
    expect(openSafeLink("javascript:alert(1)"), "unsafe").toBe(false);
    expect(openSafeLink("http://bseindia.com/x", { upgradeHttp: true }), "upgraded").toBe(true);
    await Promise.resolve();
    const opened = host.calls.filter((c: { cmd: string }) => c.cmd === "open_external").map((c: { args: unknown }) => c.args);
    expect(opened).toEqual([{ url: "https://bseindia.com/x" }]);
  });
});

describe("the official-record rule", () => {
  it("the three domains are the regulator's and the two exchanges'", () => {
    expect(OFFICIAL_OFFERING_DOMAINS).toEqual(["sebi.gov.in", "nseindia.com", "bseindia.com"]);
  });

  const rows: [row: string, candidate: Record<string, unknown>, official: boolean][] = [
    ["exact domain", { official_source_url: "https://nseindia.com/x" }, true],
    ["subdomain with verified unset", { source_url: "https://www1.nseindia.com/x" }, true],
    ["upper-case host with a trailing dot", { official_url: "https://WWW.SEBI.GOV.IN./x" }, true],
    ["look-alike that only ends with the same letters", { official_url: "https://notnseindia.com/x" }, false],
    ["official domain as a subdomain of another", { official_url: "https://bseindia.com.example.net/x" }, false],
    ["http on an official domain is no record", { official_url: "http://www.bseindia.com/x" }, false],
    ["verified flag without a link", { verified: true }, true],
    ["verified word", { verified_official: "verified" }, true],
    ["the first verified alias wins over the link", { officially_verified: "no", official_url: "https://nseindia.com/x" }, true],
    ["no flag, no link", {}, false],
  ];
  it.each(rows)("%s", (row, candidate, official) => {
    expect(isOfficialRecord(readCandidate(candidate)), row).toBe(official);
  });

  it("another configuration's domains are honoured", () => {
    expect(isOfficialDomain("https://a.example.org/x", ["example.org"])).toBe(true);
    expect(isOfficialDomain("https://nseindia.com/x", ["example.org"])).toBe(false);
  });
});

describe("the tolerant readers", () => {
  const numbers: [row: string, value: unknown, expected: number | null][] = [
    ["a number", 412.5, 412.5],
    ["rupee sign and commas", "₹1,250.5", 1250.5],
    ["Indian grouping", "1,23,456", 123456],
    ["negative text", "-3.5", -3.5],
    ["unknown", "Unknown", null],
    ["n/a", "n/a", null],
    ["na", "NA", null],
    ["not available", " not available ", null],
    ["em dash", "—", null],
    ["hyphen", "-", null],
    ["empty", "", null],
    ["words", "about 400", null],
    ["infinity", Infinity, null],
    ["NaN", Number.NaN, null],
    ["a boolean", true, null],
  ];
  it.each(numbers)("number: %s", (row, value, expected) => {
    expect(numberOf(value), row).toBe(expected);
  });

  const texts: [row: string, value: unknown, expected: string | null][] = [
    ["text trimmed", "  Link Intime ", "Link Intime"],
    ["a finite number as text", 34, "34"],
    ["placeholder word", "N/A", null],
    ["infinite number", -Infinity, null],
    ["an object", { a: 1 }, null],
  ];
  it.each(texts)("text: %s", (row, value, expected) => {
    expect(textOf(value), row).toBe(expected);
  });

  const flags: [row: string, value: unknown, expected: boolean | null][] = [
    ["true", true, true],
    ["false", false, false],
    ["non-zero number", 2, true],
    ["zero", 0, false],
    ["yes", "Yes", true],
    ["verified", "verified", true],
    ["1", "1", true],
    ["no", "no", false],
    ["unverified", "UNVERIFIED", false],
    ["0", "0", false],
    ["other word", "maybe", null],
    ["null", null, null],
  ];
  it.each(flags)("flag: %s", (row, value, expected) => {
    expect(flagOf(value), row).toBe(expected);
  });

  it("alias lists: the first key holding a usable value wins, placeholders are skipped", () => {
    const record = { canonical_name: "n/a", name: "", display_name: "Aurora", legal_name: "Aurora Cables Limited" };
    expect(readText(record, ["canonical_name", "name", "display_name", "legal_name"]), "text").toBe("Aurora");
    expect(readNumber({ price_floor: "unknown", price_band_low: "₹412" }, ["price_floor", "price_band_low"]), "number").toBe(412);
    expect(readFlag({ officially_verified: "maybe", verified: 0 }, ["officially_verified", "verified"]), "flag").toBe(false);
    expect(readText(null, ["x"]), "no record").toBeNull();
  });
});
