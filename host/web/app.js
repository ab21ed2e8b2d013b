// app.js - the web view of `metronome run`: the watched variables, the forces, a trend of
// them, the log with the session's changes and the cycle figures, fed by the host's event
// stream. Every change is a POST to the host's API carrying the run's token, which the host
// put into this page together with the run's id.
//
// The page tells the truth about its link: it turns stale when no snapshot came for 3 periods
// or 1 s (whichever is longer), and when the stream's hello names another run (the host was
// restarted on the same port) it says so and reloads, which gives it the new run's token.
// The trend draws BOOL rows as stacked digital lanes and numbers on an axis of their own,
// against the wall clock; a gap in the snapshots is drawn as a gap. On load it gets the
// host's history (about ten minutes), then adds each snapshot.
'use strict';

const token = document.querySelector('meta[name="metronome-token"]').content;
const runId = document.querySelector('meta[name="metronome-run"]').content;
const byId = (id) => document.getElementById(id);

const KEEP_MS = 660 * 1000;   // history kept for the widest window (600 s)
const KEEP_SAMPLES = 20000;
const DRAW_EVERY_MS = 200;    // the chart is redrawn at most this often
const LANE = 1.5;             // a lane's height on the lanes' axis: a level of 1 and a gap

const rows = new Map();       // path -> row of /api/vars
let shown = [];               // paths in the table, in row order
const cells = new Map();      // path -> {tr, value, release}
const samples = [];           // {t: ms, v: {path: number}}
let chart = null;             // the numbers
let lanes = null;             // the BOOL lanes
let periodMs = 100;
let gapMs = 1000;             // samples further apart than this are drawn with a gap
let lastSnapshotAt = 0;       // performance.now() of the newest snapshot
let restarted = false;
let paused = false;
let lastDraw = 0;
let drawPending = false;

// ---- talking to the host ----

async function post(what, body) {
  const message = byId('message');
  try {
    const res = await fetch('/api/' + what, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Metronome-Token': token},
      body: JSON.stringify(body),
    });
    const reply = await res.json();
    if (!res.ok) {
      message.className = '';
      message.textContent = reply.error || ('HTTP ' + res.status);
      if (res.status === 403 && /token/.test(reply.error || '')) {
        newRun();  // another run holds the port: its page has its token
      }
      return false;
    }
    message.className = 'ok';
    message.textContent = what + ' ' + body.path + ('value' in body ? ' = ' + body.value : '');
    return true;
  } catch (e) {
    message.className = '';
    message.textContent = 'the host did not answer: ' + e;
    return false;
  }
}

async function getJson(url) {
  const res = await fetch(url);
  if (!res.ok) {
    throw new Error(url + ': HTTP ' + res.status);
  }
  return res.json();
}

// ---- the table of watched variables ----

function isBool(path) {
  const row = rows.get(path);
  return row !== undefined && row.type === 'BOOL';
}

