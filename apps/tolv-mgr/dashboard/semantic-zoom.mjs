// Detail policy of the Topology view: how aggregates are weighed, when one may be expanded, how
// an expanded layer is merged into the scene, the deterministic layout helpers and the texts the
// view hands to an AI assistant. The module holds no page or scene state, so it runs unchanged in
// the browser and under Node's test runner.

export const EXPANSION_DEFAULTS = Object.freeze({ transitionMs: 420 });

const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function aggregateVisualWeight(size, maximum) {
  const mass = Math.max(1, isNum(size) ? size : 1);
  const ceiling = Math.max(mass, isNum(maximum) ? maximum : mass);
  const weight = Math.pow(Math.log(1 + mass) / Math.log(1 + ceiling), 1.2);
  return clamp(Number.isFinite(weight) ? weight : 0, 0, 1);
}

export function aggregateVisualStyle(size, maximum, level = 'community') {
  const weight = aggregateVisualWeight(size, maximum);
  const scale = level === 'fold' ? 0.82 : 1;
  return Object.freeze({ weight, coreSizePx: (5.5 + 7.5 * weight) * scale });
}

// Codes can come from imported user text; only a bare decimal class code may reach a query.
export function trustedFdcCode(code) {
  return typeof code === 'string' && /^[0-9]{1,4}(\.[0-9]+)?$/.test(code) ? code : null;
}

// Node ids and aggregate keys come from stored snapshots written by other processes. In a copied
// query they must stay one inert token: no blanks, quotes or line breaks that could start a
// sentence of their own.
export function trustedQueryToken(text) {
  return typeof text === 'string' && /^[A-Za-z0-9_][A-Za-z0-9_.:\-]{0,127}$/.test(text) ? text : null;
}

// Labels are quoted inside a query, so they may hold words but never quotes, line breaks or
// anything long enough to read as an instruction of its own.
export function trustedQueryLabel(text) {
  if (typeof text !== 'string') return null;
  return /^[\p{L}\p{N}][\p{L}\p{N} ,.&+()'/:;\-]{0,79}$/u.test(text) ? text : null;
}

function groupThousands(digits) {
  return digits.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}

export function dedediFieldPresentation(key, size, code) {
  if (typeof key !== 'string') return null;
  const m = /^__other__:slice:(\d+)$/.exec(key);
  if (!m) return null;
  const name = `Dededi Field ${(BigInt(m[1]) + 1n).toString()}`;
  const count = isNum(size) ? Math.max(0, Math.round(size)) : 0;
  const trimmed = typeof code === 'string' ? code.trim() : '';
  const detail = `${groupThousands(BigInt(count).toString())} memories · dominant FDC ${trimmed || 'unclassified'}`;
  return Object.freeze({ key, name, primary: name, detail });
}

// FNV-1a over the UTF-16 code units of salt, NUL, value: positions derived from it stay put on
// every refresh of the same payload.
export function stableUnit(value, salt = '') {
  const text = `${salt}\u0000${value}`;
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i += 1) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h / 0xffffffff;
}

export function brainFieldCenters(count, width, height) {
  const total = isNum(count) && count > 0 ? Math.floor(count) : 0;
  const out = [];
  if (total === 0) return out;
  const p = Math.ceil(total / 2);
  const g = Math.PI * (3 - Math.sqrt(5));
  const scale = Math.min(width, 1.35 * height);
  for (let i = 0; i < total; i += 1) {
    const side = i % 2 === 0 ? -1 : 1;
    const k = Math.floor(i / 2);
    const r = Math.sqrt((k + 0.65) / p);
    const a = k * g + (side > 0 ? 0.7 : 0);
    const x = side * (0.075 + Math.abs(Math.cos(a)) * r * 0.31);
    const y = Math.sin(a) * r * 0.34;
    out.push({ x: width / 2 + x * scale, y: height / 2 + y * scale });
  }
  return out;
}

