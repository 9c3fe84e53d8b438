// End-to-end test of the read console: seeds a stats store, starts the real `tolv-mgr serve`
// over it on a loopback port, and drives Debian's Chromium through playwright-core.
//
// Checks: every view opens and fills without console errors; the page only ever sends GET
// requests to the host that served it; the Topology view draws a non-empty canvas and expands
// an aggregate from the keyboard; the theme choice survives a reload. A screenshot of each
// view is written to TOLV_E2E_OUT for a person to look at.
//
// Environment: TOLV_MGR_BIN (the program), TOLV_E2E_SEED_BIN (the seeding tool), TOLV_E2E_OUT
// (screenshot folder), optionally TOLV_SOURCE_DIR (source root holding node_modules),
// TOLV_E2E_CHROMIUM (browser, default /usr/bin/chromium) and TOLV_E2E_KEEP=1 (keep the temp dir).

import { spawn, execFile } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_ROOT = process.env.TOLV_SOURCE_DIR || path.resolve(HERE, '../../../..');
// Every wait below ends as soon as what it waits for holds, so the room costs nothing on a quiet
// machine; in two whole parallel ctest runs on two cores the run took over 110 s where it takes
// 21 s alone. The whole budget stays under the ctest timeout (CMakeLists.txt): the watchdog reports.
const TOTAL_BUDGET_MS = 600_000;
const STEP_TIMEOUT_MS = 60_000;
const BROWSER = process.env.TOLV_E2E_CHROMIUM || '/usr/bin/chromium';
const E2E_TOKEN = 'e2e-control-token-0123456789';
const HOSTED_NAME = 'Hosted Alpha';
const VIEWS = ['overview', 'resources', 'connects', 'estates', 'pipeline', 'topology', 'activity', 'lexicon',
  'lattice', 'configuration'];

// ---- small harness ---------------------------------------------------------------------------