function button(text, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

function buildRow(path) {
  const row = rows.get(path);
  const tr = document.createElement('tr');
  const name = document.createElement('td');
  name.textContent = path;
  const badge = document.createElement('span');
  badge.className = 'badge';
  badge.textContent = 'forced';
  name.appendChild(badge);

  const type = document.createElement('td');
  type.className = 'type';
  type.textContent = row ? row.type : '';

  const valueCell = document.createElement('td');
  const value = document.createElement('span');
  value.className = 'value';
  value.dataset.path = path;
  value.dataset.forced = 'false';
  value.textContent = '-';
  if (isBool(path)) {
    // A click is a press, as the terminal's space is: TRUE for a moment, then FALSE. Writing
    // or forcing a level is the row's own action.
    value.classList.add('bool');
    value.title = 'click to press (TRUE for 300 ms, then FALSE)';
    value.addEventListener('click', () => post('press', {path}));
  }
  valueCell.appendChild(value);

  const set = document.createElement('td');
  set.className = 'set';
  const input = document.createElement('input');
  input.placeholder = isBool(path) ? 'TRUE' : 'value';
  input.setAttribute('aria-label', 'value for ' + path);
  input.dataset.path = path;
  set.append(input,
             button('write', () => post('write', {path, value: input.value})),
             button('force', () => post('force', {path, value: input.value})));

  const actions = document.createElement('td');
  actions.className = 'actions';
  const release = button('release', () => post('release', {path}));
  release.disabled = true;
  release.className = 'release';
  release.dataset.path = path;
  actions.append(release, button('unwatch', () => post('trace', {path, traced: false})));

  tr.append(name, type, valueCell, set, actions);
  cells.set(path, {tr, value, release});
  return tr;
}

function showPaths(paths) {
  const ordered = paths.slice().sort((a, b) => (rows.get(a)?.row ?? 0) - (rows.get(b)?.row ?? 0));
  if (ordered.join('\n') === shown.join('\n')) {
    return;
  }
  shown = ordered;
  cells.clear();
  const body = byId('vars').tBodies[0];
  body.replaceChildren(...shown.map(buildRow));
  const add = byId('add-path');
  const choice = add.value;
  add.replaceChildren(...[...rows.values()]
      .filter((r) => !shown.includes(r.path))
      .map((r) => new Option(r.path + '  (' + r.type + ')', r.path)));
  if ([...add.options].some((o) => o.value === choice)) {
    add.value = choice;
  }
}

function showValue(path, v) {
  const c = cells.get(path);
  if (!c) {
    return;
  }
  c.value.textContent = v.value;
  c.value.dataset.number = v.number === null ? '' : String(v.number);
  c.value.dataset.forced = String(v.forced);
  c.value.classList.toggle('on', isBool(path) && v.number === 1);
  c.tr.classList.toggle('forced', v.forced);
  c.release.disabled = !v.forced;
}

// ---- the forces ----

function showForces(values) {
  const list = byId('forces');
  const forced = Object.entries(values).filter(([, v]) => v.forced);
  const text = forced.map(([p, v]) => p + ' = ' + v.value);
  if (list.dataset.shown === text.join('\n')) {
    return;
  }
  list.dataset.shown = text.join('\n');
  if (text.length === 0) {
    const li = document.createElement('li');
    li.className = 'none';
    li.textContent = 'none';
    list.replaceChildren(li);
    return;
  }
  list.replaceChildren(...text.map((t) => {
    const li = document.createElement('li');
    li.textContent = t;
    return li;
  }));
}

// ---- the trend ----

function chartSeries() {
  return shown.filter((p) => {
    const t = rows.get(p)?.type;
    return t !== undefined && t !== 'STRING';
  });
}

function windowMs() {
  return Number(byId('window').value) * 1000;
}

// The samples of the window as dygraph rows of `series`, a null row put between two samples
// further apart than gapMs so that the line breaks there. `map` turns a value into what is
// drawn (a lane's level, say).
function rowsOf(series, from, map) {
  const file = [];
  let last = null;
  for (const s of samples) {
    if (s.t < from) {
      continue;
    }
    if (last !== null && s.t - last > gapMs) {
      file.push([new Date(last + 1), ...series.map(() => null)]);
    }
    file.push([new Date(s.t), ...series.map((p, i) => (p in s.v ? map(s.v[p], i) : null))]);
    last = s.t;
  }
  return file;
}

// One dygraph, made again only when its series change; both share the time window.
function plot(existing, labelsKey, div, file, opts) {
  if (existing && existing.labelsKey === labelsKey) {
    existing.updateOptions({file});
    return existing;
  }
  if (existing) {
    existing.destroy();
  }
  const g = new Dygraph(div, file, opts);
  g.labelsKey = labelsKey;
  return g;
}

function syncZoom(source) {
  return (minDate, maxDate) => {
    const other = source === 'lanes' ? chart : lanes;
    if (other) {
      other.updateOptions({dateWindow: [minDate, maxDate]});
    }
  };
}

function draw() {
  drawPending = false;
  lastDraw = performance.now();
  const series = chartSeries();
  byId('points').textContent = samples.length + ' points';
  if (series.length === 0 || samples.length === 0) {
    return;
  }
  const newest = samples[samples.length - 1].t;
  const from = newest - windowMs();
  const bools = series.filter(isBool);
  const numbers = series.filter((p) => !isBool(p));

  // BOOL rows: one lane each, the first on top, as a logic analyser draws them.
  if (bools.length > 0) {
    const n = bools.length;
    const file = rowsOf(bools, from, (v, i) => (n - 1 - i) * LANE + (v ? 1 : 0));
    const ticks = bools.map((p, i) => ({v: (n - 1 - i) * LANE + 0.5, label: p}));
    const opts = {
      labels: ['time', ...bools],
      labelsDiv: byId('lanes-legend'),
      legend: 'always',
      connectSeparatedPoints: false,
      stepPlot: true,
      strokeWidth: 2,
      drawPoints: false,
      valueRange: [-0.3, (n - 1) * LANE + 1.3],
      axes: {
        x: {axisLabelWidth: 70},
        y: {ticker: () => ticks, axisLabelWidth: 120, drawGrid: false},
      },
      valueFormatter: (v, o, seriesName) => {
        if (seriesName === undefined || seriesName === 'time') {
          return new Date(v).toLocaleTimeString(undefined, {hour12: false});
        }
        const i = bools.indexOf(seriesName);
        return v - (n - 1 - i) * LANE >= 0.5 ? 'TRUE' : 'FALSE';
      },
      zoomCallback: syncZoom('lanes'),
    };
    lanes = plot(lanes, opts.labels.join('\n'), byId('lanes'), file, opts);
  } else if (lanes) {
    lanes.destroy();
    lanes = null;
  }

  // Numbers (TIME in seconds) on an axis of their own.
  if (numbers.length > 0) {
    const file = rowsOf(numbers, from, (v) => v);
    const opts = {
      labels: ['time', ...numbers],
      labelsDiv: byId('legend'),
      legend: 'always',
      connectSeparatedPoints: false,
      drawPoints: false,
      axes: {x: {axisLabelWidth: 70}, y: {axisLabelWidth: 120}},
      zoomCallback: syncZoom('chart'),
    };
    if (numbers.every((p) => rows.get(p)?.type === 'TIME')) {
      opts.axes.y.axisLabelFormatter = (v) => v + ' s';
    }
    chart = plot(chart, opts.labels.join('\n'), byId('chart'), file, opts);
  } else if (chart) {
    chart.destroy();
    chart = null;
  }
}

function scheduleDraw() {
  if (paused || drawPending) {
    return;
  }
  drawPending = true;
  const wait = Math.max(0, DRAW_EVERY_MS - (performance.now() - lastDraw));
  setTimeout(() => requestAnimationFrame(draw), wait);
}

function keep(sample) {
  samples.push(sample);
  while (samples.length > KEEP_SAMPLES ||
         (samples.length > 0 && samples[0].t < sample.t - KEEP_MS)) {
    samples.shift();
  }
}

function record(stamp, values) {
  const v = {};
  for (const [path, x] of Object.entries(values)) {
    if (x.number !== null) {
      v[path] = x.number;
    }
  }
  keep({t: stamp, v});
  scheduleDraw();
}

// The host's history, taken once on load, before the live samples.
async function loadHistory() {
  try {
    const h = await getJson('/api/history');
    gapMs = h.gap_ms;
    for (const line of h.samples) {
      const v = {};
      h.paths.forEach((p, i) => {
        if (line[i + 1] !== null) {
          v[p] = line[i + 1];
        }
      });
      keep({t: line[0], v});
    }
  } catch (e) {
    // the live samples still fill the trend
  }
}

// ---- the link: live, stale, reconnecting, or another run ----

function newRun() {
  if (restarted) {
    return;
  }
  restarted = true;
  const link = byId('link');
  link.textContent = 'host restarted: reloading for the new run';
  link.className = 'down';
  byId('message').className = '';
  byId('message').textContent =
      'The host was restarted (a new run on this port); the page reloads to take its token.';
  setTimeout(() => location.reload(), 1000);
}

function checkStale() {
  const link = byId('link');
  if (restarted || lastSnapshotAt === 0) {
    return;
  }
  const age = performance.now() - lastSnapshotAt;
  byId('age').textContent = (age / 1000).toFixed(1) + ' s';
  const stale = age > Math.max(3 * periodMs, 1000);
  document.body.classList.toggle('stale', stale);
  if (stale) {
    link.textContent = 'stale: no snapshot for ' + (age / 1000).toFixed(1) + ' s';
    link.className = 'down';
  } else if (link.textContent.startsWith('stale')) {
    link.textContent = 'live';
    link.className = 'up';
  }
}

// ---- the event stream ----

function onSnapshot(event) {
  const s = JSON.parse(event.data);
  lastSnapshotAt = performance.now();
  checkStale();
  byId('tick').textContent = s.tick;
  showPaths(Object.keys(s.values));
  for (const [path, v] of Object.entries(s.values)) {
    showValue(path, v);
  }
  showForces(s.values);
  record(s.stamp, s.values);
}

function connect() {
  const link = byId('link');
  const source = new EventSource('/api/events');
  source.addEventListener('open', () => {
    link.textContent = 'live';
    link.className = 'up';
  });
  source.addEventListener('error', () => {
    if (!restarted) {
      link.textContent = 'reconnecting';
      link.className = 'down';
    }
  });
  source.addEventListener('hello', (event) => {
    if (JSON.parse(event.data).run !== runId) {
      source.close();
      newRun();
    }
  });
  source.addEventListener('snapshot', onSnapshot);
  source.addEventListener('skipped', (event) => {
    link.textContent = 'live (skipped ' + JSON.parse(event.data).skipped + ')';
  });
}

// ---- log and cycle figures, polled ----

const logNext = [0, 0, 0, 0];
const LOG_SHOWN = 200;

function fmtTime(ms) {
  const d = new Date(ms);
  return d.toLocaleTimeString(undefined, {hour12: false}) + '.' +
      String(d.getMilliseconds()).padStart(3, '0');
}

async function pollLog() {
  const list = byId('log');
  for (let level = 0; level < logNext.length; ++level) {
    let reply;
    try {
      reply = await getJson('/api/log?level=' + level + '&from=' + logNext[level]);
    } catch (e) {
      return;
    }
    logNext[level] = reply.next;
    for (const m of reply.messages) {
      const li = document.createElement('li');
      const lv = document.createElement('span');
      lv.className = 'level level-' + level;
      lv.textContent = reply.name;
      const text = document.createElement('span');
      text.textContent = fmtTime(m.stamp) + '  tick ' + m.tick + '  ' +
          (m.lost > 0 ? '(' + m.lost + ' lost) ' : '') + m.text;
      li.append(lv, text);
      list.prepend(li);
    }
  }
  while (list.children.length > LOG_SHOWN) {
    list.lastElementChild.remove();
  }
}

let journalNext = 0;

// The session's changes, whoever made them, in the log's list.
async function pollJournal() {
  let reply;
  try {
    reply = await getJson('/api/journal?from=' + journalNext);
  } catch (e) {
    return;
  }
  const list = byId('log');
  for (const e of reply.entries) {
    const li = document.createElement('li');
    li.className = 'change';
    const lv = document.createElement('span');
    lv.className = 'level level-change';
    lv.textContent = 'change';
    const text = document.createElement('span');
    const who = e.origin + (e.where ? ' ' + e.where : '');
    const values = e.before || e.after ? ' ' + (e.before || '-') + ' -> ' + e.after : '';
    text.textContent = fmtTime(e.stamp) + '  tick ' + e.tick + '  ' + who + ' ' + e.action +
        ' ' + e.path + values;
    li.append(lv, text);
    list.prepend(li);
  }
  journalNext = reply.next;
  while (list.children.length > LOG_SHOWN) {
    list.lastElementChild.remove();
  }
}

function ms(ns) {
  return (ns / 1e6).toFixed(ns < 1e7 ? 2 : 1) + ' ms';
}

async function pollStats() {
  try {
    const s = await getJson('/api/stats');
    periodMs = s.period_ns / 1e6;
    byId('period').textContent = ms(s.period_ns);
    if (s.monitor) {
      byId('overruns').textContent = String(s.monitor.overruns);
      byId('lateness').textContent = ms(s.monitor.lateness_max_ns) + ' max';
    } else {
      byId('overruns').textContent = 'n/a';
      byId('lateness').textContent = 'n/a';
    }
  } catch (e) {
    // the link indicator shows a host that went away
  }
}

// ---- start ----

async function start() {
  byId('pause').addEventListener('click', () => {
    paused = !paused;
    byId('pause').textContent = paused ? 'resume' : 'pause';
    if (!paused) {
      scheduleDraw();
    }
  });
  byId('window').addEventListener('change', () => {
    for (const g of [chart, lanes]) {
      if (g) {
        g.updateOptions({dateWindow: null});
      }
    }
    draw();
  });
  byId('add').addEventListener('submit', (e) => {
    e.preventDefault();
    const path = byId('add-path').value;
    if (path) {
      post('trace', {path, traced: true});
    }
  });
  const vars = await getJson('/api/vars');
  for (const r of vars) {
    rows.set(r.path, r);
  }
  showPaths(vars.filter((r) => r.traced).map((r) => r.path));
  for (const r of vars) {
    if (r.traced) {
      showValue(r.path, r);
    }
  }
  await loadHistory();
  connect();
  pollStats();
  pollLog();
  pollJournal();
  setInterval(pollStats, 1000);
  setInterval(pollLog, 1000);
  setInterval(pollJournal, 1000);
  setInterval(checkStale, 200);
}

start();