// Merges the communities of an expanded layer into those already on screen, so a domain keeps
// its id (and with it its colour) when detail is added beneath it.
export function remapDetailCommunities(previous, nodes, communities, intent) {
  const prevNodes = Array.isArray(previous?.nodes) ? previous.nodes : [];
  const prevCommunities = Array.isArray(previous?.communities) ? previous.communities : [];
  const newNodes = Array.isArray(nodes) ? nodes : [];
  const newCommunities = Array.isArray(communities) ? communities : [];
  if (intent?.level === 'local') {
    const anchor = prevNodes.find((n) => n && n.aggregateKey === intent.focusKey
      && isNum(n.communityId) && n.communityId >= 0);
    if (anchor) {
      return {
        nodes: newNodes.map((n) => ({ ...n, communityId: anchor.communityId })),
        communities: prevCommunities.slice(),
      };
    }
  }
  let next = 0;
  for (const c of prevCommunities) {
    if (isNum(c?.id) && c.id + 1 > next) next = c.id + 1;
  }
  const merged = prevCommunities.slice();
  const idMap = new Map();
  for (const c of newCommunities) {
    const id = next;
    next += 1;
    if (c && c.id !== undefined && !idMap.has(c.id)) idMap.set(c.id, id);
    merged.push({ ...c, id });
  }
  const single = newCommunities.length === 1 ? merged[merged.length - 1].id : null;
  const out = newNodes.map((n) => {
    const cid = n?.communityId;
    if (!isNum(cid) || cid < 0) return { ...n };
    if (idMap.has(cid)) return { ...n, communityId: idMap.get(cid) };
    if (single !== null) return { ...n, communityId: single };
    const id = next;
    next += 1;
    idMap.set(cid, id);
    merged.push({
      id, code: n.code ?? null, label: n.aggregateLabel ?? null, size: 0, classificationPurity: null,
    });
    return { ...n, communityId: id };
  });
  return { nodes: out, communities: merged };
}

const monotonicMs = () => (globalThis.performance && typeof globalThis.performance.now === 'function'
  ? globalThis.performance.now() : Date.now());

export class BoundedTTLCache {
  constructor({ limit = 6, ttlMs = 60000, clock = monotonicMs } = {}) {
    if (!Number.isInteger(limit) || limit <= 0) throw new RangeError('cache limit must be positive');
    if (!(typeof ttlMs === 'number' && ttlMs > 0)) throw new RangeError('cache ttl must be positive');
    this.limit = limit;
    this.ttlMs = ttlMs;
    this.clock = clock;
    this.entries = new Map();
  }

  get(key) {
    const entry = this.entries.get(key);
    if (entry === undefined) return undefined;
    this.entries.delete(key);
    if (this.clock() - entry.at > this.ttlMs) return undefined;
    this.entries.set(key, entry);
    return entry.value;
  }

  set(key, value) {
    this.entries.delete(key);
    this.entries.set(key, { value, at: this.clock() });
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value);
  }

  delete(key) { return this.entries.delete(key); }

  clear() { this.entries.clear(); }

  get size() { return this.entries.size; }
}

const EXPANSION_TARGET = Object.freeze({ community: 'community', fold: 'local' });

export class SemanticExpansionController {
  constructor() {
    this.locked = false;
    this.expanded = new Set();
  }

  reset() {
    this.locked = false;
    this.expanded.clear();
  }

  begin(intent) {
    if (this.locked || intent?.type !== 'transition') return false;
    this.locked = true;
    return true;
  }

  cancel() { this.locked = false; }

  complete(intent) {
    if (intent?.level && intent?.focusKey) this.expanded.add(`${intent.level}:${intent.focusKey}`);
    this.locked = false;
  }

  targetLevel(node) {
    if (!node || typeof node.aggregateKey !== 'string' || node.aggregateKey === '') return null;
    return Object.hasOwn(EXPANSION_TARGET, node.aggregateLevel) ? EXPANSION_TARGET[node.aggregateLevel] : null;
  }

  canExpand(node) {
    const level = this.targetLevel(node);
    return level !== null && !this.expanded.has(`${level}:${node.aggregateKey}`);
  }

