// Screenshots of the interface's main states, for a person to look at after a
// run: PNG files in $TARN_WEB_SHOTS, by default build/web-shots/<suite>/ of
// the repository. Never committed.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export function shotsDir(suite) {
  const dir = process.env.TARN_WEB_SHOTS || path.join(repo, "build", "web-shots", suite);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

/** Saves the page as <dir>/<name>.png; answers the file's path. */
export async function saveShot(page, suite, name) {
  const file = path.join(shotsDir(suite), `${name}.png`);
  await page.screenshot({ path: file, animations: "disabled" });
  return file;
}
