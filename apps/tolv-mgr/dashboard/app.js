// tolv-mgr read console. Every panel is filled from GET requests to the host that served the page;
// nothing here changes state on the server. Texts that come from the API are always inserted as
// text nodes or attribute values, never parsed as markup.

import * as THREE from 'three';
import { OrbitControls } from '/OrbitControls.js';
import {
  EXPANSION_DEFAULTS, aggregateVisualStyle, dedediFieldPresentation, stableUnit, remapDetailCommunities,
  BoundedTTLCache, SemanticExpansionController, decodeGraphPayload, layoutScene, assignDepth, codeColour,
  desaturate, codeStatistics, lobeConfidenceText, buildMemoryQuery, buildAggregateQuery,
} from '/semantic-zoom.mjs?v=2';

const DASH = '—';
const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const $ = (id) => document.getElementById(id);
const reducedMotion = () => window.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;

// ---------------------------------------------------------------------------------------------
// DOM helpers

function h(tag, props = null, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = String(v);
      else if (k === 'style') for (const [sk, sv] of Object.entries(v)) el.style.setProperty(sk, sv);
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (v === true) el.setAttribute(k, '');
      else el.setAttribute(k, String(v));
    }
  }
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

const empty = (text) => h('div', { class: 'empty', text });
const errorLine = (prefix, err) => h('div', { class: 'error-line', text: `${prefix}${errorMessage(err)}` });
const errorMessage = (err) => (err && typeof err.message === 'string' ? err.message : String(err));
const rgbCss = (c, a = 1) => `rgba(${c[0]}, ${c[1]}, ${c[2]}, ${a})`;

// ---------------------------------------------------------------------------------------------
// Browser storage: an unavailable storage is simply ignored.

const storage = {
  get(key) {
    try { return window.localStorage.getItem(key); } catch { return null; }
  },
  set(key, value) {
    try { window.localStorage.setItem(key, value); } catch { /* ignored */ }
  },
};

// ---------------------------------------------------------------------------------------------
// Shared formats

const NOUN_LABELS = ['Drawer', 'Tunnel', 'KG Fact', 'Diary Entry', 'Proposal', 'Association', 'Learned Ref', 'Ambient Sample'];
const nounLabel = (n) => (Number.isInteger(n) && n >= 0 && n < NOUN_LABELS.length ? NOUN_LABELS[n] : `noun ${n}`);
const pad2 = (n) => String(n).padStart(2, '0');