  intent(node) {
    if (this.locked || !this.canExpand(node)) return null;
    const level = this.targetLevel(node);
    const focusKey = node.aggregateKey;
    const parentKey = typeof node.parentKey === 'string' && node.parentKey !== '' ? node.parentKey : focusKey;
    return Object.freeze({
      type: 'transition', level, focusKey, parentKey, expansionKey: `${level}:${focusKey}`,
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Payload decoding

const EDGE_TYPE_BY_ORDINAL = ['tunnel', 'kgFact', 'association', 'nmf_bond'];
const KNOWN_EDGE_TYPES = new Set(EDGE_TYPE_BY_ORDINAL);

// Bridges carry their type as text. A derived "lattice" link is shown on the lattice channel,
// never as a tunnel; unknown texts are drawn like tunnels.
export function bridgeEdgeType(text) {
  if (text === 'lattice') return 'nmf_bond';
  return KNOWN_EDGE_TYPES.has(text) ? text : 'tunnel';
}

function decodePositions(text, count) {
  const out = new Array(count).fill(null);
  if (typeof text !== 'string' || text === '' || count === 0) return out;
  let bytes;
  try {
    bytes = globalThis.atob(text);
  } catch {
    return out;
  }
  const int16 = (o) => ((bytes.charCodeAt(o) | (bytes.charCodeAt(o + 1) << 8)) << 16) >> 16;
  for (let i = 0; i < count; i += 1) {
    const o = i * 6;
    if (o + 6 > bytes.length) break;
    out[i] = { x: int16(o) / 32767, y: int16(o + 2) / 32767, z: int16(o + 4) / 32767 };
  }
  return out;
}

const textOrNull = (v) => (typeof v === 'string' ? v : null);
const numOrNull = (v) => (isNum(v) ? v : null);

function isoFromMs(ms) {
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

function decodePacked(payload) {
  const ids = payload.ids;
  const list = (v) => (Array.isArray(v) ? v : []);
  const communityId = list(payload.communityId);
  const centrality = list(payload.centrality);
  const createdTs = list(payload.createdTs);
  const tombstoned = payload.tombstoned && typeof payload.tombstoned === 'object' ? payload.tombstoned : {};
  const codes = Array.isArray(payload.codes) ? payload.codes : null;
  const codeIndex = Array.isArray(payload.codeIndex) ? payload.codeIndex : null;
  const positions = decodePositions(payload.positionQ16, ids.length);
  const nodes = ids.map((id, i) => {
    const ci = codes && codeIndex ? codeIndex[i] : -1;
    const key = String(i);
    return {
      id: String(id),
      communityId: numOrNull(communityId[i]),
      centrality: numOrNull(centrality[i]),
      createdTs: textOrNull(createdTs[i]),
      tombstonedTs: Object.hasOwn(tombstoned, key) ? textOrNull(tombstoned[key]) : null,
      code: Number.isInteger(ci) && ci >= 0 ? textOrNull(codes[ci]) : null,
      position: positions[i],
    };
  });
  const origin = isNum(payload.edgeTimeOrigin) ? payload.edgeTimeOrigin : 0;
  const edges = [];
  for (const e of list(payload.edges)) {
    if (!Array.isArray(e)) continue;
    const [s, t, weight, ordinal, birth, death] = e;
    if (!Number.isInteger(s) || !Number.isInteger(t) || s < 0 || t < 0 || s >= ids.length || t >= ids.length) continue;
    edges.push({
      source: String(ids[s]),
      target: String(ids[t]),
      weight: numOrNull(weight),
      edgeType: EDGE_TYPE_BY_ORDINAL[ordinal] ?? 'tunnel',
      createdTs: isNum(birth) ? isoFromMs((origin + birth) * 1000) : null,
      tombstonedTs: isNum(death) ? isoFromMs((origin + death) * 1000) : null,
    });
  }
  return { nodes, edges };
}

function displayCommunity(c, id) {
  return {
    id,
    code: textOrNull(c?.code),
    label: textOrNull(c?.label),
    size: numOrNull(c?.size),
    stableKey: textOrNull(c?.stableKey),
    classificationPurity: numOrNull(c?.classificationPurity),
  };
}

// Community key as the graph builder names communities in bridges.
function communityKey(c) {
  if (typeof c?.stableKey === 'string') return c.stableKey;
  return isNum(c?.id) ? `community:${c.id}` : null;
}

// Turns a GraphPayload into raw node and edge records and display communities. Estate and
// community views of a layered snapshot become aggregate scenes: one node per community or fold.
export function decodeGraphPayload(input) {
  const payload = input && typeof input === 'object' ? input : {};
  const communities = Array.isArray(payload.communities) ? payload.communities : [];
  const level = payload.viewLevel;
  if (isNum(payload.topologyVersion) && payload.topologyVersion >= 3 && (level === 'estate' || level === 'community')) {
    const folds = level === 'community';
    const list = (folds ? payload.folds : payload.communities) ?? [];
    const aggregates = (Array.isArray(list) ? list : []).filter((a) => a && typeof a === 'object');
    const nodes = [];
    const byKey = new Map();
    const display = [];
    aggregates.forEach((a, i) => {
      // Bridges may name a community without a stable key by its number; such a community is
      // drawn but offers no key to expand.
      const key = folds ? textOrNull(a.stableKey) : communityKey(a);
      const stableKey = textOrNull(a.stableKey);
      const size = numOrNull(a.size);
      const node = {
        id: `aggregate:${key}`,
        communityId: i,
        centrality: Math.min(1, Math.log2(2 + Math.max(0, size ?? 0)) / 16),
        createdTs: null,
        tombstonedTs: null,
        code: textOrNull(a.code),
        position: { x: numOrNull(a.x) ?? 0, y: numOrNull(a.y) ?? 0, z: numOrNull(a.z) ?? 0 },
        aggregateLevel: folds ? 'fold' : 'community',
        aggregateKey: stableKey,
        parentKey: textOrNull(a.communityKey),
        aggregateSize: size,
        aggregateLabel: textOrNull(a.label),
        representativeIds: Array.isArray(a.representativeIds) ? a.representativeIds.filter((r) => typeof r === 'string') : [],
      };
      nodes.push(node);
      if (key !== null && !byKey.has(key)) byKey.set(key, node);
      display.push(displayCommunity(a, i));
    });
    const edges = [];
    for (const b of Array.isArray(payload.bridges) ? payload.bridges : []) {
      const from = byKey.get(b?.sourceKey);
      const to = byKey.get(b?.targetKey);
      if (!from || !to) continue;
      const w = isNum(b.weight) ? b.weight : (isNum(b.edgeCount) ? b.edgeCount : 1);
      edges.push({
        source: from.id,
        target: to.id,
        weight: Math.min(1, Math.log2(1 + Math.max(0, w)) / 8),
        edgeType: bridgeEdgeType(b.edgeType || 'tunnel'),
        createdTs: null,
        tombstonedTs: null,
      });
    }
    return { nodes, edges, communities: display, aggregate: true };
  }
  const { nodes, edges } = Array.isArray(payload.ids)
    ? decodePacked(payload)
    : {
      nodes: Array.isArray(payload.nodes) ? payload.nodes : [],
      edges: Array.isArray(payload.edges) ? payload.edges : [],
    };
  const display = communities.filter((c) => c && typeof c === 'object')
    .map((c) => displayCommunity(c, numOrNull(c.id) ?? 0));
  return { nodes, edges, communities: display, aggregate: false };
}

// ---------------------------------------------------------------------------------------------
// Layout

const PLAIN_INTEGER = /^(0|[1-9][0-9]*)$/;

function plainIdFirst(keys) {
  const plain = keys.filter((k) => Number.isInteger(k) && k >= 0).sort((a, b) => a - b);
  const other = keys.filter((k) => !(Number.isInteger(k) && k >= 0));
  return plain.concat(other);
}

// Groups nodes by community and places them: the largest groups become lobes around the
// two-hemisphere centres, the rest scatter as small periphery clusters; a position given by the
// payload always wins. Returns one placement per node plus the lobes and groups.
export function layoutScene(nodes, width, height) {
  const aggregateMode = nodes.some((n) => n.aggregateLevel);
  const lobeLimit = aggregateMode ? 128 : 14;
  const minMembers = aggregateMode ? 1 : 4;
  const members = new Map();
  nodes.forEach((n, i) => {
    const cid = n.communityId ?? 0;
    if (!members.has(cid)) members.set(cid, []);
    members.get(cid).push(i);
  });
  const ordered = plainIdFirst([...members.keys()]);
  const rank = ordered.map((id, order) => ({ id, order, size: members.get(id).length }))
    .sort((a, b) => b.size - a.size || a.order - b.order);
  const groups = rank.map((r, groupRank) => ({
    communityId: r.id, members: members.get(r.id), rank: groupRank, lobe: false, lobeIndex: -1,
  }));
  const lobes = [];
  for (const g of groups) {
    if (lobes.length >= lobeLimit) break;
    if (g.members.length >= minMembers) {
      g.lobe = true;
      g.lobeIndex = lobes.length;
      lobes.push(g);
    }
  }
  const placement = new Array(nodes.length);
  const centres = brainFieldCenters(Math.max(1, lobes.length), width, height);
  lobes.forEach((g, li) => {
    const c = centres[li];
    const n = g.members.length;
    const spread = Math.min(Math.max(28, Math.sqrt(n) * 3.5), Math.min(width, height) * 0.16);
    for (const idx of g.members) {
      const id = nodes[idx].id;
      const angle = stableUnit(id, 'lobe-angle') * 2 * Math.PI;
      const gauss = (stableUnit(id, 'lobe-radius:a') + stableUnit(id, 'lobe-radius:b')
        + stableUnit(id, 'lobe-radius:c') - 1.5) * 1.2;
      const dist = Math.abs(gauss) * spread;
      placement[idx] = { x: c.x + Math.cos(angle) * dist, y: c.y + Math.sin(angle) * dist, group: g };
    }
  });
  for (const g of groups) {
    if (g.lobe) continue;
    const ids = g.members.map((idx) => String(nodes[idx].id));
    const a = ids.reduce((m, id) => (id < m ? id : m), ids[0]);
    const ax = 20 + stableUnit(a, 'fragment-x') * (width - 40);
    const ay = 20 + stableUnit(a, 'fragment-y') * (height - 40);
    const n = g.members.length;
    g.members.forEach((idx, k) => {
      const id = nodes[idx].id;
      const angle = (k / n) * 2 * Math.PI + stableUnit(id, 'fragment-angle') * 0.8;
      const dist = n === 1 ? 0 : 6 + stableUnit(id, 'fragment-radius') * 8;
      placement[idx] = { x: ax + Math.cos(angle) * dist, y: ay + Math.sin(angle) * dist, group: g };
    });
  }
  let fixed = true;
  nodes.forEach((n, i) => {
    const p = n.position;
    const fromPayload = !!p && isNum(p.x) && isNum(p.y) && isNum(p.z);
    if (fromPayload) {
      placement[i].x = width / 2 + p.x * width * 0.46;
      placement[i].y = height / 2 - p.y * height * 0.46;
    } else {
      fixed = false;
    }
    placement[i].x = clamp(placement[i].x, 20, width - 20);
    placement[i].y = clamp(placement[i].y, 20, height - 20);
    placement[i].fromPayload = fromPayload;
  });
  return { placement, lobes, groups, fixed };
}

// Depth in 0..1 (0 nearest): the payload's z when every node has one, else centrality rank.
export function assignDepth(nodes) {
  const n = nodes.length;
  if (n > 0 && nodes.every((node) => isNum(node.position?.z))) {
    return nodes.map((node) => clamp((1 - node.position.z) / 2, 0, 1));
  }
  if (n <= 1) return nodes.map(() => 0);
  const order = nodes.map((node, i) => i).sort((a, b) => {
    const ca = numOrNull(nodes[a].centrality) ?? 0;
    const cb = numOrNull(nodes[b].centrality) ?? 0;
    if (ca !== cb) return cb - ca;
    const ia = String(nodes[a].id);
    const ib = String(nodes[b].id);
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
  });
  const z = new Array(n);
  order.forEach((idx, r) => { z[idx] = r / (n - 1); });
  return z;
}

// ---------------------------------------------------------------------------------------------
// Colour and lobe texts

export function codeColour(code) {
  if (typeof code !== 'string') return null;
  const m = /^([0-9])([0-9])([0-9])/.exec(code);
  if (!m) return null;
  const h = 36 * Number(m[1]);
  const s = (85 - 5 * Number(m[2])) / 100;
  const l = (62 - 3 * Number(m[3])) / 100;
  const c = (1 - Math.abs(2 * l - 1)) * s;
  const x = c * (1 - Math.abs(((h / 60) % 2) - 1));
  const mm = l - c / 2;
  const sector = Math.floor(h / 60);
  const [r, g, b] = [[c, x, 0], [x, c, 0], [0, c, x], [0, x, c], [x, 0, c], [c, 0, x]][sector];
  const ch = (v) => clamp(Math.round((v + mm) * 255), 0, 255);
  return [ch(r), ch(g), ch(b)];
}

export function desaturate(rgb, amount) {
  const a = clamp(isNum(amount) ? amount : 0, 0, 1);
  const [r, g, b] = rgb;
  const l = 0.299 * r + 0.587 * g + 0.114 * b;
  return [r, g, b].map((c) => Math.round(c + (l - c) * a));
}

// Dominant code of a lobe's members: plain integer codes rank before the others on equal counts.
export function codeStatistics(codes) {
  const counts = new Map();
  let coded = 0;
  for (const code of codes) {
    if (typeof code !== 'string' || code === '') continue;
    coded += 1;
    counts.set(code, (counts.get(code) ?? 0) + 1);
  }
  if (coded === 0) return { dominant: null, purity: 0, top: [] };
  const keys = [...counts.keys()];
  const plain = keys.filter((k) => PLAIN_INTEGER.test(k)).sort((a, b) => {
    if (a.length !== b.length) return a.length - b.length;
    return a < b ? -1 : (a > b ? 1 : 0);
  });
  const ordered = plain.concat(keys.filter((k) => !PLAIN_INTEGER.test(k)))
    .map((code) => ({ code, count: counts.get(code) }));
  ordered.sort((a, b) => b.count - a.count);
  return {
    dominant: ordered[0].code,
    purity: ordered[0].count / coded,
    top: ordered.slice(0, 3).map((e) => ({ code: e.code, share: e.count / coded })),
  };
}

export function lobeConfidenceText(stats, communityLabel, codeLabels) {
  const name = (code) => codeLabels?.get(code) ?? code;
  if (!stats || !stats.dominant) return typeof communityLabel === 'string' && communityLabel !== '' ? communityLabel : null;
  if (stats.purity >= 0.6) return `${name(stats.dominant)} · ${Math.round(stats.purity * 100)}%`;
  return `Mixed · top: ${stats.top.map((t) => `${name(t.code)} ${Math.round(t.share * 100)}%`).join(' · ')}`;
}

// ---------------------------------------------------------------------------------------------
// Queries for an AI assistant

const NEIGHBOUR_LIMIT = 12;
const DERIVED_TYPES = [['kgFact', 'kgFact'], ['association', 'association'], ['nmf_bond', 'lattice']];

function codeLine(code, label) {
  const trusted = trustedFdcCode(code);
  if (trusted === null) return null;
  if (trusted === '000') return "The console's word-level classifier marked this node's wording as unclassified (code 000).";
  const safeLabel = trustedQueryLabel(label);
  const labelPart = safeLabel ? ` ("${safeLabel}")` : '';
  return `The console classifies its wording under code ${trusted}${labelPart} — this reflects word-level classification, not necessarily the memory's topic.`;
}

// neighbours: { tunnel: [...ids], kgFact: [...], association: [...], nmf_bond: [...] }.
// Returns null when the memory's own id is not a plain token.
export function buildMemoryQuery({ id, code = null, codeLabel = null, neighbours = {} } = {}) {
  const safeId = trustedQueryToken(id);
  if (safeId === null) return null;
  const lines = [`Using my Tolvane memory estate, look up the memory with id ${safeId} (tolv_memory_get) and tell me in plain language what it is.`];
  const listOf = (type) => (Array.isArray(neighbours[type]) ? neighbours[type] : []);
  const total = ['tunnel', ...DERIVED_TYPES.map(([t]) => t)].reduce((sum, t) => sum + listOf(t).length, 0);
  let named = 0;
  const take = (type) => {
    const out = [];
    for (const n of listOf(type)) {
      if (named >= NEIGHBOUR_LIMIT) break;
      const safe = trustedQueryToken(n);
      if (safe === null) continue;
      out.push(safe);
      named += 1;
    }
    return out;
  };
  if (total > 0) {
    // The graph packs derived "lattice" links with the tunnel type code, so the console cannot
    // vouch for these being real tunnels.
    const tunnels = take('tunnel');
    if (tunnels.length > 0) {
      lines.push(`The console shows it linked (as tunnels or derived lattice links, which the console cannot tell apart — confirm real TOLV tunnels with tolv_connection_map) to: ${tunnels.join(', ')}.`);
    }
    const derived = [];
    for (const [type, shown] of DERIVED_TYPES) {
      const ids = take(type);
      if (ids.length > 0) derived.push(`${shown}: ${ids.join(', ')}`);
    }
    if (derived.length > 0) {
      lines.push(`The console also shows console-derived relations (semantic/classification signals, which may not exist as tunnels in the estate — verify with tolv_connection_map before treating them as links): ${derived.join('; ')}.`);
    }
    if (total > named) lines.push(`(${total - named} more neighbor(s) not listed here.)`);
    lines.push('Explain what this node and its neighborhood are likely about as a group, and point out anything similar or related that is worth reading next (tolv_connection_search or tolv_memory_search can find those).');
  } else {
    lines.push('It has no direct connections yet — after summarizing it, search for related memories (tolv_memory_search) and suggest what it should link to.');
  }
  const cl = codeLine(code, codeLabel);
  if (cl) lines.push(cl);
  return lines.join('\n');
}

export function buildAggregateQuery({
  level = null, key = null, code = null, label = null, codeLabel = null, size = null, representativeIds = [],
} = {}) {
  const shownLevel = level === 'community' || level === 'fold' ? level : 'group';
  const lines = [`Using my Tolvane memory estate, help me understand the ${shownLevel} cluster shown by the management console.`];
  const safeKey = trustedQueryToken(key);
  if (safeKey) lines.push(`The console aggregate key is ${safeKey}. It is a visualization key, not a memory id.`);
  const items = [];
  const trusted = trustedFdcCode(code);
  if (trusted) items.push(`FDC code ${trusted}`);
  const safeLabel = trustedQueryLabel(label) ?? (trusted ? trustedQueryLabel(codeLabel) : null);
  if (safeLabel) items.push(`label "${safeLabel}"`);
  if (isNum(size) && size >= 0) items.push(`${Math.round(size)} memories`);
  if (items.length > 0) lines.push(`The console describes it as ${items.join(', ')}.`);
  const reps = (Array.isArray(representativeIds) ? representativeIds : [])
    .map(trustedQueryToken).filter((r) => r !== null).slice(0, 8);
  if (reps.length > 0) {
    lines.push(`Inspect these representative memories with tolv_memory_get: ${reps.join(', ')}.`);
    lines.push('Summarize what they have in common, verify their real connections with tolv_connection_map or tolv_connection_search, and suggest related memories worth reading next with tolv_memory_search.');
  } else {
    lines.push('Search the estate for memories matching that FDC code or label with tolv_memory_search, then explain what this cluster is likely about.');
  }
  return lines.join('\n');
}
