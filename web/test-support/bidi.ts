// What a shown text does to the direction of the text after it, read here
// without the page's own code, so a test can say that nothing of the core's
// turns around what follows it.

export const RLO = "\u202E";
export const PDF = "\u202C";
export const LRI = "\u2066";
export const PDI = "\u2069";

/**
 * Texts to be shown whole, every character: tails of one and more characters,
 * runs at the start and at the end, adjacent runs.
 */
export const WHOLE_TEXTS: [row: string, text: string][] = [
  ["a one-character tail after a closed run", `${RLO}ab${PDF}!`],
  ["a longer tail after a closed run", `${RLO}ab${PDF} and the rest`],
  ["a one-character tail after an unclosed run", `x ${LRI}ab ?`],
  ["a one-character tail after a run ended by a bracket", `(${RLO}ab)`],
  ["a run at the start, open to the end", `${RLO}abc`],
  ["a run at the end", `say ${LRI}abc${PDI}`],
  ["an opener as the last character", `text${RLO}`],
  ["adjacent closed runs", `${RLO}a${PDF}${LRI}b${PDI}${RLO}c${PDF}`],
  ["adjacent runs with one character between", `${RLO}a${PDF}x${LRI}b${PDI}y`],
  ["an unclosed run after a closed one", `${LRI}a${PDI}${RLO}b c`],
  ["stray closers", `a${PDF} b${PDI} c`],
  ["no control at all", "plain words"],
];

/** How many direction runs `text` leaves open at its end, paired the way the bidirectional algorithm pairs them. */
export function runsLeftOpen(text: string): number {
  const open: ("embedding" | "isolate")[] = [];
  for (const c of text) {
    if ("\u202A\u202B\u202D\u202E".includes(c)) open.push("embedding");
    else if ("\u2066\u2067\u2068".includes(c)) open.push("isolate");
    else if (c === PDF && open.at(-1) === "embedding") open.pop();
    else if (c === PDI && open.includes("isolate")) open.length = open.lastIndexOf("isolate");
  }
  return open.length;
}

/**
 * The texts under `root` that leave a direction run open past their own end,
 * outside any isolating element (which ends such a run): each would turn
 * around what the page shows after it.
 */
export function leakingTexts(root: Element): string[] {
  const leaks: string[] = [];
  const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    const holder = node.parentElement?.closest("bdi, [dir]");
    if (holder && (holder === root || root.contains(holder))) continue;
    if (runsLeftOpen(node.data) > 0) leaks.push(node.data);
  }
  return leaks;
}

/** The texts of the isolating elements under `root`. */
export const isolatedTexts = (root: Element): string[] => [...root.querySelectorAll("bdi")].map((b) => b.textContent ?? "");
