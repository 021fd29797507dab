// Page benchmark: the time to apply one snapshot of 1,000 games (a search active, a job running)
// and lay the page out again, in chromium; and the size of the page's script and style sheet.
// Usage: node bench/run.js [games (1000)]
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { DIST, game, launch, open_page, serve, snapshot } from '../tests/views/harness.js';

const GAMES = Number(process.argv[2] ?? 1000);
const ROUNDS = 100;

function games_at(round) {
  return Array.from({ length: GAMES }, (_, i) => {
    const slug = `game-${String(i).padStart(4, '0')}`;
    const over = { slug, name: `Game ${String(i).padStart(4, '0')} Quest` };
    if (i === 500) {
      over.status = 'downloading';
      over.progress = { kind: 'update', phase: 'downloading', done_bytes: round * 1_000_000, total_bytes: 200 * 1_000_000, rate: 2_500_000 };
    }
    return game(over);
  });
}

const site = await serve();
const browser = await launch();
// The page opens empty and then receives the library as an event: a start-up script holding
// 10,000 games would outlast the harness's time-out for the page load.
const b = await open_page(browser, site.url, { initial: snapshot({ games: [] }) });
b.page.setDefaultTimeout(120_000);  // drawing 10,000 rows the first time takes seconds on a busy machine
await b.emit(snapshot({ games: games_at(0) }));
await b.page.locator('.game-row').first().waitFor();
await b.page.fill('input[type=search]', 'quest');
await b.page.click('.game-row:has-text("Game 0500")');

// Each round is a fresh whole snapshot (new objects, as a parsed event payload is), made before
// the clock starts.
const times = await b.page.evaluate(async ({ base, rounds }) => {
  const out = [];
  for (let r = 1; r <= rounds; r++) {
    const s = structuredClone(base);
    s.games[500].progress.done_bytes = r * 1_000_000;
    const t0 = performance.now();
    window.__emit(s);
    for (let i = 0; i < 4; i++) await new Promise(queueMicrotask);
    void document.body.offsetHeight;
    out.push(performance.now() - t0);
  }
  return out;
}, { base: snapshot({ games: games_at(0) }), rounds: ROUNDS });
const label = await b.page.locator('.game-row:has-text("Game 0500") .state').textContent();
await browser.close();
site.server.close();

times.sort((x, y) => x - y);
const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(2);
console.log(`snapshot of ${GAMES} games applied and laid out: median ${q(0.5)} ms, p90 ${q(0.9)} ms, max ${q(1)} ms (last label ${label})`);

for (const file of fs.readdirSync(path.join(DIST, 'assets')).filter((f) => /^index-.*\.(js|css)$/.test(f))) {
  const bytes = fs.readFileSync(path.join(DIST, 'assets', file));
  const gz = zlib.gzipSync(bytes, { level: 9 }).length;
  console.log(`${file}: ${(bytes.length / 1024).toFixed(1)} KB raw, ${(gz / 1024).toFixed(1)} KB gzip`);
}