function fmtUptime(seconds) {
  const s = isNum(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${pad2(Math.floor((s % 3600) / 60))}m`;
  return `${Math.floor(s / 60)}m ${pad2(s % 60)}s`;
}

function fmtBytes(n) {
  if (!isNum(n)) return DASH;
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

const parseTime = (iso) => (typeof iso === 'string' ? Date.parse(iso) : NaN);

function relAge(iso) {
  const t = parseTime(iso);
  if (Number.isNaN(t)) return DASH;
  const age = Math.max(0, (Date.now() - t) / 1000);
  if (age < 5) return 'just now';
  if (age < 60) return `${Math.floor(age)}s ago`;
  if (age < 3600) return `${Math.round(age / 60)}m ago`;
  return `${Math.round(age / 3600)}h ago`;
}

function clockOf(ms) {
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

function clockText(iso) {
  const t = parseTime(iso);
  return Number.isNaN(t) ? DASH : clockOf(t);
}

function hhmm(ms) {
  const d = new Date(ms);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

const grouped = (n) => (isNum(n) ? n.toLocaleString() : DASH);
const fixed = (n, digits) => (isNum(n) ? n.toFixed(digits) : DASH);
const whole = (n) => (isNum(n) ? String(Math.round(n)) : DASH);

// ---------------------------------------------------------------------------------------------
// Page state shared by the views

const state = {
  estateNames: new Map(),
  lastServer: null,
  view: null,
  seq: Object.create(null),
};

function estateName(id) {
  if (typeof id !== 'string' || id === '') return DASH;
  const name = state.estateNames.get(id);
  if (name) return name;
  return id.length > 8 ? `${id.slice(0, 8)}…` : id;
}

function hostedEntries(payload) {
  const hosted = payload?.admin?.hosted;
  return Array.isArray(hosted) ? hosted.filter((e) => e && typeof e === 'object') : [];
}

function updateEstateNames(payload) {
  state.estateNames = new Map();
  for (const e of hostedEntries(payload)) {
    if (typeof e.estateUUID === 'string' && typeof e.estateName === 'string') state.estateNames.set(e.estateUUID, e.estateName);
  }
}

const estateRows = (payload) => (Array.isArray(payload?.estates) ? payload.estates.filter((e) => e && typeof e === 'object') : []);
const eventRows = (payload) => (Array.isArray(payload?.events) ? payload.events.filter((e) => e && typeof e === 'object') : []);

// ---------------------------------------------------------------------------------------------
// Read requests

async function getJSON(path, { signal } = {}) {
  const res = await fetch(path, { method: 'GET', headers: { Accept: 'application/json' }, signal, cache: 'no-store' });
  if (!res.ok) throw new Error(`${path} → ${res.status}`);
  return res.json();
}

// Each render of a view takes a ticket; an answer that arrives after a newer render started is
// dropped so that a slow request never paints over a fresher one.
function ticket(view) {
  state.seq[view] = (state.seq[view] ?? 0) + 1;
  const mine = state.seq[view];
  return () => state.seq[view] === mine && state.view === view;
}

// ---------------------------------------------------------------------------------------------
// Dialogs

function focusables(root) {
  return [...root.querySelectorAll('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')]
    .filter((el) => !el.disabled && !el.hidden);
}

function openModal({ title, build, className = '' }) {
  const opener = document.activeElement;
  const titleId = `modal-title-${Math.random().toString(36).slice(2)}`;
  const dialog = h('div', { class: `modal ${className}`, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId, tabindex: '-1' },
    h('h2', { class: 'modal-title', id: titleId, text: title }));
  const backdrop = h('div', { class: 'modal-backdrop' }, dialog);
  let open = true;
  const onKey = (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      close();
    } else if (ev.key === 'Tab') {
      const items = focusables(dialog);
      if (items.length === 0) {
        ev.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      if (ev.shiftKey && document.activeElement === first) {
        ev.preventDefault();
        last.focus();
      } else if (!ev.shiftKey && document.activeElement === last) {
        ev.preventDefault();
        first.focus();
      }
    }
  };
  function close() {
    if (!open) return;
    open = false;
    document.removeEventListener('keydown', onKey, true);
    backdrop.remove();
    if (opener && typeof opener.focus === 'function' && document.contains(opener)) opener.focus();
  }
  backdrop.addEventListener('click', (ev) => { if (ev.target === backdrop) close(); });
  build(dialog, close);
  document.addEventListener('keydown', onKey, true);
  document.body.append(backdrop);
  const first = dialog.querySelector('[data-autofocus]') ?? focusables(dialog)[0] ?? dialog;
  first.focus();
  return { close, isOpen: () => open, dialog };
}

const EXPLAINER_PARAGRAPHS = [
  'Every memory that comes in gets a code — like the call number on a library book. Nearby numbers mean similar subjects, so related memories end up on the same shelf and can be found together.',
  'The computer picks the code by looking at the actual words in the text and matching them against a fixed, public list of about a thousand subjects. The same words always land on the same code — on every computer, with no guessing.',
  'Because the code comes from the words — not from what the item is “really about” — the label next to a code can look different from your topic. A note about your bakery’s budget might file under “Accounting + Bookkeeping,” because budget words dominate the text. That’s normal: the code is just the shelf where similar-sounding memories sit, and it still groups related things together.',
  'Want to dig into one memory? On the Topology view, right-click any dot. That copies a ready-made question to your clipboard — paste it into your AI assistant, and it will pull up that memory and its closest neighbors and explain what they’re likely about.',
];

let explainer = null;
function openExplainer() {
  if (explainer?.isOpen()) return;
  explainer = openModal({
    title: 'What are these codes?',
    build(dialog, close) {
      for (const p of EXPLAINER_PARAGRAPHS) dialog.append(h('p', { text: p }));
      dialog.append(h('div', { class: 'modal-actions' }, h('button', { type: 'button', class: 'btn primary', text: 'Got it', onclick: close })));
    },
  });
}

const explainerButton = () => h('button', { type: 'button', class: 'btn small', text: 'What are these codes?', onclick: openExplainer });

// ---------------------------------------------------------------------------------------------
// Small building blocks

function card(label, value, { unit = null, tone = null } = {}) {
  const valueEl = h('span', { class: 'card-value', text: value });
  const unitEl = h('span', { class: 'card-unit', text: unit ?? '' });
  const el = h('div', { class: `card${tone ? ` tone-${tone}` : ''}` },
    h('div', { class: 'card-label', text: label }), h('div', { class: 'card-line' }, valueEl, unitEl));
  return { el, set(v, u = unit) { valueEl.textContent = v; unitEl.textContent = u ?? ''; } };
}

function led(lit) {
  return h('span', { class: `led${lit ? ' lit' : ''}`, 'aria-hidden': 'true' });
}

function ledRow(label, detail, lit, extra = '') {
  return h('li', { class: `led-row${extra}` }, led(lit), h('span', { class: 'led-label', text: label }),
    h('span', { class: 'led-detail', text: detail }));
}

function barRow(label, value, max, text) {
  const pct = max > 0 ? Math.max(2, Math.round((value / max) * 100)) : 0;
  return h('div', { class: 'bar-row' },
    h('span', { class: 'bar-label', text: label }),
    h('span', { class: 'bar-track', 'aria-hidden': 'true' }, h('span', { class: 'bar-fill', style: { width: `${pct}%` } })),
    h('span', { class: 'bar-value', text }));
}

function table(headers, rows, className = '') {
  return h('table', { class: `data-table ${className}` },
    h('thead', null, h('tr', null, headers.map((t) => h('th', { scope: 'col', text: t })))),
    h('tbody', null, rows));
}

const muted = (text) => h('span', { class: 'muted', text });

// ---------------------------------------------------------------------------------------------
// Top bar

function setTopbar(server) {
  const pill = $('status-pill');
  const text = $('status-text');
  if (server) {
    pill.className = 'status-pill running';
    text.textContent = 'RUNNING';
    $('tag-monitoring').textContent = server.monitoringEnabled === true ? 'ON' : (server.monitoringEnabled === false ? 'OFF' : DASH);
    $('tag-uptime').textContent = isNum(server.uptimeSeconds) ? fmtUptime(server.uptimeSeconds) : DASH;
    $('tag-estates').textContent = isNum(server.estateCount) ? String(server.estateCount) : DASH;
  } else {
    pill.className = 'status-pill stopped';
    text.textContent = 'STOPPED';
    $('tag-monitoring').textContent = DASH;
    $('tag-uptime').textContent = DASH;
    $('tag-estates').textContent = DASH;
  }
  $('tag-updated').textContent = `updated ${clockOf(Date.now())}`;
}

// ---------------------------------------------------------------------------------------------
// Overview

const overview = { cards: null, volumeKey: null, busy: false };

async function renderOverview() {
  if (overview.busy) return;
  overview.busy = true;
  try {
    const fresh = ticket('overview');
    let server = null;
    let serverError = null;
    try {
      server = await getJSON('/api/server');
      state.lastServer = server;
    } catch (err) {
      serverError = err;
    }
    if (!fresh()) return;
    setTopbar(server);
    const config = await getJSON('/api/config').catch(() => null);
    const events = await getJSON('/api/events').then(eventRows).catch(() => null);
    const estates = await getJSON('/api/estates').catch(() => null);
    if (!fresh()) return;
    if (estates) updateEstateNames(estates);
    if (server) {
      paintCards(server);
      paintVolume(events ?? []);
      paintObservers(server);
      paintCapabilities(server);
    } else {
      overview.cards = null;
      $('ov-cards').replaceChildren(errorLine('server unreachable — ', serverError));
    }
    paintHealth(server, config);
    paintLive(events ?? []);
    paintBusiest(estates ? estateRows(estates) : []);
  } finally {
    overview.busy = false;
  }
}

function paintCards(s) {
  const values = [
    ['Uptime', isNum(s.uptimeSeconds) ? fmtUptime(s.uptimeSeconds) : DASH, null, null],
    ['Connections', isNum(s.connections) ? String(s.connections) : DASH, null, 'blue'],
    ['Events', grouped(s.totalEvents), null, 'orange'],
    ['RPC/s', fixed(s.rpcRate, 2), null, null],
    ['CPU %', fixed(s.cpuPct, 1), null, null],
    ['RSS', fixed(s.rssMb, 1), isNum(s.rssMb) ? 'MB' : null, null],
  ];
  if (!overview.cards || overview.cards.length !== values.length) {
    overview.cards = values.map(([label, v, unit, tone]) => card(label, v, { unit, tone }));
    $('ov-cards').replaceChildren(...overview.cards.map((c) => c.el));
  } else {
    values.forEach(([, v, unit], i) => overview.cards[i].set(v, unit));
  }
}

function paintVolume(events) {
  const key = `${events.length}|${events[0]?.ts ?? ''}|${events[events.length - 1]?.ts ?? ''}`;
  if (overview.volumeKey === key) return;
  overview.volumeKey = key;
  const host = $('ov-volume');
  if (events.length === 0) {
    host.replaceChildren(empty('no event data for time-series'));
    return;
  }
  const times = events.map((e) => parseTime(e.ts)).filter((t) => !Number.isNaN(t)).sort((a, b) => a - b);
  if (times.length === 0) {
    host.replaceChildren(empty('no timestamped events'));
    return;
  }
  const oldest = times[0];
  const newest = times[times.length - 1];
  const range = Math.max(1, newest - oldest);
  const width = Math.max(60000, Math.ceil(range / 16));
  const count = Math.min(24, Math.ceil(range / width) + 1);
  const buckets = new Array(count).fill(0);
  for (const t of times) buckets[Math.min(Math.floor((t - oldest) / width), count - 1)] += 1;
  const largest = Math.max(...buckets);
  const bars = buckets.map((c) => h('span', { class: 'vbar', title: `${c} events`, style: { height: '3px' } }));
  host.replaceChildren(
    h('div', { class: 'vbars', role: 'img', 'aria-label': `${times.length} events between ${hhmm(oldest)} and ${hhmm(newest)}` }, bars),
    h('div', { class: 'vaxis' }, h('span', { text: hhmm(oldest) }), h('span', { text: hhmm(newest) })),
  );
  setTimeout(() => {
    bars.forEach((bar, i) => { bar.style.height = `${Math.max(4, Math.round((buckets[i] / largest) * 100))}%`; });
  }, 60);
}

function paintObservers(s) {
  const rows = (Array.isArray(s.byDropbox) ? s.byDropbox : []).filter((d) => d && typeof d === 'object')
    .map((d) => ({ name: d.name, total: (isNum(d.metricCount) ? d.metricCount : 0) + (isNum(d.eventCount) ? d.eventCount : 0) }))
    .sort((a, b) => b.total - a.total).slice(0, 5);
  const host = $('ov-observers');
  if (rows.length === 0) {
    host.replaceChildren(empty('no observer activity yet'));
    return;
  }
  const max = rows[0].total;
  host.replaceChildren(...rows.map((r) => barRow(typeof r.name === 'string' ? r.name : DASH, r.total, max, grouped(r.total))));
}

function paintCapabilities(s) {
  const caps = (Array.isArray(s.capabilities) ? s.capabilities : []).filter((c) => typeof c === 'string');
  const items = [
    ledRow('Monitoring', s.monitoringEnabled === true ? 'ON' : (s.monitoringEnabled === false ? 'OFF' : DASH), s.monitoringEnabled === true),
    ledRow('Stats store', fmtBytes(s.storeSizeBytes), isNum(s.storeSizeBytes) && s.storeSizeBytes > 0),
    ledRow('Kernel', typeof s.kernelBackend === 'string' ? s.kernelBackend : DASH, typeof s.kernelBackend === 'string'),
    ...caps.map((c) => ledRow(c, 'active', true)),
  ];
  if (caps.length === 0) items.push(ledRow('VarnoKit capabilities', 'not reported', false, ' dim'));
  $('ov-capabilities').replaceChildren(...items);
}

function healthLine(mark, label, detail) {
  const cls = mark === '!' ? 'warn' : (mark === '✓' ? 'ok' : 'none');
  return h('li', { class: `health ${cls}` }, h('span', { class: 'health-mark', text: mark }),
    h('span', { class: 'health-label', text: label }), h('span', { class: 'health-detail', text: detail }));
}

function paintHealth(s, cfg) {
  const lines = [];
  lines.push(s ? healthLine('✓', 'Server running', 'RUNNING') : healthLine('!', 'Server running', 'STOPPED'));
  const mon = s?.monitoringEnabled;
  lines.push(healthLine(mon === true ? '✓' : DASH, 'Monitoring', mon === true ? 'ON' : (mon === false ? 'OFF' : DASH)));
  if (s && isNum(s.storeSizeBytes)) {
    lines.push(healthLine('✓', 'Stats store', `${fmtBytes(s.storeSizeBytes)}${isNum(s?.storeRowCount) ? ` · ${grouped(s.storeRowCount)} rows` : ''}`));
  } else {
    lines.push(healthLine(DASH, 'Stats store', DASH));
  }
  lines.push(isNum(cfg?.retentionSeconds) ? healthLine('✓', 'Retention', `${cfg.retentionSeconds}s`) : healthLine(DASH, 'Retention', DASH));
  const wal = s?.storeWalFrameCount;
  lines.push(isNum(wal) ? healthLine(wal >= 500 ? '!' : '✓', 'WAL frames', `${grouped(wal)}${wal >= 500 ? ' (high)' : ''}`) : healthLine(DASH, 'WAL frames', DASH));
  const hit = s?.storeCacheHitRatio;
  lines.push(isNum(hit) ? healthLine(hit < 0.8 ? '!' : '✓', 'Cache hit', `${(hit * 100).toFixed(1)}%`) : healthLine(DASH, 'Cache hit', DASH));
  const pages = s?.storePageCount;
  const free = s?.storeFreelistPageCount;
  if (isNum(pages) && isNum(free)) {
    const ratio = pages > 0 ? free / pages : 0;
    lines.push(healthLine(ratio >= 0.1 ? '!' : '✓', 'Fragmentation', `${grouped(free)} free / ${grouped(pages)} pages`));
  } else if (isNum(pages)) {
    lines.push(healthLine(DASH, 'Fragmentation', `${grouped(pages)} pages`));
  } else {
    lines.push(healthLine(DASH, 'Fragmentation', DASH));
  }
  $('ov-health').replaceChildren(...lines);
}

function paintLive(events) {
  const host = $('ov-live');
  if (events.length === 0) {
    host.replaceChildren(empty('no recent events'));
    return;
  }
  host.replaceChildren(table(['Time', 'Event', 'Estate', 'Latency'], events.slice(0, 10).map((e) => h('tr', null,
    h('td', { class: 'mono', text: clockText(e.ts) }),
    h('td', null, h('span', { class: `kind kind-${e.kind === 'capture' ? 'capture' : (e.kind === 'think' ? 'think' : 'other')}`, text: `${typeof e.kind === 'string' ? e.kind : DASH} · ${nounLabel(e.nounType)}` })),
    h('td', { text: estateName(e.estate) }),
    h('td', { class: 'muted', text: DASH }))), 'compact'));
}

function paintBusiest(estates) {
  const host = $('ov-estates');
  const rows = estates.map((e, i) => ({ e, i })).sort((a, b) => (numberOr(b.e.eventCount) - numberOr(a.e.eventCount)) || a.i - b.i)
    .slice(0, 5).map((r) => r.e);
  if (rows.length === 0) {
    host.replaceChildren(empty('no estate activity yet'));
    return;
  }
  const max = numberOr(rows[0].eventCount);
  host.replaceChildren(...rows.map((e) => barRow(estateName(e.id), numberOr(e.eventCount), max, grouped(e.eventCount))));
}

const numberOr = (v, d = 0) => (isNum(v) ? v : d);

// ---------------------------------------------------------------------------------------------
// Resources

const CONTENT_FIELDS = ['wingCount', 'drawerCount', 'kgFactCount', 'diaryEntryCount', 'proposalCount'];

async function renderResources() {
  const fresh = ticket('resources');
  const host = $('res-body');
  let payload;
  try {
    payload = await getJSON('/api/estates');
  } catch (err) {
    if (fresh()) host.replaceChildren(errorLine('estates unreachable — ', err));
    return;
  }
  if (!fresh()) return;
  updateEstateNames(payload);
  const rows = estateRows(payload);
  if (rows.length === 0) {
    host.replaceChildren(empty('no estates observed'));
    return;
  }
  const anyCounts = rows.some((e) => e.contentCounts && typeof e.contentCounts === 'object');
  const body = rows.map((e) => {
    const counts = e.contentCounts && typeof e.contentCounts === 'object' ? e.contentCounts : null;
    return h('tr', null, h('td', { text: estateName(e.id) }),
      CONTENT_FIELDS.map((f) => h('td', { class: 'num' }, isNum(counts?.[f]) ? grouped(counts[f]) : muted(DASH))),
      h('td', { class: 'num', text: grouped(e.eventCount) }));
  });
  if (!anyCounts) {
    body.push(h('tr', { class: 'note-row' }, h('td', { colspan: '7', text: 'Content counts require the admin plane — shown as — for observer-only mode.' })));
  }
  host.replaceChildren(table(['Estate', 'Wings', 'Drawers', 'KG Facts', 'Diary Entries', 'Proposals', 'Events'], body));
}

// ---------------------------------------------------------------------------------------------
// Connects

async function renderConnects() {
  const fresh = ticket('connects');
  const host = $('con-body');
  let server;
  try {
    server = await getJSON('/api/server');
  } catch (err) {
    if (fresh()) host.replaceChildren(errorLine('server unreachable — ', err));
    return;
  }
  if (!fresh()) return;
  state.lastServer = server;
  const rows = (Array.isArray(server.byDropbox) ? server.byDropbox : []).filter((d) => d && typeof d === 'object');
  if (rows.length === 0) {
    host.replaceChildren(empty('no observer dropboxes observed yet'));
    return;
  }
  host.replaceChildren(table(['Observer', 'Transport', 'Metrics', 'Events', 'Total', 'Last Seen'], rows.map((d) => {
    const m = numberOr(d.metricCount);
    const e = numberOr(d.eventCount);
    const seen = typeof d.lastSeenISO === 'string' ? d.lastSeenISO : null;
    return h('tr', null,
      h('td', { class: 'mono', text: typeof d.name === 'string' ? d.name : DASH }),
      h('td', { text: 'local' }),
      h('td', { class: 'num', text: grouped(d.metricCount) }),
      h('td', { class: 'num', text: grouped(d.eventCount) }),
      h('td', { class: 'num', text: grouped(m + e) }),
      h('td', { title: seen ?? undefined, text: seen ? relAge(seen) : DASH }));
  })));
}

// ---------------------------------------------------------------------------------------------
// Estates

const MOUNT_STATES = new Set(['mounted', 'quiesced', 'draining']);

function disabledAction(label) {
  const tip = 'manage from the native menu-bar';
  return h('span', { class: 'disabled-wrap', title: tip },
    h('button', { type: 'button', class: 'btn action', disabled: true, title: tip, text: label }));
}

function hostedCard(entry, eventRow) {
  const kind = typeof entry.kind === 'string' ? entry.kind : DASH;
  const kindClass = kind === 'GLK' ? 'glk' : (kind === 'CorpusOnly' ? 'corpus' : 'locus');
  const backend = typeof entry.backend === 'string' ? entry.backend : DASH;
  const mount = typeof entry.mountState === 'string' && entry.mountState !== '' ? entry.mountState : 'unknown';
  const mountClass = MOUNT_STATES.has(mount) ? mount : 'plain';
  const name = typeof entry.estateName === 'string' && entry.estateName !== '' ? entry.estateName
    : (typeof entry.estateUUID === 'string' ? entry.estateUUID : DASH);
  return h('div', { class: 'estate-card' },
    h('div', { class: 'estate-name', text: name }),
    h('div', { class: 'badges' },
      h('span', { class: `badge kind-${kindClass}`, text: kind }),
      h('span', { class: `badge backend${backend === 'InMemory' ? ' warn' : ''}`, text: backend === 'InMemory' ? `⚠ ${backend}` : backend }),
      h('span', { class: `badge mount mount-${mountClass}` }, mountClass !== 'plain' ? h('span', { class: 'mount-dot', 'aria-hidden': 'true' }) : null, mount)),
    h('dl', { class: 'kv' },
      h('dt', { text: 'Events' }), h('dd', { text: eventRow ? grouped(eventRow.eventCount) : '0' }),
      h('dt', { text: 'Last' }), h('dd', { class: 'mono', text: typeof eventRow?.lastEventTs === 'string' ? eventRow.lastEventTs : DASH })),
    h('div', { class: 'estate-actions' }, disabledAction('Quiesce'), disabledAction('Drain')));
}

async function renderEstates() {
  const fresh = ticket('estates');
  const host = $('est-body');
  let payload;
  try {
    payload = await getJSON('/api/estates');
  } catch (err) {
    if (fresh()) host.replaceChildren(errorLine('estates unreachable — ', err));
    return;
  }
  if (!fresh()) return;
  updateEstateNames(payload);
  const hosted = hostedEntries(payload);
  const events = estateRows(payload);
  if (hosted.length === 0 && events.length === 0) {
    host.replaceChildren(h('div', { class: 'panel first-run' },
      h('h2', { text: 'No estates provisioned yet' }), h('p', { text: 'Add your first estate from the menu-bar ↑' })));
    return;
  }
  const byId = new Map(events.map((e) => [e.id, e]));
  const parts = [];
  if (hosted.length > 0) {
    parts.push(h('div', { class: 'estate-grid' }, hosted.map((entry) => hostedCard(entry, byId.get(entry.estateUUID)))));
  } else {
    parts.push(h('p', { class: 'section-note', text: 'No admin-hosted estates. Add one from the native menu-bar.' }));
  }
  const hostedIds = new Set(hosted.map((e) => e.estateUUID));
  const external = events.filter((e) => !hostedIds.has(e.id));
  if (external.length > 0) {
    parts.push(h('h2', { class: 'section-label', text: 'EXTERNAL REPORTERS' }));
    parts.push(h('div', { class: 'estate-grid' }, external.map((e) => h('div', { class: 'estate-card external' },
      h('div', { class: 'estate-name', text: estateName(e.id) }),
      h('dl', { class: 'kv' },
        h('dt', { text: 'events' }), h('dd', { text: grouped(e.eventCount) }),
        h('dt', { text: 'last event' }), h('dd', { class: 'mono', text: typeof e.lastEventTs === 'string' ? e.lastEventTs : DASH }))))));
  }
  host.replaceChildren(...parts);
}

// ---------------------------------------------------------------------------------------------
// Pipeline

const PIPE_STAGES = ['intake', 'write-gate', 'queue depth', 'drain', 'enrichment'];
const pipeline = { idKey: null };

function paintStages(values = {}) {
  const items = [];
  PIPE_STAGES.forEach((name, i) => {
    if (i > 0) items.push(h('span', { class: 'stage-arrow', 'aria-hidden': 'true', text: '→' }));
    const v = values[name];
    items.push(h('div', { class: `stage${v === undefined ? ' pending' : ''}` },
      h('span', { class: 'stage-name', text: name }), h('span', { class: 'stage-value', text: v ?? DASH })));
  });
  $('pipe-stages').replaceChildren(...items);
}

async function renderPipeline() {
  const fresh = ticket('pipeline');
  paintStages();
  const select = $('pipe-estate');
  const queueHost = $('pipe-queue');
  let payload = null;
  try {
    payload = await getJSON('/api/estates');
  } catch (err) {
    if (fresh()) queueHost.replaceChildren(errorLine('estates unreachable — ', err));
  }
  if (!fresh()) return;
  let chosen = select.value || 'all';
  if (payload) {
    updateEstateNames(payload);
    const events = estateRows(payload);
    const ids = [...new Set([...hostedEntries(payload).map((e) => e.estateUUID), ...events.map((e) => e.id)]
      .filter((id) => typeof id === 'string'))].sort();
    const idKey = JSON.stringify(ids);
    if (idKey !== pipeline.idKey || select.options.length === 0) {
      pipeline.idKey = idKey;
      const options = [h('option', { value: 'all', text: 'all' })];
      for (const id of ids) {
        const name = estateName(id);
        options.push(h('option', { value: id, text: name === id ? id : `${name} (${id.slice(0, 8)}…)` }));
      }
      select.replaceChildren(...options);
      select.value = ids.includes(chosen) ? chosen : 'all';
      chosen = select.value;
    }
    const entry = chosen === 'all' ? (events.find((e) => e.queue && typeof e.queue === 'object') ?? events[0]) : events.find((e) => e.id === chosen);
    const q = entry?.queue && typeof entry.queue === 'object' ? entry.queue : null;
    if (q) {
      paintStages({ 'write-gate': whole(q.gateAdmitCount), 'queue depth': whole(q.depth) });
      const pills = [
        ['depth', whole(q.depth)], ['p50 ms', fixed(q.latencyP50Ms, 1)], ['p95 ms', fixed(q.latencyP95Ms, 1)],
        ['hol age s', fixed(q.headOfLineAgeS, 1)],
        ['idle ∅empty', q.idleNonempty === true ? 'yes' : (q.idleNonempty === false ? 'no' : DASH)],
        ['gate admits', whole(q.gateAdmitCount)], ['gate rejects', whole(q.gateRejectCount)],
      ];
      queueHost.replaceChildren(h('div', { class: 'pills' }, pills.map(([k, v]) => h('span', { class: 'pill' },
        h('span', { class: 'pill-key', text: k }), h('span', { class: 'pill-value', text: v })))));
    } else {
      queueHost.replaceChildren(empty('no queue data for this estate'));
    }
  }
  const flowHost = $('pipe-flow');
  const rate = $('pipe-rate');
  let events;
  try {
    events = eventRows(await getJSON('/api/events'));
  } catch (err) {
    if (fresh()) flowHost.replaceChildren(errorLine('events unreachable — ', err));
    return;
  }
  if (!fresh()) return;
  const flow = events.slice(0, 12).filter((e) => chosen === 'all' || e.estate === chosen);
  flowHost.replaceChildren(flow.length === 0 ? empty('no recent flow') : h('ul', { class: 'flow' }, flow.map((e) => h('li', { class: 'flow-row' },
    h('span', { class: 'mono', text: typeof e.ts === 'string' ? e.ts : DASH }),
    h('span', { class: `kind kind-${e.kind === 'capture' ? 'capture' : (e.kind === 'think' ? 'think' : 'other')}`, text: typeof e.kind === 'string' ? e.kind : DASH }),
    h('span', { text: `estate=${estateName(e.estate)}` }),
    h('span', { class: 'muted', text: `via ${typeof e.dropbox === 'string' ? e.dropbox : DASH}` })))));
  const now = Date.now();
  const perMinute = events.filter((e) => {
    const t = parseTime(e.ts);
    return !Number.isNaN(t) && now - t <= 60000 && now - t >= 0;
  }).length;
  rate.textContent = `${perMinute} events/min`;
  rate.classList.toggle('hot', perMinute > 10);
}

// ---------------------------------------------------------------------------------------------
// Live tail. The host answers the stream request with the plain events document; the stream is
// read with fetch so that a wrong content type ends it quietly (state "reconnecting") instead of
// through the browser's event-stream error path, and genuine event streams are parsed as usual.

const live = { handle: null, paused: false, listeners: new Set() };

function setLiveTag(text) {
  $('act-live-tag').textContent = text;
}

function openLiveTail() {
  if (live.paused || live.handle) return;
  const controller = new AbortController();
  const handle = { controller, retry: null };
  live.handle = handle;
  setLiveTag('on');
  const dispatch = (data) => {
    let event;
    try {
      event = JSON.parse(data);
    } catch {
      return;
    }
    if (!event || typeof event !== 'object') return;
    for (const fn of [...live.listeners]) fn(event);
  };
  const fail = (permanent) => {
    if (live.handle !== handle) return;
    setLiveTag('reconnecting');
    if (!permanent) handle.retry = setTimeout(connect, 3000);
  };
  async function connect() {
    if (live.handle !== handle) return;
    let res;
    try {
      res = await fetch('/api/events?stream=1', { method: 'GET', headers: { Accept: 'text/event-stream' }, signal: controller.signal, cache: 'no-store' });
    } catch {
      fail(false);
      return;
    }
    const type = res.headers.get('content-type') ?? '';
    if (!res.ok || !/^text\/event-stream\b/i.test(type) || !res.body) {
      res.body?.cancel().catch(() => {});
      fail(true);
      return;
    }
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    let data = [];
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let nl;
        while ((nl = buffer.search(/\r\n|\r|\n/)) >= 0) {
          const line = buffer.slice(0, nl);
          buffer = buffer.slice(buffer[nl] === '\r' && buffer[nl + 1] === '\n' ? nl + 2 : nl + 1);
          if (line === '') {
            if (data.length > 0) dispatch(data.join('\n'));
            data = [];
          } else if (line.startsWith('data:')) {
            data.push(line.slice(line[5] === ' ' ? 6 : 5));
          }
        }
      }
    } catch {
      /* aborted or broken stream */
    }
    fail(false);
  }
  connect();
}

function closeLiveTail() {
  const handle = live.handle;
  live.handle = null;
  if (handle) {
    clearTimeout(handle.retry);
    handle.controller.abort();
  }
  setLiveTag('off');
}

// ---------------------------------------------------------------------------------------------
// Activity

const activity = { rows: [], kind: '', text: '', expanded: -1 };

function activityMatches(e) {
  if (activity.kind && e.kind !== activity.kind) return false;
  const q = activity.text.trim().toLowerCase();
  if (!q) return true;
  return [e.estate, estateName(e.estate), e.kind, e.dropbox, nounLabel(e.nounType)]
    .some((v) => typeof v === 'string' && v.toLowerCase().includes(q));
}

function paintActivity() {
  const host = $('act-body');
  activity.expanded = -1;
  const rows = activity.rows.filter(activityMatches);
  if (rows.length === 0) {
    host.replaceChildren(empty(activity.kind || activity.text.trim() ? 'no rows match the filter' : 'no events recorded'));
    return;
  }
  const tbody = h('tbody');
  rows.forEach((e) => {
    const tr = h('tr', { class: 'act-row', tabindex: '0', role: 'button', 'aria-expanded': 'false' },
      h('td', { class: 'mono', text: clockText(e.ts) }),
      h('td', null, h('span', { class: `kind kind-${e.kind === 'capture' ? 'capture' : (e.kind === 'think' ? 'think' : 'other')}`, text: `${typeof e.kind === 'string' ? e.kind : DASH} · ${nounLabel(e.nounType)}` })),
      h('td', { text: estateName(e.estate) }),
      h('td', { class: 'mono', text: typeof e.dropbox === 'string' ? e.dropbox : DASH }),
      h('td', null, led(true), h('span', { text: ' ok' })));
    const toggle = () => toggleActivityDetail(tr, e);
    tr.addEventListener('click', toggle);
    tr.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        toggle();
      }
    });
    tbody.append(tr);
  });
  host.replaceChildren(h('table', { class: 'data-table activity-table' },
    h('thead', null, h('tr', null, ['Time', 'Method', 'Session', 'Dropbox', 'Status'].map((t) => h('th', { scope: 'col', text: t })))), tbody));
}

function toggleActivityDetail(tr, e) {
  const tbody = tr.parentElement;
  const open = tbody.querySelector('tr.act-detail');
  const wasMine = open && open.previousElementSibling === tr;
  if (open) {
    open.previousElementSibling?.setAttribute('aria-expanded', 'false');
    open.remove();
  }
  if (wasMine) return;
  const detail = h('tr', { class: 'act-detail', 'aria-hidden': 'true' }, h('td', { colspan: '5' },
    h('div', { class: 'detail-groups' },
      h('div', { class: 'detail-group' }, h('h3', { text: 'Event' }), h('dl', { class: 'kv' },
        h('dt', { text: 'timestamp' }), h('dd', { class: 'mono', text: typeof e.ts === 'string' ? e.ts : DASH }),
        h('dt', { text: 'kind' }), h('dd', { text: typeof e.kind === 'string' ? e.kind : DASH }),
        h('dt', { text: 'noun' }), h('dd', { text: `${nounLabel(e.nounType)} (${Number.isInteger(e.nounType) ? e.nounType : DASH})` }),
        h('dt', { text: 'dropbox' }), h('dd', { class: 'mono', text: typeof e.dropbox === 'string' ? e.dropbox : DASH }))),
      h('div', { class: 'detail-group' }, h('h3', { text: 'Context' }), h('dl', { class: 'kv' },
        h('dt', { text: 'estate' }), h('dd', { text: estateName(e.estate) }),
        h('dt', { text: 'estate uuid' }), h('dd', { class: 'mono', text: typeof e.estate === 'string' ? e.estate : DASH }))))));
  tr.after(detail);
  tr.setAttribute('aria-expanded', 'true');
}

function onActivityLive(e) {
  activity.rows.unshift(e);
  if (activity.rows.length > 500) activity.rows.length = 500;
  if (state.view === 'activity') paintActivity();
}

async function renderActivity() {
  const fresh = ticket('activity');
  try {
    updateEstateNames(await getJSON('/api/estates'));
  } catch { /* names stay as they were */ }
  let rows = [];
  try {
    rows = eventRows(await getJSON('/api/events')).slice(0, 500);
  } catch { /* empty list */ }
  if (!fresh()) return;
  activity.rows = rows;
  paintActivity();
  live.listeners.add(onActivityLive);
  openLiveTail();
}

function wireActivity() {
  for (const chip of document.querySelectorAll('.chip-filter')) {
    chip.addEventListener('click', () => {
      activity.kind = chip.dataset.kind ?? '';
      for (const c of document.querySelectorAll('.chip-filter')) c.setAttribute('aria-pressed', String(c === chip));
      paintActivity();
    });
  }
  $('act-filter').addEventListener('input', (ev) => {
    activity.text = ev.target.value;
    paintActivity();
  });
  $('act-live-button').addEventListener('click', () => {
    if (live.paused) {
      live.paused = false;
      $('act-live-button').textContent = 'Pause live tail';
      openLiveTail();
    } else {
      live.paused = true;
      $('act-live-button').textContent = 'Resume live tail';
      closeLiveTail();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Lexicon

const textList = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
const byteSort = (list) => list.slice().sort((a, b) => (a < b ? -1 : (a > b ? 1 : 0)));

async function renderLexicon() {
  const fresh = ticket('lexicon');
  const host = $('lex-body');
  let lex;
  try {
    lex = await getJSON('/api/lexicon');
  } catch (err) {
    if (fresh()) host.replaceChildren(errorLine('lexicon unreachable — ', err));
    return;
  }
  if (!fresh()) return;
  const nouns = textList(lex.nouns);
  const verbs = textList(lex.verbs);
  const adjectives = textList(lex.adjectives);
  const acceptance = lex.acceptance && typeof lex.acceptance === 'object' ? lex.acceptance : {};
  const accepted = (noun) => (Object.hasOwn(acceptance, noun) ? textList(acceptance[noun]) : []);
  const pairs = Object.keys(acceptance).reduce((sum, k) => sum + textList(acceptance[k]).length, 0);
  host.replaceChildren(
    h('div', { class: 'card-row' }, card('Nouns', String(nouns.length)).el, card('Verbs', String(verbs.length)).el,
      card('Adjectives', String(adjectives.length)).el, card('Valid pairs', String(pairs), { tone: 'orange' }).el),
    h('div', { class: 'grid-2 wide-left' },
      h('div', { class: 'panel' }, h('div', { class: 'panel-head' }, h('h2', { text: 'Acceptance Matrix' }), h('span', { class: 'hint', text: 'verb × noun' })),
        table(['Noun', 'Valid Verbs', 'Count'], nouns.map((n) => {
          const vs = byteSort(accepted(n));
          return h('tr', null, h('td', { class: 'mono', text: n }),
            h('td', null, h('span', { class: 'chips' }, vs.map((v) => h('span', { class: 'chip', text: v })))),
            h('td', { class: 'num', text: String(vs.length) }));
        }))),
      h('div', { class: 'stack' },
        h('div', { class: 'panel' }, h('div', { class: 'panel-head' }, h('h2', { text: 'Verbs' }), h('span', { class: 'hint', text: String(verbs.length) })),
          h('ul', { class: 'led-list' }, byteSort(verbs).map((v) => ledRow(v, '', true)))),
        h('div', { class: 'panel' }, h('div', { class: 'panel-head' }, h('h2', { text: 'Adjectives' }), h('span', { class: 'hint', text: String(adjectives.length) })),
          h('ul', { class: 'led-list' }, byteSort(adjectives).map((v) => ledRow(v, '', true)))))));
}

// ---------------------------------------------------------------------------------------------
// Lattice

async function renderLattice() {
  const fresh = ticket('lattice');
  const host = $('lat-body');
  let lex;
  try {
    lex = await getJSON('/api/lexicon');
  } catch (err) {
    if (fresh()) host.replaceChildren(errorLine('lattice data unreachable — ', err));
    return;
  }
  const snapshot = await getJSON('/api/lattice').catch(() => null);
  if (!fresh()) return;
  const pending = !snapshot || snapshot.pending !== false;
  const addresses = (Array.isArray(snapshot?.addresses) ? snapshot.addresses : []).filter((a) => a && typeof a === 'object');
  const version = typeof lex.latticeVersion === 'string' ? lex.latticeVersion : DASH;
  const fdc = lex.fdcAvailable === true;
  const dataVersion = typeof lex.fdcDataVersion === 'string' ? lex.fdcDataVersion : null;
  const active = pending ? DASH : String(addresses.length);
  const addrHead = h('div', { class: 'panel-head' }, h('h2', { text: 'Active Lattice Addresses' }), explainerButton(),
    h('span', { class: 'hint', text: pending ? 'requires OVRA_MCP' : `${addresses.length} addresses · sorted by item count` }));
  let addrBody;
  if (pending) addrBody = empty('Lattice address data requires OVRA_MCP (127.0.0.1:4242). Start the estate daemon to populate.');
  else if (addresses.length === 0) addrBody = empty('No anchored drawers yet — lattice addresses appear as content is captured with classification codes.');
  else {
    addrBody = table(['Code', 'Classification', 'Items'], addresses.map((a) => h('tr', null,
      h('td', { class: 'mono', text: typeof a.code === 'string' ? a.code : DASH }),
      h('td', { text: typeof a.label === 'string' ? a.label : DASH }),
      h('td', { class: 'num', text: grouped(a.count) }))));
  }
  host.replaceChildren(
    h('div', { class: 'card-row' },
      card('RazozuzAre', version).el,
      card('FDC', fdc ? 'active' : 'inactive', { tone: fdc ? 'blue' : null }).el,
      card('Data bundle', dataVersion ?? DASH).el,
      card('Active addresses', active, { tone: !pending && addresses.length > 0 ? 'blue' : null }).el),
    h('div', { class: 'grid-2' },
      h('div', { class: 'panel' }, h('div', { class: 'panel-head' }, h('h2', { text: 'Knowledge Framework Status' })),
        h('ul', { class: 'led-list' },
          ledRow('RazozuzAre', version, true),
          ledRow('FDC (Frame Decimal Classification)', fdc ? 'available' : 'unavailable', fdc),
          ledRow('FDC data bundle', dataVersion ?? DASH, dataVersion !== null),
          ledRow('Lattice index (OVRA_MCP)', pending ? 'requires OVRA_MCP' : `${addresses.length} active addresses`, !pending))),
      h('div', { class: 'panel' }, addrHead, addrBody)));
}

// ---------------------------------------------------------------------------------------------
// Configuration

function kvGrid(pairs) {
  return h('dl', { class: 'kv-grid' }, pairs.map(([k, v]) => [h('dt', { text: k }), h('dd', { text: v })]));
}

async function renderConfiguration() {
  const fresh = ticket('configuration');
  const host = $('cfg-body');
  const config = await getJSON('/api/config').catch(() => null);
  const server = state.lastServer ?? await getJSON('/api/server').then((s) => { state.lastServer = s; return s; }).catch(() => null);
  const lex = await getJSON('/api/lexicon').catch(() => null);
  if (!fresh()) return;
  const na = (v) => (v === null || v === undefined ? 'n/a' : String(v));
  const monitoring = config
    ? h('div', { class: 'card-row' },
      card('Monitoring', config.monitoringEnabled === true ? 'ON' : 'OFF', { tone: config.monitoringEnabled === true ? 'blue' : null }).el,
      card('Retention', isNum(config.retentionSeconds) ? String(config.retentionSeconds) : DASH, { unit: 's' }).el,
      (() => {
        const c = card('Last retention cutoff', typeof config.retentionCutoff === 'string' ? config.retentionCutoff : DASH);
        c.el.classList.add('mono-value');
        return c.el;
      })())
    : empty('config unreachable');
  const transport = kvGrid([
    ['Transport', 'loopback HTTP/1.1'],
    ['Protocol version', na(typeof server?.protoVersion === 'string' ? server.protoVersion : null)],
    ['Active connections', na(isNum(server?.connections) ? server.connections : null)],
    ['Read strategy', 'n/a'],
    ['Handshake timeout', 'n/a'],
  ]);
  const naming = [
    ['Tool namespacing', 'n/a'], ['Auto-bootstrap', 'n/a'], ['Monitoring layers', 'n/a'], ['Depth-dial default', 'n/a'],
  ];
  if (lex) {
    naming.push(['RazozuzAre version', na(typeof lex.latticeVersion === 'string' ? lex.latticeVersion : null)]);
    naming.push(['FDC available', lex.fdcAvailable === true ? 'yes' : 'no']);
    naming.push(['FDC data version', na(typeof lex.fdcDataVersion === 'string' ? lex.fdcDataVersion : null)]);
  }
  const grammar = lex
    ? kvGrid([
      ['Nouns', textList(lex.nouns).join(', ')],
      ['Verbs', textList(lex.verbs).join(', ')],
      ['Adjectives', textList(lex.adjectives).join(', ')],
      ['Noun count', String(textList(lex.nouns).length)],
      ['Verb count', String(textList(lex.verbs).length)],
    ])
    : empty('n/a');
  const caps = textList(server?.capabilities);
  host.replaceChildren(
    h('h2', { class: 'section-label', text: 'Monitoring' }), monitoring,
    h('div', { class: 'grid-2' },
      h('div', { class: 'panel' }, h('div', { class: 'panel-head' }, h('h2', { text: 'Transport & Protocol' })), transport),
      h('div', { class: 'panel' }, h('div', { class: 'panel-head' }, h('h2', { text: 'Estate & Naming' })), kvGrid(naming))),
    h('details', { class: 'panel collapsible' }, h('summary', null, h('h2', { text: 'OVRA Grammar' })), grammar),
    h('div', { class: 'panel' }, h('div', { class: 'panel-head' }, h('h2', { text: 'Capabilities' })),
      caps.length > 0 ? h('ul', { class: 'led-list' }, caps.map((c) => ledRow(c, 'active', true))) : empty('no VarnoKit capabilities reported')));
}

// ---------------------------------------------------------------------------------------------
// Topology: data side

const PALETTE = [
  [255, 140, 0], [58, 180, 255], [180, 120, 255], [0, 210, 140], [255, 80, 120], [255, 200, 60],
  [100, 200, 255], [255, 140, 80], [140, 200, 255], [200, 160, 255], [80, 220, 160], [255, 120, 160],
];

const NOUN_STYLES = [
  { radius: 2.5, colour: [232, 234, 240], opacity: 0.75 },
  { radius: 2.0, colour: [200, 200, 200], opacity: 0.50 },
  { radius: 1.8, colour: [255, 180, 80], opacity: 0.60 },
  { radius: 2.0, colour: [58, 180, 255], opacity: 0.90 },
  { radius: 1.8, colour: [255, 140, 0], opacity: 0.50 },
  { radius: 1.4, colour: [232, 234, 240], opacity: 0.25 },
  { radius: 2.2, colour: [58, 180, 255], opacity: 0.60 },
  { radius: 1.2, colour: [232, 234, 240], opacity: 0.15 },
];
const nounStyle = (t) => NOUN_STYLES[t] ?? NOUN_STYLES[0];

const EDGE_CHANNELS = {
  tunnel: { colour: [0.86, 0.88, 0.94], factor: 1 },
  kgFact: { colour: [0.23, 0.71, 1.0], factor: 0.6 },
  nmf_bond: { colour: [1.0, 0.71, 0.24], factor: 0.28 },
  association: { colour: [0.78, 0.42, 0.98], factor: 1 },
};
const channelOf = (type) => EDGE_CHANNELS[type] ?? EDGE_CHANNELS.tunnel;

const DOT_SCALE_DEFAULT = 1.5;
const ease = (t) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2);
const nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));

const topo = {
  level: 'estate',
  focus: null,
  parentKey: null,
  cache: new BoundedTTLCache({ limit: 6, ttlMs: 60000 }),
  inflight: new Map(),
  abort: null,
  abortKey: null,
  generation: 0,
  controller: new SemanticExpansionController(),
  transition: null,
  filter: null,
  palette: new Map(),
  data: null,
  rows: [],
  model: null,
  scene: null,
  settings: { depth: true, lattice: false, fieldDetails: false, dotScale: DOT_SCALE_DEFAULT },
  events: [],
  eventsLoaded: false,
  eventsSeq: 0,
  playback: { active: false, playing: false, index: 0, timer: null, playhead: 0, unmapped: 0 },
  lastPulsed: null,
  feedTimer: null,
  intervals: [],
  metrics: {
    cacheHits: 0, cacheMisses: 0, staleResponses: 0, fetchMs: null, firstFrameMs: null, transitionMs: null,
    initialGeometryBytes: 0, bufferUploadBytes: 0, frameCount: 0,
  },
  renderStart: 0,
};

const round1 = (v) => (isNum(v) ? Math.round(v * 10) / 10 : null);

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length, Math.max(1, Math.ceil(sorted.length * p))) - 1];
}

function publishMetrics() {
  const m = topo.metrics;
  const sorted = topo.intervals.slice().sort((a, b) => a - b);
  const pivot = topo.scene?.pivot ?? null;
  const record = {
    cacheHits: m.cacheHits,
    cacheMisses: m.cacheMisses,
    staleResponses: m.staleResponses,
    fetchMs: round1(m.fetchMs),
    firstFrameMs: round1(m.firstFrameMs),
    transitionMs: round1(m.transitionMs),
    initialGeometryBytes: m.initialGeometryBytes,
    bufferUploadBytes: m.bufferUploadBytes,
    frameCount: m.frameCount,
    p95FrameMs: round1(percentile(sorted, 0.95)),
    p99FrameMs: round1(percentile(sorted, 0.99)),
    level: topo.level,
    focusKey: topo.focus,
    pivotNodeID: pivot ? pivot.node.id : null,
    pivotActive: pivot !== null,
  };
  window.__tolvTopologyMetrics = record;
  const stage = $('topo-stage');
  if (stage) stage.dataset.topologyMetrics = JSON.stringify(record);
}

function toast(text) {
  const el = h('div', { class: 'toast', text });
  $('topo-toasts').append(el);
  setTimeout(() => el.remove(), 4200);
}

const FAILED_PAYLOAD = Object.freeze({ structurePending: true, pending: [], ids: [], edges: [], analytics: [], communities: [] });

function graphUrl(estate, level, focus) {
  const params = new URLSearchParams();
  if (estate) params.set('estate', estate);
  params.set('level', level);
  if (focus) params.set('focus', focus);
  return `/api/graph?${params.toString()}`;
}

function abortCurrentRequest() {
  if (!topo.abort) return;
  const entry = topo.inflight.get(topo.abortKey);
  if (entry && entry.controller === topo.abort) topo.inflight.delete(topo.abortKey);
  topo.abort.abort();
  topo.abort = null;
  topo.abortKey = null;
}

async function fetchGraph(key, url) {
  const cached = topo.cache.get(key);
  if (cached !== undefined) {
    topo.metrics.cacheHits += 1;
    topo.metrics.fetchMs = 0;
    publishMetrics();
    return cached;
  }
  let entry = topo.inflight.get(key);
  if (!entry) {
    const controller = new AbortController();
    const started = performance.now();
    const promise = getJSON(url, { signal: controller.signal }).then((payload) => {
      if (!payload || typeof payload !== 'object') throw new Error(`${url} → invalid payload`);
      topo.cache.set(key, payload);
      topo.metrics.fetchMs = performance.now() - started;
      return payload;
    });
    entry = { controller, promise };
    topo.inflight.set(key, entry);
    const settle = () => { if (topo.inflight.get(key) === entry) topo.inflight.delete(key); };
    promise.then(settle, settle);
    topo.metrics.cacheMisses += 1;
  }
  topo.abort = entry.controller;
  topo.abortKey = key;
  const payload = await entry.promise;
  publishMetrics();
  return payload;
}

async function topoRender(level, focus, options = {}) {
  const { expansion = false, parentKey = null } = options;
  const gen = ++topo.generation;
  abortCurrentRequest();
  const reqLevel = level ?? topo.level ?? 'estate';
  let reqFocus = focus !== undefined ? (focus || null) : topo.focus;
  if (reqLevel === 'estate') reqFocus = null;
  const estate = $('topo-estate').value || '';
  const key = `${estate}|${reqLevel || 'estate'}|${reqFocus ?? ''}`;
  topo.renderStart = performance.now();
  let payload;
  let failed = false;
  try {
    payload = await fetchGraph(key, graphUrl(estate, reqLevel, reqFocus));
  } catch {
    failed = true;
    payload = FAILED_PAYLOAD;
  }
  if (gen !== topo.generation) {
    topo.metrics.staleResponses += 1;
    publishMetrics();
    return;
  }
  if (topo.abortKey === key) {
    topo.abort = null;
    topo.abortKey = null;
  }
  const pending = failed || payload.structurePending === true;
  const previous = expansion ? topo.data : null;
  const expanding = previous !== null;
  if (expanding && pending) {
    toast(failed ? 'Detail unavailable — current map preserved' : 'Detail is still being prepared — current map preserved');
    topo.controller.cancel();
    topo.transition = null;
    return;
  }
  stopScene();
  if (!expanding) {
    topo.data = null;
    topo.controller.reset();
    topo.transition = null;
  }

  if (!pending) {
    if (typeof payload.viewLevel === 'string') topo.level = payload.viewLevel;
    topo.focus = typeof payload.focusKey === 'string' && payload.focusKey !== '' ? payload.focusKey : null;
  }
  const communities = Array.isArray(payload.communities) ? payload.communities : [];
  if (topo.level === 'estate') {
    topo.focus = null;
    topo.parentKey = null;
  } else if (topo.level === 'community') {
    topo.parentKey = topo.focus;
  } else if (topo.level === 'local' && typeof communities[0]?.stableKey === 'string') {
    topo.parentKey = communities[0].stableKey;
  } else {
    topo.parentKey = parentKey;
  }
  $('topo-structure').textContent = pending ? 'pending' : `continuous${payload.lodTruncated === true ? ' budgeted' : ''}`;
  fillEstateSelect(payload);

  const decoded = pending ? { nodes: [], edges: [], communities: [], aggregate: false } : decodeGraphPayload(payload);
  const activity = new Map();
  const ids = Array.isArray(payload.activityIds) ? payload.activityIds : [];
  const keys = Array.isArray(payload.activityKeys) ? payload.activityKeys : [];
  ids.forEach((id, i) => {
    if (typeof id === 'string' && typeof keys[i] === 'string' && keys[i] !== '') activity.set(id, keys[i]);
  });

  let data;
  if (expanding) {
    const intent = topo.transition?.intent ?? null;
    const remapped = remapDetailCommunities(previous, decoded.nodes, decoded.communities, intent);
    const seen = new Set(previous.nodes.map((n) => n.id));
    const nodes = previous.nodes.slice();
    for (const n of remapped.nodes) {
      if (seen.has(n.id)) continue;
      seen.add(n.id);
      nodes.push(n);
    }
    const edgeKey = (e) => `${e.source}\u0000${e.target}\u0000${e.edgeType}`;
    const edgeSeen = new Set(previous.edges.map(edgeKey));
    const edges = previous.edges.slice();
    for (const e of decoded.edges) {
      const k = edgeKey(e);
      if (edgeSeen.has(k)) continue;
      edgeSeen.add(k);
      edges.push(e);
    }
    data = { nodes, edges, communities: remapped.communities, activity: new Map([...previous.activity, ...activity]) };
  } else {
    data = { nodes: decoded.nodes, edges: decoded.edges, communities: decoded.communities, activity };
  }
  const real = (!pending && data.nodes.length > 0) || expanding;
  await nextFrame();
  if (gen !== topo.generation) {
    topo.metrics.staleResponses += 1;
    return;
  }
  const size = measureStage();
  if (real) {
    topo.data = data;
    data.info = communityInfo(data);
    buildAndStart(size, { full: true, expansion: expanding });
  } else {
    topo.data = null;
    topo.rows = [];
    paintPicker();
    topo.model = emptyModel(size);
    startScene(topo.model);
  }
  paintOverlay(payload, real);
  if (!expanding || !topo.eventsLoaded) loadPlaybackEvents();
  live.listeners.add(onTopologyLive);
  openLiveTail();
}

function measureStage() {
  const stage = $('topo-stage');
  const W = stage.clientWidth;
  const H = stage.clientHeight;
  return W >= 10 && H >= 10 ? { W, H } : { W: 800, H: 500 };
}

function fillEstateSelect(payload) {
  const select = $('topo-estate');
  if (select.options.length > 0) return;
  const estates = [...new Set((Array.isArray(payload.analytics) ? payload.analytics : [])
    .map((a) => a?.estate).filter((e) => typeof e === 'string' && e !== ''))].sort();
  select.replaceChildren(h('option', { value: '', text: 'all' }), ...estates.map((e) => h('option', { value: e, text: estateName(e) })));
}

// Content key per display community, fixed for the data set so that filtering never changes it.
function communityInfo(data) {
  const counts = new Map();
  for (const n of data.nodes) {
    const cid = n.communityId ?? 0;
    // An aggregate dot stands for every memory it holds, so a large community shown as one dot
    // is not mistaken for a fragment.
    const held = n.aggregateLevel ? Math.max(1, numberOr(n.aggregateSize)) : 1;
    counts.set(cid, (counts.get(cid) ?? 0) + held);
  }
  const info = new Map();
  for (const c of data.communities) {
    if (info.has(c.id)) continue;
    const field = dedediFieldPresentation(c.stableKey, c.size, c.code);
    let contentKey;
    if (field) contentKey = field.key;
    else if (typeof c.label === 'string' && c.label !== '') contentKey = c.label;
    else {
      const n = counts.get(c.id) || (isNum(c.size) ? c.size : 0);
      contentKey = n >= 4 ? '(unlabeled)' : 'fragments';
    }
    info.set(c.id, { community: c, field, contentKey });
  }
  return info;
}

function paletteIndex(key, rank) {
  if (!topo.palette.has(key)) topo.palette.set(key, rank % PALETTE.length);
  return topo.palette.get(key);
}

function codeLabelsOf(communities) {
  const labels = new Map();
  for (const c of communities) {
    if (typeof c.code === 'string' && typeof c.label === 'string' && c.label !== '' && !labels.has(c.code)) labels.set(c.code, c.label);
  }
  return labels;
}

function composeGroups(nodes, data, W, H, codeLabels) {
  const lay = layoutScene(nodes, W, H);
  const aggregateMode = nodes.some((n) => n.aggregateLevel);
  const groups = lay.groups.map((g) => {
    const entry = data.info.get(g.communityId) ?? null;
    const community = entry?.community ?? null;
    const field = entry?.field ?? null;
    const contentKey = entry?.contentKey ?? null;
    let stats;
    if (aggregateMode) {
      stats = community && typeof community.code === 'string' && isNum(community.classificationPurity)
        ? { dominant: community.code, purity: clamp(community.classificationPurity, 0, 1), top: [{ code: community.code, share: clamp(community.classificationPurity, 0, 1) }] }
        : { dominant: null, purity: 0, top: [] };
    } else {
      stats = codeStatistics(g.members.map((i) => nodes[i].code));
    }
    const pal = PALETTE[paletteIndex(contentKey ?? `community:${g.communityId}`, g.rank)];
    let colour;
    const dominantColour = stats.dominant ? codeColour(stats.dominant) : null;
    if (g.lobe && dominantColour) colour = desaturate(dominantColour, 1 - stats.purity);
    else colour = codeColour(community?.code) ?? pal;
    let text = null;
    if (field) text = field.name;
    else if (community && typeof community.label === 'string' && community.label !== '') text = lobeConfidenceText(stats, community.label, codeLabels);
    const bucket = g.lobe ? contentKey === '(unlabeled)' : !field;
    return { ...g, community, field, contentKey, stats, colour, palette: pal, text, bucket };
  });
  return { lay, groups, aggregateMode };
}

function buildRows(comp) {
  const rows = new Map();
  for (const g of comp.groups) {
    if (g.contentKey === null) continue;
    let row = rows.get(g.contentKey);
    if (!row) {
      row = { key: g.contentKey, size: 0, colour: g.colour, palette: g.palette, text: g.field ? g.field.name : g.text, field: g.field, bucket: g.bucket };
      rows.set(g.contentKey, row);
    }
    row.size += comp.aggregateMode ? numberOr(g.community?.size) : g.members.length;
  }
  const slice = (row) => Number(/(\d+)$/.exec(row.key)?.[1] ?? 0);
  const rank = (row) => (row.key === 'Dededi Fields' ? 0 : (row.field ? 1 : (row.bucket ? 3 : 2)));
  return [...rows.values()].sort((a, b) => rank(a) - rank(b) || (a.field && b.field ? slice(a) - slice(b) : b.size - a.size));
}

function emptyModel(size) {
  return { W: size.W, H: size.H, nodes: [], edges: [], adj: [], nodeMap: new Map(), lobes: [], arcs: [], fixed: true, level: topo.level, codeLabels: new Map(), groups: [] };
}

function buildModel(data, size, { full }) {
  const codeLabels = codeLabelsOf(data.communities);
  let compAll = null;
  if (full) {
    compAll = composeGroups(data.nodes, data, size.W, size.H, codeLabels);
    topo.rows = buildRows(compAll);
    // The picker column takes its share of the stage's width, so the stage is measured again
    // once it is shown.
    paintPicker();
    const measured = measureStage();
    if (measured.W !== size.W || measured.H !== size.H) {
      size = measured;
      compAll = composeGroups(data.nodes, data, size.W, size.H, codeLabels);
    }
  }
  const { W, H } = size;
  const filter = topo.filter;
  const raw = filter
    ? data.nodes.filter((n) => {
      const key = data.info.get(n.communityId ?? 0)?.contentKey;
      return key === undefined || key === null || filter.has(key);
    })
    : data.nodes;
  const comp = compAll && raw === data.nodes ? compAll : composeGroups(raw, data, W, H, codeLabels);
  const depth = assignDepth(raw);
  const maxAggregate = raw.reduce((m, n) => (n.aggregateLevel && isNum(n.aggregateSize) ? Math.max(m, n.aggregateSize) : m), 0);
  const nodes = raw.map((n, i) => {
    const p = comp.lay.placement[i];
    const g = comp.groups[p.group.rank];
    const nounType = Number.isInteger(n.nounType) ? n.nounType : 0;
    const centrality = isNum(n.centrality) ? n.centrality : 0;
    const createdMs = parseTime(n.createdTs);
    const tombMs = parseTime(n.tombstonedTs);
    const core = n.aggregateLevel
      ? aggregateVisualStyle(n.aggregateSize, maxAggregate, n.aggregateLevel).coreSizePx
      : Math.max(2.5, nounStyle(nounType).radius * 1.6 * (1 + 0.45 * clamp(centrality, 0, 1)));
    return {
      index: i,
      id: n.id,
      x: p.x,
      y: p.y,
      ax: p.x,
      ay: p.y,
      vx: 0,
      vy: 0,
      communityId: n.communityId ?? 0,
      lobe: p.group.lobe,
      lobeIndex: p.group.lobeIndex,
      groupRank: p.group.rank,
      contentKey: g.contentKey,
      code: typeof n.code === 'string' ? n.code : null,
      colour: codeColour(n.code) ?? g.colour ?? g.palette,
      nounType,
      centrality,
      phase: stableUnit(n.id, 'breath') * 2 * Math.PI,
      po: 0,
      pb: 0,
      createdMs: Number.isNaN(createdMs) ? null : createdMs,
      lastActivityMs: null,
      tombMs: Number.isNaN(tombMs) ? null : tombMs,
      fromPayload: p.fromPayload,
      pz: isNum(n.position?.z) ? n.position.z : null,
      aggregateLevel: n.aggregateLevel ?? null,
      aggregateKey: n.aggregateKey ?? null,
      parentKey: n.parentKey ?? null,
      aggregateSize: n.aggregateSize ?? null,
      aggregateLabel: n.aggregateLabel ?? null,
      representativeIds: n.representativeIds ?? [],
      coreSize: core,
      z3: depth[i],
      birthMs: Number.isNaN(createdMs) ? null : createdMs,
      morph: null,
    };
  });
  const index = new Map();
  nodes.forEach((n) => index.set(n.id, n));
  const edges = [];
  const adj = nodes.map(() => []);
  for (const e of data.edges) {
    const s = index.get(e.source);
    const t = index.get(e.target);
    if (!s || !t) continue;
    const created = parseTime(e.createdTs);
    const tomb = parseTime(e.tombstonedTs);
    edges.push({
      s: s.index, t: t.index, type: e.edgeType,
      weight: isNum(e.weight) && e.weight !== 0 ? e.weight : 0.5,
      createdMs: Number.isNaN(created) ? null : created,
      tombMs: Number.isNaN(tomb) ? null : tomb,
    });
    adj[s.index].push(t.index);
    adj[t.index].push(s.index);
  }
  const aggregates = new Map();
  for (const n of nodes) if (n.aggregateKey && !aggregates.has(n.aggregateKey)) aggregates.set(n.aggregateKey, n);
  const nodeMap = new Map(index);
  for (const [memory, key] of data.activity) {
    if (!nodeMap.has(memory) && aggregates.has(key)) nodeMap.set(memory, aggregates.get(key));
  }
  const arcs = [];
  for (const n of nodes) {
    const parent = n.parentKey ? aggregates.get(n.parentKey) : null;
    if (parent && parent !== n) arcs.push([parent.index, n.index]);
  }
  const lobes = comp.groups.filter((g) => g.lobe).map((g) => ({
    index: g.lobeIndex,
    members: g.members.map((i) => nodes[i]),
    text: g.text,
    colour: g.colour,
    field: g.field,
    weight: g.members.reduce((sum, i) => sum + nodes[i].centrality, 0),
  }));
  return {
    W, H, nodes, edges, adj, nodeMap, lobes, arcs, fixed: comp.lay.fixed, level: topo.level, codeLabels, groups: comp.groups,
  };
}

function buildAndStart(size, { full, expansion }) {
  const model = buildModel(topo.data, size, { full });
  const transition = expansion ? topo.transition : null;
  if (transition) {
    const { W, H } = model;
    const now = performance.now();
    const ox = transition.origin.fx * W;
    const oy = transition.origin.fy * H;
    for (const n of model.nodes) {
      const before = transition.nodes.get(n.id);
      if (before) {
        n.x = before.fx * W;
        n.y = before.fy * H;
        n.ax = before.fax * W;
        n.ay = before.fay * H;
        n.z3 = before.z3;
      } else {
        n.morph = { fx: ox, fy: oy, fz: transition.origin.z3, tx: n.ax, ty: n.ay, tz: n.z3, start: now };
        n.x = ox;
        n.y = oy;
        n.z3 = transition.origin.z3;
      }
      n.vx = 0;
      n.vy = 0;
    }
    model.fixed = true;
    const gen = topo.generation;
    const intent = transition.intent;
    setTimeout(() => {
      if (gen !== topo.generation) return;
      topo.controller.complete(intent);
      topo.metrics.transitionMs = performance.now() - transition.start;
      if (topo.transition === transition) topo.transition = null;
      publishMetrics();
    }, EXPANSION_DEFAULTS.transitionMs);
  }
  topo.model = model;
  paintPicker();
  startScene(model, transition ? transition.camera : null);
}

// A filter change re-lays out the data already held; the picker rows stay those of the full set.
function relayout() {
  if (!topo.data) return;
  const size = topo.scene ? { W: topo.scene.W, H: topo.scene.H } : measureStage();
  stopScene();
  buildAndStart(size, { full: false, expansion: false });
}

function topoExpand(node) {
  const intent = topo.controller.intent(node);
  if (!intent || !topo.controller.begin(intent)) return;
  const model = topo.model;
  const scene = topo.scene;
  const nodes = new Map();
  for (const n of model?.nodes ?? []) {
    nodes.set(n.id, { fx: n.x / model.W, fy: n.y / model.H, fax: n.ax / model.W, fay: n.ay / model.H, z3: n.z3 });
  }
  topo.transition = {
    intent,
    origin: { fx: node.x / model.W, fy: node.y / model.H, z3: node.z3 },
    camera: scene ? { position: scene.camera.position.clone(), target: scene.controls.target.clone() } : null,
    parentKey: intent.parentKey,
    nodes,
    start: performance.now(),
  };
  topoRender(intent.level, intent.focusKey, { expansion: true, preserveReplay: true, parentKey: intent.parentKey }).catch(() => {
    topo.transition = null;
    topo.controller.cancel();
  });
}

function topoTeardown() {
  abortCurrentRequest();
  topo.generation += 1;
  topo.transition = null;
  topo.controller.reset();
  stopScene();
  topo.data = null;
  topo.model = null;
  resetPlayback();
  live.listeners.delete(onTopologyLive);
  clearTimeout(topo.feedTimer);
  $('topo-feed').replaceChildren();
}

// ---------------------------------------------------------------------------------------------
// Content picker

function paintPicker() {
  const host = $('topo-picker');
  if (topo.rows.length === 0) {
    host.hidden = true;
    host.replaceChildren();
    return;
  }
  host.hidden = false;
  const filter = topo.filter;
  const allButton = h('button', {
    type: 'button', class: 'btn small toggle', 'aria-pressed': String(!filter), text: 'All',
    onclick: () => {
      topo.filter = null;
      paintPicker();
      relayout();
    },
  });
  const rows = topo.rows.map((row) => {
    const colour = row.colour ?? row.palette;
    const checkbox = h('input', { type: 'checkbox' });
    checkbox.checked = !filter || filter.has(row.key);
    checkbox.addEventListener('change', () => toggleFilter(row.key));
    const label = row.field ? row.field.name : (row.text ?? row.key);
    return h('label', { class: `picker-row${row.bucket ? ' bucket' : ''}` }, checkbox,
      h('span', { class: 'picker-dot', 'aria-hidden': 'true', style: { background: colour ? rgbCss(colour) : 'rgba(128, 128, 128, 0.35)' } }),
      h('span', { class: 'picker-text' }, h('span', { class: 'picker-name', text: label }),
        row.field && topo.settings.fieldDetails ? h('span', { class: 'picker-detail', text: row.field.detail }) : null),
      h('span', { class: 'picker-size', text: grouped(row.size) }));
  });
  host.replaceChildren(h('div', { class: 'picker-head' }, h('span', { class: 'picker-title', text: 'content' }), allButton, explainerButton()),
    h('div', { class: 'picker-rows' }, rows));
}

function toggleFilter(key) {
  let filter = topo.filter ? new Set(topo.filter) : null;
  if (!filter) filter = new Set([key]);
  else if (filter.has(key)) filter.delete(key);
  else filter.add(key);
  if (filter.size === 0 || topo.rows.every((r) => filter.has(r.key))) filter = null;
  topo.filter = filter;
  paintPicker();
  relayout();
}

// ---------------------------------------------------------------------------------------------
// Overlay and legend

function swatch(colour, label) {
  return h('span', { class: 'swatch', title: label },
    h('span', { class: 'swatch-dot', 'aria-hidden': 'true', style: { background: rgbCss(colour) } }), h('span', { class: 'swatch-label', text: label }));
}

function communityName(c, i) {
  if (typeof c?.label === 'string' && c.label !== '') return c.label;
  if (typeof c?.code === 'string' && c.code !== '') return c.code;
  if (typeof c?.stableKey === 'string') return c.stableKey;
  return `community ${isNum(c?.id) ? c.id : i}`;
}

function freshness(ts) {
  const t = parseTime(ts);
  if (Number.isNaN(t)) return 'unknown';
  const age = (Date.now() - t) / 1000;
  if (age < 60) return 'fresh';
  if (age < 300) return 'aging';
  return 'stale';
}

function paintOverlay(payload, real) {
  const overlay = $('topo-pending');
  const legend = $('topo-legend');
  const analytics = (Array.isArray(payload.analytics) ? payload.analytics : []).filter((a) => a && typeof a === 'object');
  if (real) {
    overlay.hidden = true;
    overlay.replaceChildren();
    legend.hidden = false;
    const last = new Map();
    for (const a of analytics) if (typeof a.signal === 'string') last.set(a.signal, a.value);
    const signals = byteSort([...last.keys()]);
    const model = topo.model;
    const lobeColour = new Map();
    for (const g of model?.groups ?? []) if (!lobeColour.has(g.communityId)) lobeColour.set(g.communityId, g.colour);
    const communities = (topo.data?.communities ?? []).slice(0, 12);
    legend.replaceChildren(
      h('div', { class: 'legend-title', text: 'ZovAridu signals' }),
      signals.length === 0 ? h('div', { class: 'legend-empty', text: 'no signals yet' })
        : h('dl', { class: 'legend-signals' }, signals.map((s) => [h('dt', { text: s }), h('dd', { text: fixed(last.get(s), 2) })])),
      communities.length > 0 ? h('div', { class: 'legend-swatches' }, communities.map((c, i) => swatch(
        codeColour(c.code) ?? lobeColour.get(c.id) ?? PALETTE[i % PALETTE.length], communityName(c, i)))) : null);
    return;
  }
  overlay.hidden = false;
  if (analytics.length > 0) {
    legend.hidden = true;
    legend.replaceChildren();
    const byEstate = new Map();
    for (const a of analytics) {
      const e = typeof a.estate === 'string' ? a.estate : '';
      if (!byEstate.has(e)) byEstate.set(e, []);
      byEstate.get(e).push(a);
    }
    const blocks = byteSort([...byEstate.keys()]).map((e) => h('div', { class: 'analytics-estate' },
      h('h3', { text: estateName(e) }),
      h('ul', null, byEstate.get(e).slice().sort((x, y) => (String(x.signal) < String(y.signal) ? -1 : (String(x.signal) > String(y.signal) ? 1 : 0))).map((a) => {
        const f = freshness(a.ts);
        const wholeValue = a.signal === 'community.assignment' || a.signal === 'anomaly.flag';
        return h('li', { class: 'analytics-row' },
          h('span', { class: `fresh-dot ${f}`, title: f, 'aria-hidden': 'true' }),
          h('span', { class: 'sr-only', text: `${f}: ` }),
          h('span', { class: 'analytics-signal', text: typeof a.signal === 'string' ? a.signal : DASH }),
          h('span', { class: 'analytics-value', text: wholeValue ? whole(a.value) : fixed(a.value, 3) }),
          h('span', { class: 'analytics-count', text: `${grouped(a.sampleCount)} samples` }));
      }))));
    const comms = (Array.isArray(payload.communities) ? payload.communities : []);
    const shown = comms.slice(0, 12);
    overlay.replaceChildren(h('div', { class: 'pending-card' },
      h('h2', { text: 'Topology structure' }),
      h('p', { text: 'Showing ZovAridu analytics — autonomic governor runs PellinKit recipes on schedule to populate structure.' }),
      h('div', { class: 'analytics-grid', tabindex: '0', role: 'region', 'aria-label': 'ZovAridu analytics', 'aria-live': 'polite' }, blocks),
      h('div', { class: 'analytics-communities' },
        h('span', { text: `${comms.length} communities detected across all estates` }),
        h('span', { class: 'legend-swatches' }, shown.map((c, i) => swatch(codeColour(c?.code) ?? PALETTE[i % PALETTE.length], communityName(c, i))),
          comms.length > 12 ? h('span', { class: 'muted', text: `…+${comms.length - 12} more` }) : null))));
    return;
  }
  const monitoringOn = state.lastServer?.monitoringEnabled === true;
  overlay.replaceChildren(h('div', { class: 'pending-card' },
    h('h2', { text: 'Topology structure pending' }),
    h('p', { text: monitoringOn
      ? 'The autonomic governor builds the knowledge graph on its schedule — structure appears after its next duty cycle.'
      : 'Monitoring is off — turn it on to start capturing structure.' })));
  legend.hidden = false;
  const key = (colour, label, shape = 'dot') => h('li', null, h('span', { class: `key-${shape}`, 'aria-hidden': 'true', style: { background: rgbCss(colour) } }), h('span', { text: label }));
  const lineColour = (type) => channelOf(type).colour.map((c) => Math.round(c * 255));
  legend.replaceChildren(
    h('div', { class: 'legend-title', text: 'Node types' }),
    h('ul', { class: 'legend-key' }, key(NOUN_STYLES[0].colour, 'drawer'), key(NOUN_STYLES[3].colour, 'diary entry'),
      key(NOUN_STYLES[4].colour, 'proposal'), key(NOUN_STYLES[7].colour, 'ambient')),
    h('div', { class: 'legend-title', text: 'Activity' }),
    h('ul', { class: 'legend-key' }, key([255, 140, 0], 'capture pulse'), key([58, 180, 255], 'think glow')),
    h('div', { class: 'legend-title', text: 'Edges' }),
    h('ul', { class: 'legend-key' }, key(lineColour('tunnel'), 'tunnel (or derived link)', 'line'), key(lineColour('kgFact'), 'kgFact', 'line'),
      key(lineColour('nmf_bond'), 'lattice', 'line'), key(lineColour('association'), 'association', 'line')));
}

// ---------------------------------------------------------------------------------------------
// Topology: rendering

const DOT_VERTEX = `
attribute vec3 aColor;
attribute float aAlpha;
attribute float aSize;
attribute float aPhase;
uniform float uTime;
varying vec3 vColor;
varying float vAlpha;
void main() {
  vColor = aColor;
  vAlpha = aAlpha * (0.82 + 0.18 * sin(0.72 * uTime + aPhase));
  gl_Position = projectionMatrix * modelViewMatrix * vec4(position, 1.0);
  gl_PointSize = aSize;
}`;

const DOT_FRAGMENT = `
varying vec3 vColor;
varying float vAlpha;
void main() {
  float r = length(gl_PointCoord - vec2(0.5));
  float a = (1.0 - smoothstep(0.38, 0.5, r)) * vAlpha;
  if (a <= 0.002) discard;
  gl_FragColor = vec4(vColor, a);
}`;

const RIPPLE_VERTEX = `
attribute vec3 aColor;
attribute float aAlpha;
attribute float aSize;
uniform float uViewport;
varying vec3 vColor;
varying float vAlpha;
void main() {
  vColor = aColor;
  vAlpha = aAlpha;
  vec4 mv = modelViewMatrix * vec4(position, 1.0);
  gl_Position = projectionMatrix * mv;
  gl_PointSize = max(1.0, aSize * uViewport / max(0.001, -mv.z));
}`;

const RIPPLE_FRAGMENT = `
varying vec3 vColor;
varying float vAlpha;
void main() {
  float r = length(gl_PointCoord - vec2(0.5));
  float ring = smoothstep(0.30, 0.34, r) * (1.0 - smoothstep(0.46, 0.5, r));
  float a = ring * vAlpha;
  if (a <= 0.002) discard;
  gl_FragColor = vec4(vColor, a);
}`;

const MAX_RIPPLES = 20;
const MAX_TRAILS = 20;
const ARC_SEGMENTS = 6;

function nodeVisibility(n) {
  const pb = topo.playback;
  const ref = pb.active ? pb.playhead : Date.now();
  if (pb.active && n.birthMs !== null && ref < n.birthMs) return 0;
  if (n.tombMs !== null) {
    if (!pb.active) return 0;
    if (ref >= n.tombMs) return Math.max(0, 1 - (ref - n.tombMs) / 1000);
  }
  return 1;
}

const isHidden = (n) => nodeVisibility(n) <= 0;

function webglContext(canvas) {
  try {
    return canvas.getContext('webgl2', {
      alpha: false, antialias: true, depth: true, stencil: false, premultipliedAlpha: true, preserveDrawingBuffer: false,
    });
  } catch {
    return null;
  }
}

function dynamicAttribute(array, itemSize) {
  const attr = new THREE.BufferAttribute(array, itemSize);
  attr.setUsage(THREE.DynamicDrawUsage);
  return attr;
}

function startScene(model, camera = null) {
  stopScene();
  const host = $('topo-canvas-host');
  try {
    topo.scene = new TopologyScene(host, model, camera);
  } catch {
    topo.scene = null;
    host.replaceChildren(h('div', { class: 'webgl-missing', text: 'WebGL is not available in this browser — the map cannot be drawn.' }));
  }
}

function stopScene() {
  if (topo.scene) {
    topo.scene.stop();
    topo.scene = null;
  }
  $('topo-labels').replaceChildren();
}

class TopologyScene {
  constructor(host, model, keepCamera) {
    this.model = model;
    this.W = model.W;
    this.H = model.H;
    const canvas = document.createElement('canvas');
    canvas.className = 'topo-canvas';
    const gl = webglContext(canvas);
    if (!gl) throw new Error('webgl unavailable');
    this.canvas = canvas;
    this.gl = gl;
    this.dpr = window.devicePixelRatio || 1;
    this.renderer = new THREE.WebGLRenderer({ canvas, context: gl, antialias: true });
    this.renderer.setPixelRatio(this.dpr);
    this.renderer.setSize(this.W, this.H);
    this.renderer.setClearColor(0x06070e, 1);
    this.renderer.sortObjects = false;
    host.replaceChildren(canvas);
    this.scene = new THREE.Scene();
    this.camera = new THREE.PerspectiveCamera(50, this.W / this.H, 0.01, 100);
    this.scale = 2 / Math.max(this.W, this.H);
    this.initialScale = this.scale;
    this.controls = new OrbitControls(this.camera, canvas);
    // The browser's own menu must open on empty space, so the controls may not swallow it.
    if (typeof this.controls._onContextMenu === 'function') canvas.removeEventListener('contextmenu', this.controls._onContextMenu);
    Object.assign(this.controls, {
      enableDamping: true, dampingFactor: 0.16, minDistance: 0.2, maxDistance: 8, zoomSpeed: 0.65, rotateSpeed: 0.55, zoomToCursor: true,
    });
    this.selected = null;
    this.hop1 = new Set();
    this.hop2 = new Set();
    this.pendingSelect = null;
    this.pivot = null;
    this.pulsing = new Set();
    this.ripples = [];
    this.trails = [];
    this.settled = false;
    this.calm = 0;
    this.owed = 1;
    this.runStart = performance.now();
    this.startTime = performance.now();
    this.lastFrame = null;
    this.lastRecency = performance.now();
    this.morphing = model.nodes.some((n) => n.morph);
    this.firstFrameDone = false;
    this.stopped = false;
    this.down = null;
    this.lastGestureMoved = false;
    this.tmp = new THREE.Vector3();
    this.tmp2 = new THREE.Vector3();
    this.raycaster = new THREE.Raycaster();
    this.buildGeometry();
    if (keepCamera) {
      this.camera.position.copy(keepCamera.position);
      this.controls.target.copy(keepCamera.target);
      this.camera.lookAt(this.controls.target);
    } else {
      this.fitCamera();
    }
    this.controls.update();
    this.setupLabels();
    this.wire(host);
    this.frame = this.frame.bind(this);
    this.raf = requestAnimationFrame(this.frame);
  }

  worldOf(n, out = new THREE.Vector3()) {
    return out.set((n.x - this.W / 2) * this.scale, (this.H / 2 - n.y) * this.scale, topo.settings.depth ? -1.4 * n.z3 : 0);
  }

  fitCamera() {
    const min = new THREE.Vector3(Infinity, Infinity, Infinity);
    const max = new THREE.Vector3(-Infinity, -Infinity, -Infinity);
    const p = new THREE.Vector3();
    for (const n of this.model.nodes) {
      const target = n.morph ? { x: n.morph.tx, y: n.morph.ty, z3: n.morph.tz } : n;
      this.worldOf(target, p);
      min.min(p);
      max.max(p);
    }
    if (this.model.nodes.length === 0) {
      min.set(-1, -0.7, -0.4);
      max.set(1, 0.7, -0.4);
    }
    const centre = min.clone().add(max).multiplyScalar(0.5);
    const width = max.x - min.x;
    const height = max.y - min.y;
    const depth = max.z - min.z;
    const tan = Math.tan((25 * Math.PI) / 180);
    const aspect = this.W / this.H;
    const dist = clamp(Math.max(height / (2 * tan), width / (2 * tan * Math.max(0.5, aspect))) * 1.28 + depth * 0.45, 0.35, 3.2);
    this.camera.position.set(centre.x, centre.y, centre.z + dist);
    this.controls.target.copy(centre);
    this.camera.lookAt(centre);
  }

  buildGeometry() {
    const { nodes, edges, arcs } = this.model;
    const n = nodes.length;
    this.dotPos = new Float32Array(n * 3);
    this.dotCol = new Float32Array(n * 3);
    this.dotAlpha = new Float32Array(n);
    this.dotSize = new Float32Array(n);
    const phase = new Float32Array(n);
    nodes.forEach((node, i) => { phase[i] = node.phase; });
    const dotGeo = new THREE.BufferGeometry();
    dotGeo.setAttribute('position', dynamicAttribute(this.dotPos, 3));
    dotGeo.setAttribute('aColor', dynamicAttribute(this.dotCol, 3));
    dotGeo.setAttribute('aAlpha', dynamicAttribute(this.dotAlpha, 1));
    dotGeo.setAttribute('aSize', dynamicAttribute(this.dotSize, 1));
    dotGeo.setAttribute('aPhase', new THREE.BufferAttribute(phase, 1));
    this.dotMaterial = new THREE.ShaderMaterial({
      uniforms: { uTime: { value: 0 } }, vertexShader: DOT_VERTEX, fragmentShader: DOT_FRAGMENT,
      transparent: true, depthWrite: false, depthTest: false, blending: THREE.NormalBlending,
    });
    this.dots = new THREE.Points(dotGeo, this.dotMaterial);

    const m = edges.length;
    this.linePos = new Float32Array(m * 6);
    this.lineCol = new Float32Array(m * 6);
    const lineGeo = new THREE.BufferGeometry();
    lineGeo.setAttribute('position', dynamicAttribute(this.linePos, 3));
    lineGeo.setAttribute('color', dynamicAttribute(this.lineCol, 3));
    this.lines = new THREE.LineSegments(lineGeo, new THREE.LineBasicMaterial({
      vertexColors: true, transparent: true, opacity: Math.min(0.15, 30 / Math.max(1, m)), depthWrite: false, depthTest: false, blending: THREE.AdditiveBlending,
    }));

    const a = arcs.length;
    this.arcPos = new Float32Array(a * ARC_SEGMENTS * 6);
    const arcCol = new Float32Array(a * ARC_SEGMENTS * 6);
    arcs.forEach(([, child], k) => {
      const c = nodes[child].colour ?? [232, 234, 240];
      for (let s = 0; s < ARC_SEGMENTS; s += 1) {
        for (let e = 0; e < 2; e += 1) {
          const t = (s + e) / ARC_SEGMENTS;
          const f = (0.36 + 0.64 * t) / 255;
          const o = (k * ARC_SEGMENTS * 2 + s * 2 + e) * 3;
          arcCol[o] = c[0] * f;
          arcCol[o + 1] = c[1] * f;
          arcCol[o + 2] = c[2] * f;
        }
      }
    });
    const arcGeo = new THREE.BufferGeometry();
    arcGeo.setAttribute('position', dynamicAttribute(this.arcPos, 3));
    arcGeo.setAttribute('color', new THREE.BufferAttribute(arcCol, 3));
    this.arcs = new THREE.LineSegments(arcGeo, new THREE.LineBasicMaterial({
      vertexColors: true, transparent: true, opacity: 0.24, depthWrite: false, depthTest: false, blending: THREE.AdditiveBlending,
    }));

    this.trailPos = new Float32Array(MAX_TRAILS * 6);
    this.trailCol = new Float32Array(MAX_TRAILS * 6);
    const trailGeo = new THREE.BufferGeometry();
    trailGeo.setAttribute('position', dynamicAttribute(this.trailPos, 3));
    trailGeo.setAttribute('color', dynamicAttribute(this.trailCol, 3));
    trailGeo.setDrawRange(0, 0);
    this.trailLines = new THREE.LineSegments(trailGeo, new THREE.LineBasicMaterial({
      vertexColors: true, transparent: true, opacity: 0.7, depthWrite: false, depthTest: false, blending: THREE.AdditiveBlending,
    }));

    this.ripplePos = new Float32Array(MAX_RIPPLES * 3);
    this.rippleCol = new Float32Array(MAX_RIPPLES * 3);
    this.rippleAlpha = new Float32Array(MAX_RIPPLES);
    this.rippleSize = new Float32Array(MAX_RIPPLES);
    const rippleGeo = new THREE.BufferGeometry();
    rippleGeo.setAttribute('position', dynamicAttribute(this.ripplePos, 3));
    rippleGeo.setAttribute('aColor', dynamicAttribute(this.rippleCol, 3));
    rippleGeo.setAttribute('aAlpha', dynamicAttribute(this.rippleAlpha, 1));
    rippleGeo.setAttribute('aSize', dynamicAttribute(this.rippleSize, 1));
    rippleGeo.setDrawRange(0, 0);
    this.rippleMaterial = new THREE.ShaderMaterial({
      uniforms: { uViewport: { value: this.H * this.dpr } }, vertexShader: RIPPLE_VERTEX, fragmentShader: RIPPLE_FRAGMENT,
      transparent: true, depthWrite: false, depthTest: false, blending: THREE.AdditiveBlending,
    });
    this.ripplePoints = new THREE.Points(rippleGeo, this.rippleMaterial);

    for (const obj of [this.lines, this.arcs, this.dots, this.trailLines, this.ripplePoints]) {
      obj.frustumCulled = false;
      this.scene.add(obj);
    }
    let bytes = 0;
    for (const obj of [this.lines, this.arcs, this.dots, this.trailLines, this.ripplePoints]) {
      for (const attr of Object.values(obj.geometry.attributes)) bytes += attr.array.byteLength;
    }
    topo.metrics.initialGeometryBytes = bytes;
    this.writePositions();
    this.refreshDots(null);
    this.writeEdges();
    this.writeArcs();
  }

  upload(attr) {
    attr.needsUpdate = true;
    topo.metrics.bufferUploadBytes += attr.array.byteLength;
  }

  refTime() {
    return topo.playback.active ? topo.playback.playhead : Date.now();
  }

  refreshDots(list) {
    const nodes = this.model.nodes;
    if (nodes.length === 0) return;
    const ref = this.refTime();
    const sel = this.selected;
    const depth = topo.settings.depth;
    const scale = topo.settings.dotScale;
    for (const n of list ?? nodes) {
      const i = n.index;
      const style = nounStyle(n.nounType);
      let alpha = style.opacity * nodeVisibility(n);
      if (alpha > 0) {
        if (sel) alpha *= n === sel || this.hop1.has(n) ? 1 : (this.hop2.has(n) ? 0.6 : 0.3);
        if (n.lastActivityMs !== null) {
          const age = ref - n.lastActivityMs;
          if (age > 3600000) alpha *= 0.35 + 0.65 * Math.exp(-(age - 3600000) / (7 * 86400000));
        }
        if (depth) alpha *= 1 - 0.35 * n.z3;
      }
      this.dotAlpha[i] = alpha;
      const c = n.colour;
      const luma = (0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]) / 255;
      let r = luma + (c[0] / 255 - luma) * 0.6;
      let g = luma + (c[1] / 255 - luma) * 0.6;
      let b = luma + (c[2] / 255 - luma) * 0.6;
      if (n.po > 0) {
        r += (1 - r) * n.po * 0.6;
        g += (0.55 - g) * n.po * 0.6;
        b *= 1 - 0.4 * n.po;
      } else if (n.pb > 0) {
        r += (0.23 - r) * n.pb * 0.5;
        g += (0.71 - g) * n.pb * 0.5;
        b += (1.0 - b) * n.pb * 0.5;
      }
      this.dotCol[i * 3] = r;
      this.dotCol[i * 3 + 1] = g;
      this.dotCol[i * 3 + 2] = b;
      const p = Math.max(n.po, n.pb);
      this.dotSize[i] = Math.max(1, n.coreSize * scale * this.dpr) + p * (n.aggregateLevel ? 3 : 2) * this.dpr;
    }
    const attrs = this.dots.geometry.attributes;
    this.upload(attrs.aAlpha);
    this.upload(attrs.aColor);
    this.upload(attrs.aSize);
  }

  writePositions() {
    const p = this.tmp;
    for (const n of this.model.nodes) {
      this.worldOf(n, p);
      this.dotPos[n.index * 3] = p.x;
      this.dotPos[n.index * 3 + 1] = p.y;
      this.dotPos[n.index * 3 + 2] = p.z;
    }
    if (this.model.nodes.length > 0) this.upload(this.dots.geometry.attributes.position);
  }

  writeEdges() {
    const { nodes, edges, adj } = this.model;
    if (edges.length === 0) return;
    const pb = topo.playback;
    const ref = this.refTime();
    const sel = this.selected;
    const inner = (n) => n === sel || this.hop1.has(n);
    for (let k = 0; k < edges.length; k += 1) {
      const e = edges[k];
      const s = nodes[e.s];
      const t = nodes[e.t];
      for (let v = 0; v < 3; v += 1) {
        this.linePos[k * 6 + v] = this.dotPos[s.index * 3 + v];
        this.linePos[k * 6 + 3 + v] = this.dotPos[t.index * 3 + v];
      }
      let visible = true;
      if (e.type === 'nmf_bond') visible = topo.settings.lattice;
      else if (e.type === 'association') visible = sel !== null && (sel === s || sel === t);
      if (visible && (isHidden(s) || isHidden(t))) visible = false;
      if (visible) {
        if (pb.active) visible = !((e.createdMs !== null && e.createdMs > ref) || (e.tombMs !== null && e.tombMs <= ref));
        else visible = e.tombMs === null;
      }
      let f = 0;
      const ch = channelOf(e.type);
      if (visible) {
        const degree = Math.max(1, adj[s.index].length, adj[t.index].length);
        f = ch.factor * Math.min(1, 8 / Math.sqrt(degree));
        if (sel) {
          if (inner(s) && inner(t)) f *= 1;
          else if (inner(s) || inner(t) || this.hop2.has(s) || this.hop2.has(t)) f *= 0.3;
          else f *= 0.05;
        }
      }
      for (let v = 0; v < 2; v += 1) {
        this.lineCol[k * 6 + v * 3] = ch.colour[0] * f;
        this.lineCol[k * 6 + v * 3 + 1] = ch.colour[1] * f;
        this.lineCol[k * 6 + v * 3 + 2] = ch.colour[2] * f;
      }
    }
    this.upload(this.lines.geometry.attributes.position);
    this.upload(this.lines.geometry.attributes.color);
  }

  writeArcs() {
    const { nodes, arcs } = this.model;
    if (arcs.length === 0) return;
    const a = new THREE.Vector3();
    const b = new THREE.Vector3();
    const ctrl = new THREE.Vector3();
    const pt = new THREE.Vector3();
    arcs.forEach(([parent, child], k) => {
      this.worldOf(nodes[parent], a);
      this.worldOf(nodes[child], b);
      const childId = nodes[child].id;
      const dx = b.x - a.x;
      const dy = b.y - a.y;
      const len = Math.hypot(dx, dy) || 1;
      const bend = 0.035 + stableUnit(childId, 'hierarchy-bend') * 0.035;
      const side = stableUnit(childId, 'hierarchy-side') < 0.5 ? -1 : 1;
      ctrl.set((a.x + b.x) / 2 + (-dy / len) * bend * side, (a.y + b.y) / 2 + (dx / len) * bend * side, (a.z + b.z) / 2 + 0.055);
      const at = (t, out) => out.set(
        (1 - t) * (1 - t) * a.x + 2 * (1 - t) * t * ctrl.x + t * t * b.x,
        (1 - t) * (1 - t) * a.y + 2 * (1 - t) * t * ctrl.y + t * t * b.y,
        (1 - t) * (1 - t) * a.z + 2 * (1 - t) * t * ctrl.z + t * t * b.z,
      );
      for (let s = 0; s < ARC_SEGMENTS; s += 1) {
        for (let e = 0; e < 2; e += 1) {
          at((s + e) / ARC_SEGMENTS, pt);
          const o = (k * ARC_SEGMENTS * 2 + s * 2 + e) * 3;
          this.arcPos[o] = pt.x;
          this.arcPos[o + 1] = pt.y;
          this.arcPos[o + 2] = pt.z;
        }
      }
    });
    this.upload(this.arcs.geometry.attributes.position);
  }

  // Lobe labels: the most central lobes first, each hidden where it would overlap one placed before.
  setupLabels() {
    const layer = $('topo-labels');
    layer.replaceChildren();
    const level = this.model.level;
    const limit = level === 'estate' ? 12 : (level === 'community' ? 16 : 14);
    const chosen = this.model.lobes.filter((l) => typeof l.text === 'string' && l.text !== '')
      .sort((a, b) => b.weight - a.weight || a.index - b.index).slice(0, limit);
    this.labels = chosen.map((lobe) => {
      let text = lobe.text.toUpperCase();
      if (this.W < 520 && text.length > 20) text = `${text.slice(0, 19)}...`;
      const el = h('div', { class: 'lobe-label' },
        h('div', { class: 'lobe-line' }, h('span', { class: 'lobe-dot', style: { background: rgbCss(lobe.colour) } }), h('span', { text })),
        topo.settings.fieldDetails && lobe.field ? h('div', { class: 'lobe-detail', text: lobe.field.detail }) : null);
      layer.append(el);
      return { lobe, el, w: 0, h: 0, core: lobe.members.reduce((m, n) => Math.max(m, n.coreSize), 0) };
    });
    if (!this.stopped) this.updateLabels();
  }

  updateLabels() {
    if (!this.labels || this.labels.length === 0) return;
    this.camera.updateMatrixWorld();
    const placed = [];
    const p = this.tmp;
    const mean = this.tmp2;
    for (const label of this.labels) {
      const members = label.lobe.members.filter((n) => !isHidden(n));
      if (members.length === 0) {
        label.el.style.display = 'none';
        continue;
      }
      mean.set(0, 0, 0);
      for (const n of members) mean.add(this.worldOf(n, p));
      mean.multiplyScalar(1 / members.length);
      let dist = 0;
      for (const n of members) dist += this.worldOf(n, p).distanceTo(mean);
      dist /= members.length;
      p.set(mean.x, mean.y + 1.2 * dist, mean.z);
      const viewZ = p.clone().applyMatrix4(this.camera.matrixWorldInverse).z;
      if (viewZ >= 0) {
        label.el.style.display = 'none';
        continue;
      }
      p.project(this.camera);
      const sx = ((p.x + 1) / 2) * this.W;
      const sy = ((1 - p.y) / 2) * this.H - (label.core * 0.5 + 7);
      label.el.style.display = '';
      if (label.w === 0) {
        label.w = label.el.offsetWidth;
        label.h = label.el.offsetHeight;
      }
      const left = clamp(sx - label.w / 2, 6, Math.max(6, this.W - 6 - label.w));
      const top = clamp(sy - label.h, 6, Math.max(6, this.H - 6 - label.h));
      const rect = { l: left - 5, t: top - 5, r: left + label.w + 5, b: top + label.h + 5 };
      if (placed.some((q) => rect.l < q.r && rect.r > q.l && rect.t < q.b && rect.b > q.t)) {
        label.el.style.display = 'none';
        continue;
      }
      placed.push(rect);
      label.el.style.transform = `translate(${Math.round(left)}px, ${Math.round(top)}px)`;
    }
  }

  rearm() {
    this.settled = false;
    this.owed = Math.max(this.owed, 1);
    this.runStart = performance.now();
  }

  physics(dt) {
    const { nodes, edges } = this.model;
    const k = 2.2 * Math.min(1, 800 / Math.max(1, nodes.length));
    for (const e of edges) {
      const s = nodes[e.s];
      const t = nodes[e.t];
      const dx = t.x - s.x;
      const dy = t.y - s.y;
      const d = Math.hypot(dx, dy) || 0.01;
      const f = (k * (d - 26) / d) * e.weight * dt;
      s.vx += f * dx;
      s.vy += f * dy;
      t.vx -= f * dx;
      t.vy -= f * dy;
    }
    const damping = Math.pow(0.9, dt * 60);
    let fastest = 0;
    for (const n of nodes) {
      n.vx += (n.ax - n.x) * 2.4 * dt;
      n.vy += (n.ay - n.y) * 2.4 * dt;
      n.vx *= damping;
      n.vy *= damping;
      n.x += n.vx * dt * 60;
      n.y += n.vy * dt * 60;
      fastest = Math.max(fastest, Math.hypot(n.vx, n.vy) * dt * 60);
    }
    return fastest;
  }

  advanceMorph(now) {
    if (!this.morphing) return false;
    let running = false;
    for (const n of this.model.nodes) {
      const m = n.morph;
      if (!m) continue;
      const t = Math.min(1, (now - m.start) / EXPANSION_DEFAULTS.transitionMs);
      const e = ease(Math.max(0, t));
      n.x = m.fx + (m.tx - m.fx) * e;
      n.y = m.fy + (m.ty - m.fy) * e;
      n.z3 = m.fz + (m.tz - m.fz) * e;
      if (t >= 1) n.morph = null;
      else running = true;
    }
    if (!running) {
      this.morphing = false;
      this.rearm();
    }
    return true;
  }

  decayPulses(dt) {
    if (this.pulsing.size === 0) return null;
    const touched = [...this.pulsing];
    for (const n of touched) {
      n.po = Math.max(0, n.po - 1.1 * dt);
      n.pb = Math.max(0, n.pb - 1.1 * dt);
      if (n.po === 0 && n.pb === 0) this.pulsing.delete(n);
    }
    return touched;
  }

  pulse(node, kind, previous) {
    if (kind === 'capture') node.po = 1;
    else node.pb = 1;
    this.pulsing.add(node);
    const colour = node.colour.map((c) => c / 255);
    this.ripples.push({ node, age: 0, colour });
    if (this.ripples.length > MAX_RIPPLES) this.ripples.shift();
    if (previous && this.model.nodes[previous.index] === previous) {
      this.trails.push({ a: previous, b: node, age: 0, colour });
      if (this.trails.length > MAX_TRAILS) this.trails.shift();
    }
    this.rearm();
  }

  clearEffects() {
    for (const n of this.pulsing) {
      n.po = 0;
      n.pb = 0;
    }
    const touched = [...this.pulsing];
    this.pulsing.clear();
    this.ripples = [];
    this.trails = [];
    this.refreshDots(touched);
    this.rearm();
  }

  advanceEffects(dt) {
    const p = this.tmp;
    this.ripples = this.ripples.filter((r) => (r.age += dt) < 2.0);
    this.ripples.forEach((r, i) => {
      const t = r.age / 2.0;
      this.worldOf(r.node, p);
      this.ripplePos.set([p.x, p.y, p.z], i * 3);
      this.rippleCol.set(r.colour, i * 3);
      this.rippleAlpha[i] = (1 - t) * 0.8;
      this.rippleSize[i] = 0.02 + 0.10 * t;
    });
    const rg = this.ripplePoints.geometry;
    if (this.ripples.length > 0 || rg.drawRange.count > 0) {
      rg.setDrawRange(0, this.ripples.length);
      for (const name of ['position', 'aColor', 'aAlpha', 'aSize']) this.upload(rg.attributes[name]);
    }
    this.trails = this.trails.filter((tr) => (tr.age += dt) < 2.5);
    this.trails.forEach((tr, i) => {
      const f = (1 - tr.age / 2.5) ** 2;
      this.worldOf(tr.a, p);
      this.trailPos.set([p.x, p.y, p.z], i * 6);
      this.worldOf(tr.b, p);
      this.trailPos.set([p.x, p.y, p.z], i * 6 + 3);
      const c = tr.colour.map((v) => v * f);
      this.trailCol.set(c, i * 6);
      this.trailCol.set(c, i * 6 + 3);
    });
    const tg = this.trailLines.geometry;
    if (this.trails.length > 0 || tg.drawRange.count > 0) {
      tg.setDrawRange(0, this.trails.length * 2);
      this.upload(tg.attributes.position);
      this.upload(tg.attributes.color);
    }
  }

  frame(now) {
    if (this.stopped) return;
    this.raf = requestAnimationFrame(this.frame);
    if (this.lastFrame !== null) {
      topo.intervals.push(now - this.lastFrame);
      if (topo.intervals.length > 240) topo.intervals.shift();
    }
    const dt = this.lastFrame === null ? 0.016 : Math.min(0.05, Math.max(0, (now - this.lastFrame) / 1000));
    this.lastFrame = now;
    const touched = this.decayPulses(dt);
    const morphing = this.advanceMorph(now);
    const full = morphing || !this.settled || this.owed > 0;
    if (full && !morphing) {
      const fastest = this.model.fixed ? 0 : this.physics(dt);
      if (this.owed > 0) {
        this.owed -= 1;
        this.calm = 0;
      } else if (fastest < 0.05) {
        this.calm += 1;
      } else {
        this.calm = 0;
      }
      if (this.calm >= 20 || performance.now() - this.runStart >= 8000) this.settled = true;
    }
    this.advancePivot(performance.now());
    this.controls.update();
    if (full) this.writePositions();
    const minute = performance.now() - this.lastRecency >= 60000;
    if (full || minute) {
      this.refreshDots(null);
      this.lastRecency = performance.now();
    } else if (touched) {
      this.refreshDots(touched);
    }
    if (full) {
      this.writeEdges();
      this.writeArcs();
      this.updateLabels();
    }
    this.advanceEffects(dt);
    this.dotMaterial.uniforms.uTime.value = (now - this.startTime) / 1000;
    this.renderer.render(this.scene, this.camera);
    topo.metrics.frameCount += 1;
    if (!this.firstFrameDone) {
      this.firstFrameDone = true;
      topo.metrics.firstFrameMs = performance.now() - topo.renderStart;
      publishMetrics();
    } else if (topo.metrics.frameCount % 60 === 0) {
      publishMetrics();
    }
  }

  // Camera pivots: camera and target move together so the view angle is kept.
  pivotTo(node, completion) {
    if (this.pivot && this.pivot.node === node) {
      this.pivot.completion = completion;
      return;
    }
    this.pivot = null;
    const target = this.worldOf(node);
    if (reducedMotion() || target.distanceTo(this.controls.target) < 1e-6) {
      const delta = target.sub(this.controls.target);
      this.controls.target.add(delta);
      this.camera.position.add(delta);
      this.rearm();
      publishMetrics();
      if (completion) completion();
      return;
    }
    this.pivot = { node, start: performance.now(), from: this.controls.target.clone(), completion };
    this.rearm();
    publishMetrics();
  }

  advancePivot(now) {
    const pv = this.pivot;
    if (!pv) return;
    const t = Math.min(1, (now - pv.start) / 320);
    const goal = this.worldOf(pv.node).sub(pv.from).multiplyScalar(ease(t)).add(pv.from);
    const delta = goal.sub(this.controls.target);
    this.controls.target.add(delta);
    this.camera.position.add(delta);
    if (t >= 1) this.endPivot(true);
  }

  endPivot(runCompletion) {
    const pv = this.pivot;
    if (!pv) return;
    this.pivot = null;
    publishMetrics();
    if (runCompletion && pv.completion) pv.completion();
  }

  select(node) {
    this.selected = node;
    this.hop1 = new Set(this.model.adj[node.index].map((i) => this.model.nodes[i]));
    this.hop1.delete(node);
    this.hop2 = new Set();
    for (const n of this.hop1) {
      for (const i of this.model.adj[n.index]) {
        const m = this.model.nodes[i];
        if (m !== node && !this.hop1.has(m)) this.hop2.add(m);
      }
    }
    this.rearm();
  }

  cancelPendingSelect() {
    clearTimeout(this.pendingSelect);
    this.pendingSelect = null;
  }

  clearSelection() {
    this.cancelPendingSelect();
    this.endPivot(false);
    if (this.selected) {
      this.selected = null;
      this.hop1 = new Set();
      this.hop2 = new Set();
    }
    this.rearm();
  }

  // Picking: a ray against the dots with a tolerance of 8 stage pixels at the initial scale.
  pickDot(clientX, clientY) {
    const rect = this.canvas.getBoundingClientRect();
    const ndc = new THREE.Vector2(((clientX - rect.left) / rect.width) * 2 - 1, -((clientY - rect.top) / rect.height) * 2 + 1);
    this.raycaster.setFromCamera(ndc, this.camera);
    const ray = this.raycaster.ray;
    const tolerance = (8 * this.initialScale) ** 2;
    let best = null;
    let bestAlong = Infinity;
    const p = this.tmp;
    for (const n of this.model.nodes) {
      if (isHidden(n)) continue;
      this.worldOf(n, p);
      if (ray.distanceSqToPoint(p) > tolerance) continue;
      const along = p.sub(ray.origin).dot(ray.direction);
      if (along > 0 && along < bestAlong) {
        bestAlong = along;
        best = n;
      }
    }
    return best;
  }

  screenOf(n) {
    const p = this.worldOf(n, this.tmp);
    const viewZ = p.clone().applyMatrix4(this.camera.matrixWorldInverse).z;
    if (viewZ >= 0) return null;
    p.project(this.camera);
    return { x: ((p.x + 1) / 2) * this.W, y: ((1 - p.y) / 2) * this.H };
  }

  nearestAggregate(sx, sy, maxDistance, expandableOnly) {
    this.camera.updateMatrixWorld();
    let best = null;
    let bestDist = maxDistance;
    for (const n of this.model.nodes) {
      if (!n.aggregateLevel || isHidden(n)) continue;
      if (expandableOnly && !topo.controller.canExpand(n)) continue;
      const s = this.screenOf(n);
      if (!s) continue;
      const d = Math.hypot(s.x - sx, s.y - sy);
      if (d <= bestDist) {
        bestDist = d;
        best = n;
      }
    }
    return best;
  }

  localPoint(ev) {
    const rect = this.canvas.getBoundingClientRect();
    return { x: ev.clientX - rect.left, y: ev.clientY - rect.top };
  }

  orbitStarted() {
    this.cancelPendingSelect();
    this.endPivot(true);
    this.rearm();
  }

  expandViaPivot(node) {
    this.cancelPendingSelect();
    this.clearSelection();
    this.pivotTo(node, () => topoExpand(node));
  }

  wire(host) {
    const c = this.canvas;
    this.listeners = [];
    const on = (target, type, fn, opts) => {
      target.addEventListener(type, fn, opts);
      this.listeners.push([target, type, fn, opts]);
    };
    on(c, 'pointerdown', (ev) => {
      this.down = { x: ev.clientX, y: ev.clientY, moved: false };
    });
    on(c, 'pointermove', (ev) => {
      if (this.down && !this.down.moved && Math.hypot(ev.clientX - this.down.x, ev.clientY - this.down.y) > 5) {
        this.down.moved = true;
        this.orbitStarted();
      }
    });
    on(c, 'pointerup', () => {
      this.lastGestureMoved = this.down?.moved === true;
      this.down = null;
    });
    on(c, 'pointercancel', () => {
      this.down = null;
    });
    on(c, 'wheel', () => this.rearm(), { passive: true });
    on(c, 'click', (ev) => {
      if (ev.detail >= 2 || this.lastGestureMoved) return;
      const pt = this.localPoint(ev);
      const node = this.pickDot(ev.clientX, ev.clientY) ?? this.nearestAggregate(pt.x, pt.y, 48, true);
      this.cancelPendingSelect();
      if (node && !isHidden(node)) {
        this.pivotTo(node, null);
        this.pendingSelect = setTimeout(() => {
          this.pendingSelect = null;
          if (!this.stopped) this.select(node);
        }, 420);
      } else {
        this.clearSelection();
      }
    });
    on(c, 'dblclick', (ev) => {
      if (this.lastGestureMoved) return;
      const pt = this.localPoint(ev);
      const hit = this.pickDot(ev.clientX, ev.clientY);
      const node = hit?.aggregateLevel ? hit : this.nearestAggregate(pt.x, pt.y, 48, true);
      if (node && !isHidden(node)) this.expandViaPivot(node);
    });
    // Captured on the host so the orbit controls never see the event: the browser's menu stays
    // available wherever no dot is hit.
    on(host, 'contextmenu', (ev) => {
      ev.stopPropagation();
      if (ev.target !== c) return;
      this.cancelPendingSelect();
      const pt = this.localPoint(ev);
      const node = this.pickDot(ev.clientX, ev.clientY) ?? this.nearestAggregate(pt.x, pt.y, 110, false);
      if (node && !isHidden(node)) {
        ev.preventDefault();
        copyQuery(node);
      }
    }, true);
    this.onChange = () => this.rearm();
    this.controls.addEventListener('change', this.onChange);
    on(document, 'keydown', (ev) => this.onKey(ev));
    this.resizeObserver = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1]?.contentRect;
      if (box) this.resize(Math.round(box.width), Math.round(box.height));
    });
    this.resizeObserver.observe($('topo-stage'));
  }

  onKey(ev) {
    if (state.view !== 'topology' || ev.defaultPrevented || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const active = document.activeElement;
    if (active && ['INPUT', 'SELECT', 'TEXTAREA', 'BUTTON'].includes(active.tagName)) return;
    if (document.querySelector('.modal-backdrop')) return;
    if (ev.key === 'Escape') {
      this.clearSelection();
    } else if (ev.key === 'Enter') {
      const node = this.nearestAggregate(this.W / 2, this.H / 2, 110, true);
      if (node) {
        ev.preventDefault();
        this.expandViaPivot(node);
      }
    } else if (ev.key === '+' || ev.key === '=' || ev.key === '-' || ev.key === '_') {
      ev.preventDefault();
      const factor = ev.key === '+' || ev.key === '=' ? 0.8 : 1.25;
      const offset = this.camera.position.clone().sub(this.controls.target);
      const dist = clamp(offset.length() * factor, 0.2, 8);
      this.camera.position.copy(this.controls.target).add(offset.setLength(dist));
      this.rearm();
    }
  }

  resize(w, h) {
    if (w < 10 || h < 10 || (w === this.W && h === this.H)) return;
    const sx = w / this.W;
    const sy = h / this.H;
    for (const n of this.model.nodes) {
      n.x *= sx;
      n.ax *= sx;
      n.y *= sy;
      n.ay *= sy;
      if (n.morph) {
        n.morph.fx *= sx;
        n.morph.tx *= sx;
        n.morph.fy *= sy;
        n.morph.ty *= sy;
      }
    }
    this.W = w;
    this.H = h;
    this.model.W = w;
    this.model.H = h;
    this.scale = 2 / Math.max(w, h);
    this.camera.aspect = w / h;
    this.camera.updateProjectionMatrix();
    this.renderer.setSize(w, h);
    this.rippleMaterial.uniforms.uViewport.value = h * this.dpr;
    this.setupLabels();
    this.rearm();
  }

  stop() {
    if (this.stopped) return;
    this.stopped = true;
    cancelAnimationFrame(this.raf);
    this.resizeObserver?.disconnect();
    for (const [target, type, fn, opts] of this.listeners ?? []) target.removeEventListener(type, fn, opts);
    this.controls.removeEventListener('change', this.onChange);
    this.cancelPendingSelect();
    this.pivot = null;
    this.selected = null;
    this.hop1 = new Set();
    this.hop2 = new Set();
    for (const n of this.pulsing) {
      n.po = 0;
      n.pb = 0;
    }
    this.pulsing.clear();
    this.ripples = [];
    this.trails = [];
    for (const obj of [this.lines, this.arcs, this.dots, this.trailLines, this.ripplePoints]) {
      obj.geometry.dispose();
      obj.material.dispose();
    }
    this.controls.dispose();
    this.renderer.dispose();
    try {
      this.gl.getExtension('WEBGL_lose_context')?.loseContext();
    } catch { /* context already gone */ }
    this.canvas.remove();
    $('topo-labels').replaceChildren();
  }
}

// ---------------------------------------------------------------------------------------------
// Query for an AI assistant

function queryFor(node) {
  const model = topo.model;
  if (node.aggregateLevel) {
    return buildAggregateQuery({
      level: node.aggregateLevel, key: node.aggregateKey, code: node.code, label: node.aggregateLabel,
      codeLabel: model.codeLabels.get(node.code) ?? null, size: node.aggregateSize, representativeIds: node.representativeIds,
    });
  }
  const neighbours = { tunnel: [], kgFact: [], association: [], nmf_bond: [] };
  const seen = new Set();
  const pb = topo.playback;
  const ref = pb.active ? pb.playhead : Date.now();
  for (const e of model.edges) {
    if (e.s !== node.index && e.t !== node.index) continue;
    if (e.tombMs !== null && e.tombMs <= ref) continue;
    const other = model.nodes[e.s === node.index ? e.t : e.s];
    // A deleted memory or link is no neighbour to look up.
    if (other === node || (other.tombMs !== null && other.tombMs <= ref)) continue;
    const type = Object.hasOwn(neighbours, e.type) ? e.type : 'tunnel';
    const key = `${type}\u0000${other.id}`;
    if (seen.has(key)) continue;
    seen.add(key);
    neighbours[type].push(other.id);
  }
  return buildMemoryQuery({ id: node.id, code: node.code, codeLabel: model.codeLabels.get(node.code) ?? null, neighbours });
}

function copyWithCommand(text) {
  const area = h('textarea', { class: 'clip-helper', readonly: true, 'aria-hidden': 'true', tabindex: '-1' });
  area.value = text;
  document.body.append(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch { /* fall back to the copy command */ }
  return copyWithCommand(text);
}

let copyModal = null;

async function copyQuery(node) {
  const text = queryFor(node);
  if (!text) {
    toast('This item has no plain id that can go into a query');
    return;
  }
  if (await copyText(text)) {
    toast('Query copied — paste it into your AI to explore this memory');
    return;
  }
  if (copyModal?.isOpen()) return;
  copyModal = openModal({
    title: 'Copy this query',
    className: 'copy-modal',
    build(dialog, close) {
      const area = h('textarea', { class: 'query-text', readonly: true, rows: '9', 'aria-label': 'Node query', 'data-autofocus': true });
      area.value = text;
      dialog.append(
        h('p', { text: 'Your browser only allows copying from a click. Press Copy (or ⌘C — the text is already selected), then paste it into your AI.' }),
        area,
        h('div', { class: 'modal-actions' },
          h('button', {
            type: 'button', class: 'btn primary', text: 'Copy',
            onclick: () => {
              area.focus();
              area.select();
              let ok = false;
              try {
                ok = document.execCommand('copy');
              } catch {
                ok = false;
              }
              close();
              toast(ok ? 'Query copied — paste it into your AI to explore this memory' : 'Copy failed — select the text and press ⌘C');
            },
          }),
          h('button', { type: 'button', class: 'btn', text: 'Close', onclick: close })));
      requestAnimationFrame(() => area.select());
    },
  });
}

// ---------------------------------------------------------------------------------------------
// Playback of recorded activity and the live feed

function toPlaybackEvent(e) {
  const time = parseTime(e?.ts);
  if (Number.isNaN(time)) return null;
  return { time, ts: e.ts, kind: e.kind, nounType: e.nounType, estate: e.estate, drawerId: e.drawerId ?? null };
}

function windowEvents() {
  const value = $('pb-window').value;
  if (value === 'all') return topo.events;
  return topo.events.slice(-(Number(value) || 500));
}

function updateSpan() {
  const w = windowEvents();
  const tag = $('pb-span');
  if (w.length < 2) {
    tag.textContent = `${w.length} events`;
    return;
  }
  const d = w[w.length - 1].time - w[0].time;
  let span;
  if (d < 90 * 60000) span = `${Math.round(d / 60000)} min`;
  else if (d < 48 * 3600000) span = `${Math.round(d / 3600000)} hours`;
  else span = `${Math.round(d / 86400000)} days`;
  tag.textContent = `${w.length} events · spans ${span}`;
}

function setPlayButton(playing) {
  const button = $('pb-play');
  button.textContent = playing ? 'Pause' : 'Play';
  button.setAttribute('aria-pressed', String(playing));
}

function setUnmapped(count) {
  const badge = $('pb-unmapped');
  badge.textContent = `unmapped ${count}`;
  badge.hidden = count === 0;
}

function resetPlayback() {
  const pb = topo.playback;
  clearTimeout(pb.timer);
  Object.assign(pb, { active: false, playing: false, index: 0, timer: null, playhead: 0, unmapped: 0 });
  topo.lastPulsed = null;
  setPlayButton(false);
  $('pb-clock').textContent = DASH;
  setUnmapped(0);
  topo.scene?.rearm();
}

async function loadPlaybackEvents() {
  const seq = ++topo.eventsSeq;
  let list = [];
  try {
    list = eventRows(await getJSON('/api/events'));
  } catch { /* nothing to replay */ }
  if (seq !== topo.eventsSeq || state.view !== 'topology') return;
  topo.events = list.map(toPlaybackEvent).filter((e) => e !== null).sort((a, b) => a.time - b.time);
  topo.eventsLoaded = true;
  resetPlayback();
  updateSpan();
  if (topo.events.length > 1) play();
}

function fmtDateTime(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${clockOf(ms)}`;
}

function pulseEvent(ev) {
  const node = topo.model?.nodeMap.get(ev.drawerId) ?? null;
  if (!node || isHidden(node)) {
    topo.playback.unmapped += 1;
    setUnmapped(topo.playback.unmapped);
    return;
  }
  const previous = topo.lastPulsed;
  topo.scene?.pulse(node, ev.kind, previous && previous !== node && previous.communityId === node.communityId ? previous : null);
  topo.lastPulsed = node;
}

function play() {
  const pb = topo.playback;
  const w = windowEvents();
  if (w.length === 0) return;
  if (pb.index >= w.length) pb.index = 0;
  pb.playhead = w[pb.index].time;
  pb.active = true;
  pb.playing = true;
  setPlayButton(true);
  clearTimeout(pb.timer);
  step();
}

function step() {
  const pb = topo.playback;
  if (!pb.playing) return;
  const w = windowEvents();
  if (w.length === 0) {
    pause();
    return;
  }
  if (pb.index >= w.length) pb.index = 0;
  const ev = w[pb.index];
  pb.playhead = ev.time;
  topo.scene?.rearm();
  $('pb-clock').textContent = fmtDateTime(ev.time);
  pulseEvent(ev);
  pb.index += 1;
  if (pb.index >= w.length) {
    pb.timer = setTimeout(() => {
      topo.scene?.clearEffects();
      topo.lastPulsed = null;
      pb.index = 0;
      step();
    }, 2500);
  } else {
    pb.timer = setTimeout(step, 350);
  }
}

function pause() {
  const pb = topo.playback;
  pb.playing = false;
  clearTimeout(pb.timer);
  pb.timer = null;
  setPlayButton(false);
}

function addFeedLine(e) {
  const feed = $('topo-feed');
  feed.append(h('div', { class: 'feed-line' },
    h('span', { class: `feed-dot ${e.kind === 'capture' ? 'capture' : 'other'}`, 'aria-hidden': 'true' }),
    h('span', { text: [typeof e.kind === 'string' ? e.kind : DASH, nounLabel(e.nounType), estateName(e.estate)].join('  ·  ') })));
  while (feed.children.length > 3) feed.firstElementChild.remove();
  clearTimeout(topo.feedTimer);
  topo.feedTimer = setTimeout(() => feed.replaceChildren(), 8500);
}

function onTopologyLive(e) {
  if (state.view !== 'topology') return;
  addFeedLine(e);
  const ev = toPlaybackEvent(e);
  const node = topo.model?.nodeMap.get(e.drawerId ?? null);
  if (node && ev) {
    node.lastActivityMs = ev.time;
    if (node.createdMs === null) node.birthMs = ev.time;
  }
  pulseEvent({ kind: e.kind, drawerId: e.drawerId ?? null });
  if (ev) {
    topo.events.push(ev);
    updateSpan();
  }
}

// ---------------------------------------------------------------------------------------------
// Topology controls

function setPressed(button, on) {
  button.setAttribute('aria-pressed', String(on));
}

function applyDotScale(value) {
  topo.settings.dotScale = value;
  $('topo-dot-readout').textContent = `${Number(value)}x`;
  topo.scene?.rearm();
}

function applySavedTopologySettings() {
  const raw = storage.get('tolvmgr-topology-dot-scale');
  let scale = raw === null || raw.trim() === '' ? NaN : Number(raw);
  if (!Number.isFinite(scale)) scale = DOT_SCALE_DEFAULT;
  scale = clamp(scale, 0.75, 3);
  $('topo-dot').value = String(scale);
  applyDotScale(scale);
  topo.settings.fieldDetails = storage.get('tolvmgr-topology-field-details') === 'true';
  setPressed($('topo-fields'), topo.settings.fieldDetails);
}

function wireTopology() {
  const restart = () => {
    topo.cache.clear();
    topoRender('estate', null);
  };
  $('topo-estate').addEventListener('change', restart);
  $('topo-refresh').addEventListener('click', restart);
  $('topo-3d').addEventListener('click', (ev) => {
    topo.settings.depth = !topo.settings.depth;
    setPressed(ev.currentTarget, topo.settings.depth);
    topo.scene?.rearm();
  });
  $('topo-lattice').addEventListener('click', (ev) => {
    topo.settings.lattice = !topo.settings.lattice;
    setPressed(ev.currentTarget, topo.settings.lattice);
    topo.scene?.rearm();
  });
  $('topo-fields').addEventListener('click', (ev) => {
    topo.settings.fieldDetails = !topo.settings.fieldDetails;
    setPressed(ev.currentTarget, topo.settings.fieldDetails);
    storage.set('tolvmgr-topology-field-details', String(topo.settings.fieldDetails));
    paintPicker();
    topo.scene?.setupLabels();
    topo.scene?.rearm();
  });
  const slider = $('topo-dot');
  slider.addEventListener('input', () => applyDotScale(clamp(Number(slider.value) || DOT_SCALE_DEFAULT, 0.75, 3)));
  slider.addEventListener('change', () => {
    const value = clamp(Number(slider.value) || DOT_SCALE_DEFAULT, 0.75, 3);
    applyDotScale(value);
    storage.set('tolvmgr-topology-dot-scale', String(value));
  });
  $('pb-play').addEventListener('click', () => {
    if (topo.playback.playing) pause();
    else play();
  });
  $('pb-window').addEventListener('change', () => {
    const pb = topo.playback;
    pb.index = 0;
    updateSpan();
    if (pb.playing) {
      clearTimeout(pb.timer);
      step();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Shell

const VIEWS = ['overview', 'resources', 'connects', 'estates', 'pipeline', 'topology', 'activity', 'lexicon', 'lattice', 'configuration'];
const RENDERERS = {
  overview: renderOverview,
  resources: renderResources,
  connects: renderConnects,
  estates: renderEstates,
  pipeline: renderPipeline,
  topology: () => topoRender(),
  activity: renderActivity,
  lexicon: renderLexicon,
  lattice: renderLattice,
  configuration: renderConfiguration,
};

function showView(name) {
  if (!VIEWS.includes(name)) return;
  state.view = name;
  for (const button of document.querySelectorAll('.nav-button')) {
    const on = button.dataset.view === name;
    button.classList.toggle('active', on);
    if (on) button.setAttribute('aria-current', 'page');
    else button.removeAttribute('aria-current');
  }
  for (const v of VIEWS) $(`view-${v}`).hidden = v !== name;
  if (name !== 'activity') {
    live.listeners.delete(onActivityLive);
    closeLiveTail();
  }
  if (name !== 'topology') topoTeardown();
  RENDERERS[name]();
}

function wireShell() {
  for (const button of document.querySelectorAll('.nav-button')) {
    button.addEventListener('click', () => showView(button.dataset.view));
  }
  $('theme-toggle').addEventListener('click', () => {
    const root = document.documentElement;
    const light = root.getAttribute('data-theme') === 'light';
    if (light) root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', 'light');
    storage.set('tolvmgr-theme', light ? 'dark' : 'light');
  });
}

function init() {
  wireShell();
  wireActivity();
  wireTopology();
  $('pipe-estate').addEventListener('change', () => renderPipeline());
  applySavedTopologySettings();
  publishMetrics();
  showView('overview');
  setInterval(() => {
    if (state.view === 'overview') renderOverview();
  }, 5000);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
