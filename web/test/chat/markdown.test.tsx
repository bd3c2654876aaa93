import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import fs from "node:fs";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { IMAGE_NOT_DISPLAYED, Markdown, markdownLink, numericTone } from "../../src/shared/markdown/Markdown";
import { LRI, PDF, PDI, RLO, WHOLE_TEXTS, isolatedTexts, leakingTexts } from "../../test-support/bidi";
import { installFakeHost, settle } from "../../test-support/host";

afterEach(cleanup);

describe("the link rule", () => {
  const kept: Array<[string, string, string]> = [
    ["https kept", "https://example.com/a?b=1", "https://example.com/a?b=1"],
    ["http upgraded", "http://example.com/x", "https://example.com/x"],
    ["a public IPv4", "https://8.8.8.8/", "https://8.8.8.8/"],
    ["just outside 172.16/12", "https://172.32.0.1/", "https://172.32.0.1/"],
    ["just outside 100.64/10", "https://100.128.0.1/", "https://100.128.0.1/"],
    ["a public IPv6", "https://[2001:db8::1]/", "https://[2001:db8::1]/"],
    ["a name merely containing local", "https://localhost.example.com/", "https://localhost.example.com/"],
  ];
  it.each(kept)("%s", (_name, href, expected) => {
    expect(markdownLink(href)).toBe(expected);
  });

  const refused: Array<[string, string]> = [
    ["a user name", "https://user@example.com/"],
    ["a password", "https://u:p@example.com/"],
    ["localhost", "https://localhost/"],
    ["*.localhost", "https://api.localhost/"],
    ["*.local", "http://printer.local/"],
    ["0.0.0.0", "http://0.0.0.0/"],
    ["loopback", "http://127.0.0.1/"],
    ["10/8", "https://10.1.2.3/"],
    ["172.16/12", "https://172.31.255.255/"],
    ["192.168/16", "https://192.168.1.1/"],
    ["169.254/16", "https://169.254.169.254/latest"],
    ["100.64/10", "https://100.64.0.1/"],
    ["0/8", "https://0.1.2.3/"],
    ["::1", "https://[::1]/"],
    ["fe80::", "https://[fe80::1]/"],
    ["fc00::", "https://[fc00::1]/"],
    ["fd00:: (unique-local)", "https://[fd12:3456::1]/"],
    ["IPv4-mapped loopback", "https://[::ffff:127.0.0.1]/"],
    ["IPv4-mapped private", "https://[::ffff:192.168.0.1]/"],
    ["hex and short forms", "http://0x7f.1/"],
    ["a shortened loopback", "http://127.1/"],
    ["an all-digit host", "http://2130706433/"],
    ["an all-digit public-looking host", "http://134744072/"],
    ["file:", "file:///etc/passwd"],
    ["javascript:", "javascript:alert(1)"],
    ["relative", "/settings"],
  ];
  it.each(refused)("%s is refused", (_name, href) => {
    expect(markdownLink(href)).toBeNull();
  });
});