const results = [];
function record(name, ok, detail = '') {
  results.push({ name, ok, detail });
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ` — ${detail}` : ''}`);
}
async function check(name, fn) {
  try {
    const detail = await fn();
    record(name, true, typeof detail === 'string' ? detail : '');
  } catch (err) {
    record(name, false, err?.message ?? String(err));
  }
}
function assert(cond, message) {
  if (!cond) throw new Error(message);
}
function requireEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`environment variable ${name} is not set`);
  return v;
}
function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
    }),
  ]);
}

// ---- PNG reading (enough for the browser's own screenshots) ----------------------------------

function decodePng(buf) {
  const sig = '89504e470d0a1a0a';
  assert(buf.subarray(0, 8).toString('hex') === sig, 'not a PNG');
  let off = 8;
  let width = 0, height = 0, colorType = 0, depth = 0, interlace = 0;
  const idat = [];
  while (off < buf.length) {
    const len = buf.readUInt32BE(off);
    const type = buf.toString('latin1', off + 4, off + 8);
    const data = buf.subarray(off + 8, off + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      depth = data[8];
      colorType = data[9];
      interlace = data[12];
    } else if (type === 'IDAT') {
      idat.push(data);
    } else if (type === 'IEND') {
      break;
    }
    off += 12 + len;
  }
  assert(depth === 8 && interlace === 0 && (colorType === 2 || colorType === 6),
    `unsupported PNG (depth ${depth}, colour type ${colorType}, interlace ${interlace})`);
  const bpp = colorType === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? line[i - bpp] : 0;
      const b = prev[i];
      const c = i >= bpp ? prev[i - bpp] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      out[(y * width + x) * 4] = line[x * bpp];
      out[(y * width + x) * 4 + 1] = line[x * bpp + 1];
      out[(y * width + x) * 4 + 2] = line[x * bpp + 2];
      out[(y * width + x) * 4 + 3] = bpp === 4 ? line[x * bpp + 3] : 255;
    }
    prev = line;
  }
  return { width, height, rgba: out };
}

// Pixels clearly brighter than the stage's near-black background.
function litPixels(png) {
  let lit = 0;
  const colours = new Set();
  for (let i = 0; i < png.rgba.length; i += 4) {
    const r = png.rgba[i], g = png.rgba[i + 1], b = png.rgba[i + 2];
    if (r + g + b > 120) {
      lit++;
      colours.add(((r >> 5) << 6) | ((g >> 5) << 3) | (b >> 5));
    }
  }
  return { lit, colours: colours.size };
}

// ---- processes -------------------------------------------------------------------------------

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function runSeed(seedBin, storePath) {
  return new Promise((resolve, reject) => {
    execFile(seedBin, [storePath], { timeout: STEP_TIMEOUT_MS }, (err, stdout, stderr) => {
      if (err) reject(new Error(`seeding failed: ${err.message} ${stderr}`));
      else resolve(JSON.parse(stdout.trim().split('\n').pop()));
    });
  });
}

function startServer(bin, env) {
  const child = spawn(bin, ['serve'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  const ready = new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /tolv-mgr: resident host serving \(HTTP :(\d+)\)/.exec(stderr);
      if (m) resolve(Number(m[1]));
    });
    child.stdout.resume();
    child.once('exit', (code, signal) => reject(new Error(`server exited early (${code ?? signal}): ${stderr.trim()}`)));
    child.once('error', reject);
  });
  return { child, ready, stderr: () => stderr };
}

async function stopServer(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, 'exit');
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
  await exited.catch(() => {});
  clearTimeout(timer);
}

// ---- main ------------------------------------------------------------------------------------

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-e2e-'));
let server = null;
let context = null;

async function cleanup() {
  if (context) await withTimeout(context.close(), 10_000, 'closing the browser').catch(() => {});
  context = null;
  await stopServer(server?.child);
  if (process.env.TOLV_E2E_KEEP !== '1') fs.rmSync(tmp, { recursive: true, force: true });
}

const watchdog = setTimeout(async () => {
  record(`whole run within ${TOTAL_BUDGET_MS} ms`, false, 'time budget exceeded');
  await cleanup().catch(() => {});
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exit(1);
}, TOTAL_BUDGET_MS);

async function main() {
  const mgrBin = requireEnv('TOLV_MGR_BIN');
  const seedBin = requireEnv('TOLV_E2E_SEED_BIN');
  const outDir = requireEnv('TOLV_E2E_OUT');
  fs.mkdirSync(outDir, { recursive: true });
  for (const f of fs.readdirSync(outDir)) if (f.endsWith('.png')) fs.rmSync(path.join(outDir, f));

  const require = createRequire(path.join(SOURCE_ROOT, 'package.json'));
  let chromium;
  try {
    ({ chromium } = require('playwright-core'));
  } catch (err) {
    throw new Error(`playwright-core not found under ${SOURCE_ROOT}/node_modules (run npm ci there): ${err.message}`);
  }
  assert(fs.existsSync(BROWSER), `no browser at ${BROWSER}`);

  // 1. Seed the store and start the real host over it.
  const storePath = path.join(tmp, 'store', 'stats.db');
  const seeded = await runSeed(seedBin, storePath);
  const closedPort = await freePort();
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (/^(TOLV_MGR_|TOLVANE_|OVRA_|LATTICE_)/.test(k)) delete env[k];
  Object.assign(env, {
    TOLV_MGR_STORE: storePath,
    TOLV_MGR_HTTP_PORT: '0',
    TOLV_MGR_CONTROL_SOCKET: path.join(tmp, 'control.sock'),
    TOLV_MGR_ESTATES_DIR: path.join(tmp, 'estates'),
    TOLVANE_DATA_DIR: path.join(tmp, 'data'),
    XDG_DATA_HOME: path.join(tmp, 'xdg'),
    OVRA_MCP_API_BASE: `http://127.0.0.1:${closedPort}`,
    TOLV_MGR_CONTROL_TOKEN: E2E_TOKEN,
  });
  server = startServer(mgrBin, env);
  const port = await withTimeout(server.ready, STEP_TIMEOUT_MS, 'server start');
  const origin = `http://127.0.0.1:${port}`;
  await check('port file names the bound port', () => {
    const text = fs.readFileSync(path.join(tmp, 'data', 'mgr.port'), 'utf8');
    assert(text === `${port}\n`, `mgr.port holds ${JSON.stringify(text)}, expected ${port}`);
  });

  // An estate hosted by this host, provisioned before the browser starts (the page itself only reads).
  await check('an in-memory estate is provisioned', async () => {
    const reply = await fetch(`${origin}/api/control/estate/provision`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${E2E_TOKEN}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ estateName: HOSTED_NAME, kind: 'LocusOnly', backend: 'InMemory', zoomWindowLow: 0,
        zoomWindowHigh: 0, frameworkProfile: '', syncMode: 'None', owner: 'e2e' }),
    });
    const body = await reply.json();
    assert(reply.status === 200 && body.ok === true, `provision answered ${reply.status} ${JSON.stringify(body)}`);
  });

  // 2. A fresh browser profile, every request and console message watched.
  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath: BROWSER,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      '--enable-unsafe-swiftshader'],
    viewport: { width: 1440, height: 900 },
    timeout: STEP_TIMEOUT_MS,
  });
  context.setDefaultTimeout(STEP_TIMEOUT_MS);
  const page = context.pages()[0] ?? (await context.newPage());

  let currentStep = 'load';
  const consoleErrors = [];
  const foreign = [];
  let inflight = 0;
  let lastNetwork = Date.now();
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push({ step: currentStep, text: msg.text(), at: msg.location()?.url ?? '' });
  });
  page.on('pageerror', (err) => consoleErrors.push({ step: currentStep, text: `uncaught: ${err.message}` }));
  context.on('request', (req) => {
    const url = req.url();
    if (!/^(data|blob|about):/.test(url)) {
      if (new URL(url).origin !== origin) foreign.push(`${req.method()} ${url} (${currentStep})`);
      else if (req.method() !== 'GET') foreign.push(`${req.method()} ${url} (${currentStep})`);
    }
    inflight++;
    lastNetwork = Date.now();
  });
  const settled = () => {
    inflight = Math.max(0, inflight - 1);
    lastNetwork = Date.now();
  };
  context.on('requestfinished', settled);
  context.on('requestfailed', settled);
  page.on('websocket', (ws) => foreign.push(`websocket ${ws.url()} (${currentStep})`));

  // Waits until no request has been open for a moment (bounded; the Overview polls every 5 s).
  async function networkQuiet(quietMs = 400, maxMs = 6000) {
    const start = Date.now();
    while (Date.now() - start < maxMs) {
      if (inflight === 0 && Date.now() - lastNetwork >= quietMs) return;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  const shot = (name, opts = {}) => page.screenshot({ path: path.join(outDir, `${name}.png`), ...opts });
  const text = (sel) => page.locator(sel).innerText();

  // Each view: show it, wait for its own content, check what the seed put there, take a picture.
  const viewChecks = {
    async overview() {
      await page.waitForFunction(() => document.getElementById('status-text')?.textContent === 'RUNNING');
      await page.waitForFunction(() => document.querySelectorAll('#ov-cards > *').length === 6);
      assert((await text('#tag-monitoring')) === 'ON', 'monitoring tag is not ON');
      const cards = await text('#ov-cards');
      assert(cards.includes(seeded.events.toLocaleString('en-US')) || cards.includes(String(seeded.events)),
        `the Events card does not show ${seeded.events}: ${cards.replace(/\s+/g, ' ')}`);
      await page.waitForFunction(() => document.querySelectorAll('#ov-volume *').length > 3);
      const estates = await text('#ov-estates');
      assert(!estates.includes('no estate activity'), 'Busiest Estates is empty');
      assert(!(await text('#ov-observers')).includes('no observer activity'), 'Top Observers is empty');
    },
    async resources() {
      await page.waitForFunction(() => document.querySelectorAll('#res-body tbody tr').length >= 3);
      const body = await text('#res-body');
      assert(body.includes('scratch'), 'estate "scratch" missing from Resources');
    },
    async connects() {
      await page.waitForFunction(() => document.querySelectorAll('#con-body tbody tr').length > 0);
      const body = await text('#con-body');
      for (const d of seeded.dropboxes) assert(body.includes(d), `dropbox ${d} missing from Connects`);
    },
    async estates() {
      await page.waitForFunction(() => document.getElementById('est-body')?.childElementCount > 0);
      const body = await text('#est-body');
      assert(body.includes('EXTERNAL REPORTERS'), 'the event estates are not listed as external reporters');
      assert(!body.includes('estates unreachable'), body.slice(0, 200));
      assert(body.includes(HOSTED_NAME), `the hosted estate's card is missing: ${body.slice(0, 300)}`);
    },
    async pipeline() {
      await page.waitForFunction(() => document.querySelectorAll('#pipe-estate option').length >= 4);
      await page.waitForFunction(() => document.getElementById('pipe-flow')?.childElementCount > 0);
      const queue = await text('#pipe-queue');
      assert(!queue.includes('no queue data'), 'no queue data although queue metrics were seeded');
      assert(!(await text('#pipe-flow')).includes('unreachable'), 'recent flow failed');
    },
    async topology() {
      await page.waitForFunction(() => (window.__tolvTopologyMetrics?.firstFrameMs ?? null) !== null, null,
        { timeout: STEP_TIMEOUT_MS });
      await page.waitForFunction(() => document.querySelector('#topo-canvas-host canvas') !== null);
      assert((await text('#topo-structure')).startsWith('continuous'), 'structure tag is not "continuous"');
      assert(await page.locator('#topo-pending').isHidden(), 'the pending overlay is shown over a real snapshot');
      // Let the layout run a little, then read the canvas' own pixels.
      await page.waitForFunction(() => (window.__tolvTopologyMetrics?.frameCount ?? 0) >= 60, null,
        { timeout: STEP_TIMEOUT_MS });
      const png = decodePng(await page.locator('#topo-canvas-host canvas').screenshot());
      const { lit, colours } = litPixels(png);
      assert(lit >= 150, `the topology canvas is (nearly) empty: ${lit} lit pixels of ${png.width}×${png.height}`);
      const m = await page.evaluate(() => window.__tolvTopologyMetrics);
      assert(m.level === 'estate', `level is ${m.level}, expected estate`);
      // Every seeded community holds 20 memories or more: none may be filed as a fragment.
      const picker = await text('#topo-picker');
      assert(picker.trim() !== '' && !/\bfragments\b/.test(picker),
        `content picker: ${picker.replace(/\s+/g, ' ').slice(0, 200)}`);
      return `${lit} lit pixels, ${colours} colour buckets, first frame ${m.firstFrameMs} ms, fetch ${m.fetchMs} ms`;
    },
    async activity() {
      await page.waitForFunction(() => document.querySelectorAll('#act-body tbody tr').length >= 20);
      // Against this host the stream request gets plain JSON, so the tail ends at "reconnecting".
      await page.waitForFunction(() => document.getElementById('act-live-tag')?.textContent === 'reconnecting');
      const row = page.locator('#act-body tbody tr').first();
      await row.click();
      assert((await row.getAttribute('aria-expanded')) === 'true', 'a clicked row is not expanded');
      await page.waitForFunction(() => document.querySelectorAll('#act-body tbody tr').length >= 21);
    },
    async lexicon() {
      await page.waitForFunction(() => document.getElementById('lex-body')?.childElementCount > 0);
      const body = await text('#lex-body');
      assert(!body.includes('unreachable'), body.slice(0, 200));
      assert(body.includes('Acceptance Matrix') || /acceptance matrix/i.test(body), 'no acceptance matrix');
      assert(body.includes('learnedReference'), 'noun learnedReference missing');
    },
    async lattice() {
      await page.waitForFunction(() => document.getElementById('lat-body')?.childElementCount > 0);
      const body = await text('#lat-body');
      assert(!body.includes('unreachable'), body.slice(0, 200));
      assert(body.includes('requires OVRA_MCP'), 'without a daemon the lattice index should read "requires OVRA_MCP"');
    },
    async configuration() {
      await page.waitForFunction(() => /ON|OFF/.test(document.getElementById('cfg-body')?.innerText ?? ''));
      const body = await text('#cfg-body');
      assert(body.includes('loopback HTTP/1.1'), 'transport line missing');
      assert(body.includes('604800') || body.includes('604,800'), 'retention window missing');
    },
  };

  await page.goto(`${origin}/`, { waitUntil: 'load', timeout: STEP_TIMEOUT_MS });
  await check('page title', async () => {
    const title = await page.title();
    assert(title === 'tolv-mgr · Read Console', `title is ${JSON.stringify(title)}`);
  });

  for (const [i, view] of VIEWS.entries()) {
    currentStep = view;
    const before = consoleErrors.length;
    await check(`view ${view} opens and fills`, async () => {
      if (view !== 'overview') await page.click(`.nav-button[data-view="${view}"]`);
      await page.waitForSelector(`#view-${view}:not([hidden])`, { state: 'visible' });
      const pressed = await page.locator(`.nav-button[data-view="${view}"]`).getAttribute('aria-current');
      assert(pressed === 'page', 'its navigation button is not marked current');
      const detail = await viewChecks[view]();
      await networkQuiet();
      await shot(`${String(i + 1).padStart(2, '0')}-${view}`, { fullPage: view !== 'topology' });
      return detail;
    });
    await check(`view ${view} has no console errors`, async () => {
      const mine = consoleErrors.slice(before);
      assert(mine.length === 0, mine.map((e) => `${e.text} ${e.at}`).join(' | '));
    });
  }

  // Topology again: expand the central community from the keyboard (Enter picks the aggregate
  // nearest the centre), which asks for the community level with that focus.
  currentStep = 'topology-expand';
  await check('topology expands an aggregate from the keyboard', async () => {
    await page.click('.nav-button[data-view="topology"]');
    await page.waitForFunction(() => (window.__tolvTopologyMetrics?.firstFrameMs ?? null) !== null
      && window.__tolvTopologyMetrics.level === 'estate', null, { timeout: STEP_TIMEOUT_MS });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__tolvTopologyMetrics?.level === 'community', null, { timeout: STEP_TIMEOUT_MS });
    const m = await page.evaluate(() => window.__tolvTopologyMetrics);
    await page.waitForTimeout(800);
    await networkQuiet();
    await shot('11-topology-expanded');
    return `focus ${m.focusKey}`;
  });
  // Once more: the central community is expanded now, so Enter takes the nearest of its folds
  // and the scene gains that fold's memories.
  await check('topology expands a fold to its memories', async () => {
    const before = await page.evaluate(() => window.__tolvTopologyMetrics?.level);
    assert(before === 'community', `not at the community level (${before})`);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__tolvTopologyMetrics?.level === 'local', null, { timeout: STEP_TIMEOUT_MS });
    const m = await page.evaluate(() => window.__tolvTopologyMetrics);
    await page.waitForTimeout(800);
    await networkQuiet();
    const png = decodePng(await page.locator('#topo-canvas-host canvas').screenshot());
    const { lit } = litPixels(png);
    await shot('12-topology-local');
    return `focus ${m.focusKey}, ${lit} lit pixels`;
  });

  // Theme: the choice is stored and applied before the first paint of the next load.
  currentStep = 'theme';
  await check('theme choice survives a reload', async () => {
    await page.click('.nav-button[data-view="overview"]');
    const initial = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    assert(initial !== 'light', 'the page did not start dark');
    await page.click('#theme-toggle');
    assert((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'light',
      'the toggle did not switch to light');
    assert((await page.evaluate(() => localStorage.getItem('tolvmgr-theme'))) === 'light', 'light not stored');
    await page.reload({ waitUntil: 'load' });
    assert((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === 'light',
      'light theme lost on reload');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.waitForFunction(() => document.getElementById('status-text')?.textContent === 'RUNNING');
    await networkQuiet();
    await shot('13-overview-light', { fullPage: true });
    await page.click('.nav-button[data-view="topology"]');
    await page.waitForFunction(() => (window.__tolvTopologyMetrics?.frameCount ?? 0) >= 30, null, { timeout: STEP_TIMEOUT_MS });
    await shot('14-topology-light');
    await page.click('#theme-toggle');
    assert((await page.evaluate(() => localStorage.getItem('tolvmgr-theme'))) === 'dark', 'dark not stored');
    await page.reload({ waitUntil: 'load' });
    assert((await page.evaluate(() => document.documentElement.getAttribute('data-theme'))) === null,
      'dark theme lost on reload');
    return `light body background ${bg}`;
  });
  await check('no console errors after the views', async () => {
    const late = consoleErrors.filter((e) => !VIEWS.includes(e.step));
    assert(late.length === 0, late.map((e) => `[${e.step}] ${e.text}`).join(' | '));
  });

  await networkQuiet();
  await check('only GET requests to the serving host', async () => {
    assert(foreign.length === 0, foreign.slice(0, 10).join(' | '));
  });
  await check('the server stayed up', async () => {
    const c = server.child;
    assert(c.exitCode === null && c.signalCode === null, `server ended (${c.exitCode ?? c.signalCode})`);
  });
}

let fatal = null;
try {
  await main();
} catch (err) {
  fatal = err;
  record('test run', false, err?.stack ?? String(err));
} finally {
  clearTimeout(watchdog);
  const serverLog = server?.stderr() ?? '';
  await cleanup().catch(() => {});
  if (results.some((r) => !r.ok) && serverLog.trim()) {
    console.log(`server stderr (last lines):\n${serverLog.trim().split('\n').slice(-20).join('\n')}`);
  }
}
const failed = results.filter((r) => !r.ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed > 0 || fatal ? 1 : 0);
