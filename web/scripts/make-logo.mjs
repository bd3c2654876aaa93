#!/usr/bin/env node
// Draws the Tarn Agent mark (a mountain over a still lake inside a rounded
// square) and writes public/logo.png (256 × 256 RGBA) and the host's raw
// 32 × 32 RGBA window icon (src/app/window_icon.inc). Run by hand when the
// mark changes; both results are committed.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

const NIGHT = [18, 44, 56];
const SNOW = [236, 242, 238];
const ROCK = [92, 135, 140];
const WATER = [64, 160, 170];

// Colour of the mark at (x, y) in the unit square, or null outside it.
function shade(x, y) {
  const r = 0.2; // corner radius of the rounded square
  const cx = Math.min(Math.max(x, r), 1 - r);
  const cy = Math.min(Math.max(y, r), 1 - r);
  if ((x - cx) ** 2 + (y - cy) ** 2 > r * r) return null;
  const horizon = 0.62;
  if (y < horizon) {
    const peak = Math.abs(x - 0.5) * 1.25 + 0.22; // a triangle peaking at (0.5, 0.22)
    if (y >= peak) return y < peak + 0.09 && y < 0.4 ? SNOW : ROCK;
    return NIGHT;
  }
  const ripple = Math.floor((y - horizon) / 0.055);
  const inset = 0.16 + ripple * 0.06;
  if (ripple % 2 === 0 && x > inset && x < 1 - inset) return WATER;
  return NIGHT;
}

function render(size) {
  const samples = 4;
  const pixels = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let [r, g, b, a] = [0, 0, 0, 0];
      for (let sy = 0; sy < samples; sy++) {
        for (let sx = 0; sx < samples; sx++) {
          const colour = shade((px + (sx + 0.5) / samples) / size, (py + (sy + 0.5) / samples) / size);
          if (!colour) continue;
          r += colour[0]; g += colour[1]; b += colour[2]; a += 1;
        }
      }
      const o = (py * size + px) * 4;
      if (a > 0) {
        pixels[o] = Math.round(r / a);
        pixels[o + 1] = Math.round(g / a);
        pixels[o + 2] = Math.round(b / a);
      }
      pixels[o + 3] = Math.round((a / (samples * samples)) * 255);
    }
  }
  return pixels;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function png(size, pixels) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const rows = [];
  for (let y = 0; y < size; y++) rows.push(Buffer.from([0]), pixels.subarray(y * size * 4, (y + 1) * size * 4));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

fs.writeFileSync(path.join(web, "public/logo.png"), png(256, render(256)));

const icon = render(32);
const lines = ["// The window icon: 32 × 32 RGBA, row by row. Drawn by web/scripts/make-logo.mjs."];
for (let i = 0; i < icon.length; i += 16) {
  lines.push(Array.from(icon.subarray(i, i + 16), (b) => `0x${b.toString(16).padStart(2, "0")},`).join(" "));
}
fs.writeFileSync(path.join(web, "../src/app/window_icon.inc"), lines.join("\n") + "\n");