describe("rendering", () => {
  it("a safe link opens through open_external, never by navigation", async () => {
    const host = installFakeHost({ answers: { open_external: null } });
    render(<Markdown text="See [the filing](http://example.com/f)." />);
    const link = screen.getByRole("link", { name: "the filing" });
    expect(link.getAttribute("href")).toBe("https://example.com/f");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await settle();
    expect(host.calls.filter((c: { cmd: string }) => c.cmd === "open_external").map((c: { args: unknown }) => c.args)).toEqual([
      { url: "https://example.com/f" },
    ]);
  });

  it("a local link renders as its text", () => {
    const { container } = render(<Markdown text="[router](http://192.168.1.1/admin)" />);
    expect(screen.queryByRole("link")).toBeNull();
    expect(container.textContent).toBe("router");
  });

  it("an image is described, never fetched", () => {
    const { container } = render(<Markdown text={"![chart](https://cdn.example/c.png) and ![](https://cdn.example/d.png)"} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe(
      `chart (image source: https://cdn.example/c.png) and ${IMAGE_NOT_DISPLAYED} (image source: https://cdn.example/d.png)`,
    );
  });

  it("raw HTML shows as text", () => {
    const { container } = render(<Markdown text={'<script>alert(1)</script>\n\nhi <b onclick="x()">bold</b>'} />);
    expect(container.querySelector("script, b")).toBeNull();
    expect(container.textContent).toContain("<script>alert(1)</script>");
    expect(container.textContent).toContain('<b onclick="x()">');
  });

  it("headings stop at level 4 and lists flatten below two levels", () => {
    const { container } = render(<Markdown text={"##### five\n\n###### six\n\n- a\n  - b\n    - c\n      - d\n- e"} />);
    expect([...container.querySelectorAll("h4")].map((h) => h.textContent)).toEqual(["five", "six"]);
    expect(container.querySelector("h5, h6")).toBeNull();
    expect(container.querySelector("ul ul ul")).toBeNull();
    const inner = [...container.querySelectorAll("ul ul > li")].map((li) => li.textContent);
    expect(inner).toEqual(["b", "c", "d"]);
  });

  it("a table is announced with its rows and numeric cells take their sign's tone", () => {
    const { container } = render(<Markdown text={"| Stock | Move | Note |\n|---|---:|---|\n| TCS | +2.1% | up |\n| INFY | −1,234.50 | down |\n| HDFC | ₹ 1,00,000 | flat |"} />);
    expect(screen.getByRole("table", { name: "Table, 3 rows" })).toBeTruthy();
    const tones = [...container.querySelectorAll("tbody td")].map((td) => td.className || "-");
    expect(tones).toEqual(["-", "md-num md-num--up", "-", "-", "md-num md-num--down", "-", "-", "md-num md-num--flat", "-"]);
  });

  const tones: Array<[string, ReturnType<typeof numericTone>]> = [
    ["+5", "up"], ["-5", "down"], ["(5)", "down"], ["5%", "flat"], ["$ 1,000.00", "flat"], ["5 shares", null], ["-", null], ["", null],
  ];
  it.each(tones)("the cell %j is %s", (text, tone) => {
    expect(numericTone(text)).toBe(tone);
  });

  it("a code block has its copy button and copies its code", async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async (t: string) => void writes.push(t) }, configurable: true });
    render(<Markdown text={"```python extra\nprint(1)\n```"} />);
    expect(screen.getByText("python")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Copy this code block" }));
    await settle();
    expect(writes).toEqual(["print(1)"]);
  });
});

describe("the page's source", () => {
  it("never sets HTML from a string", () => {
    const root = path.resolve(__dirname, "../../src");
    const offenders: string[] = [];
    const walk = (dir: string) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (/\.(ts|tsx|js|mjs)$/.test(entry.name)) {
          const text = fs.readFileSync(full, "utf8");
          if (/dangerouslySetInnerHTML|\binnerHTML\s*(?:\+?=)(?!=)|\bouterHTML\s*(?:\+?=)(?!=)|insertAdjacentHTML/.test(text)) {
            offenders.push(path.relative(root, full));
          }
        }
      }
    };
    walk(root);
    expect(offenders).toEqual([]);
  });

  it("the check itself catches the forms it looks for", () => {
    const pattern = /dangerouslySetInnerHTML|\binnerHTML\s*(?:\+?=)(?!=)|\bouterHTML\s*(?:\+?=)(?!=)|insertAdjacentHTML/;
    expect(["el.innerHTML = x", "el.innerHTML+=x", "<div dangerouslySetInnerHTML={{__html: x}} />"].every((s) => pattern.test(s))).toBe(true);
    expect(pattern.test("if (el.innerHTML === '') {}")).toBe(false);
  });
});

describe("direction controls the answer quotes", () => {
  // [row, answer, the isolated runs, a text after them that stays outside every isolate]
  const rows: Array<[string, string, string[], string]> = [
    ["an unclosed RLO in quotes", "You wrote “abc\u202Edef”, which means 42.", ["\u202Edef"], "”, which means 42."],
    ["an unclosed LRI in quotes", "You wrote “\u2066abc”, which means 42.", ["\u2066abc"], "”, which means 42."],
    ["an unclosed RLO in a bare word", "You wrote abc\u202Edef and then more.", ["\u202Edef"], " and then more."],
    ["a closed override spanning words", "Say \u202Eab cd\u202C please.", ["\u202Eab cd\u202C"], " please."],
    ["an isolate closing an override inside it", "x \u2067a \u202Eb\u2069 tail", ["\u2067a \u202Eb\u2069"], " tail"],
    ["in emphasis", "*abc\u202Edef* then plain", ["\u202Edef"], " then plain"],
    ["in a code span", "`abc\u202Edef` then plain", ["\u202Edef"], " then plain"],
  ];
  it.each(rows)("%s", (row, answer, isolated, after) => {
    const { container } = render(<Markdown text={answer} />);
    const runs = [...container.querySelectorAll("bdi")];
    expect(
      runs.map((b) => b.textContent),
      row,
    ).toEqual(isolated);
    const paragraph = container.querySelector("p") as HTMLElement;
    expect(paragraph.textContent, `${row}: the text is kept whole`).toBe(answer.replace(/[*`]/g, ""));
    expect(paragraph.textContent?.endsWith(after), row).toBe(true);
    for (const b of runs) expect(b.textContent?.includes(after.trim()), `${row}: the text after stays outside`).toBe(false);
  });

  it("an answer without direction controls has no isolates", () => {
    const { container } = render(<Markdown text={"Plain **text** with “quotes”."} />);
    expect(container.querySelectorAll("bdi").length).toBe(0);
  });
});

describe("texts the answer shows whole", () => {
  it.each(WHOLE_TEXTS)("%s: every character is drawn", (row, text) => {
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector("p")?.textContent, row).toBe(text);
  });

  // [row, answer, the isolated runs]
  const nested: [string, string, string[]][] = [
    ["overrides inside an override", `${RLO}a ${RLO}b${PDF} c${PDF} d`, [`${RLO}a ${RLO}b${PDF} c${PDF}`]],
    ["isolates inside an isolate", `${LRI}a ${LRI}b${PDI} c${PDI} d`, [`${LRI}a ${LRI}b${PDI} c${PDI}`]],
  ];
  it.each(nested)("%s: the outer run ends at its own closer", (row, answer, runs) => {
    const { container } = render(<Markdown text={answer} />);
    expect(isolatedTexts(container), row).toEqual(runs);
    expect(container.querySelector("p")?.textContent, row).toBe(answer);
  });
});

describe("texts of the answer inside lines of ours", () => {
  // [row, answer, the text the line of ours must show outside any isolate]
  const rows: [string, string, string][] = [
    ["an image's description with an RLO", `See ![${RLO}evil](https://img.example/a.png) and the rest`, " (image source: https://img.example/a.png)"],
    ["an image's description with an LRI", `See ![${LRI}evil](https://img.example/a.png) and the rest`, " (image source: https://img.example/a.png)"],
    ["a code block's language with an RLO", `\`\`\`${RLO}py\nx = 1\n\`\`\``, "Copy"],
    ["a code block's language with an LRI", `\`\`\`${LRI}py\nx = 1\n\`\`\``, "Copy"],
  ];
  it.each(rows)("%s turns nothing around it", (row, answer, ours) => {
    const { container } = render(<Markdown text={answer} />);
    expect(leakingTexts(container), row).toEqual([]);
    const name = isolatedTexts(container).find((t) => t.includes("py") || t.includes("evil"));
    expect(name, `${row}: held in an isolate`).toMatch(/^[\u202E\u2066](evil|py)$/u);
    expect(container.textContent, row).toContain(ours);
    if (answer.startsWith("See")) expect(container.querySelector("p")?.textContent?.endsWith(" and the rest"), row).toBe(true);
  });
});
