// app.js - the web view of `metronome run`: the watched variables, a trend of them, the log
// and the cycle figures, fed by the host's event stream. Every change is a POST to the host's
// API carrying the run's token, which the host put into this page.
'use strict';

const token = document.querySelector('meta[name="metronome-token"]').content;
const byId = (id) => document.getElementById(id);

const KEEP_MS = 310 * 1000;   // history kept for the widest window
const KEEP_SAMPLES = 8000;
const DRAW_EVERY_MS = 200;    // the chart is redrawn at most this often

const rows = new Map();       // path -> row of /api/vars
let shown = [];               // paths in the table, in row order
const cells = new Map();      // path -> {tr, value, release}
const samples = [];           // {t: ms, v: {path: number}}
let chart = null;
let chartLabels = '';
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
    value.classList.add('bool');
    value.title = 'click to write the other value';
    value.addEventListener('click', () => {
      post('write', {path, value: value.dataset.number === '1' ? 'FALSE' : 'TRUE'});
    });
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

function draw() {
  drawPending = false;
  lastDraw = performance.now();
  const series = chartSeries();
  if (series.length === 0 || samples.length === 0) {
    return;
  }
  const newest = samples[samples.length - 1].t;
  const from = newest - windowMs();
  const file = [];
  for (const s of samples) {
    if (s.t >= from) {
      file.push([new Date(s.t), ...series.map((p) => (p in s.v ? s.v[p] : null))]);
    }
  }
  byId('points').textContent = file.length + ' points';
  const labels = ['time', ...series];
  if (chart && chartLabels === labels.join('\n')) {
    chart.updateOptions({file});
    return;
  }
  // Booleans stepped on their own axis; numbers (TIME in seconds) on the other.
  const bools = series.filter(isBool);
  const numbers = series.filter((p) => !isBool(p));
  const opts = {
    labels,
    labelsDiv: byId('legend'),
    legend: 'always',
    connectSeparatedPoints: false,
    drawPoints: false,
    series: {},
    axes: {x: {axisLabelWidth: 70}},
  };
  const boolAxis = 'y';
  const numberAxis = bools.length > 0 ? 'y2' : 'y';
  for (const p of bools) {
    opts.series[p] = {axis: boolAxis, stepPlot: true, strokeWidth: 2};
  }
  for (const p of numbers) {
    opts.series[p] = {axis: numberAxis};
  }
  // TIME is charted in seconds; the axis says so when it carries nothing else.
  const seconds = {independentTicks: true};
  if (numbers.length > 0 && numbers.every((p) => rows.get(p)?.type === 'TIME')) {
    seconds.axisLabelFormatter = (v) => v + ' s';
  }
  if (bools.length > 0) {
    opts.axes.y = {valueRange: [-0.1, 1.1], independentTicks: true};
    if (numbers.length > 0) {
      opts.axes.y2 = Object.assign({drawGrid: false}, seconds);
    }
  } else {
    opts.axes.y = seconds;
  }
  if (chart) {
    chart.destroy();
  }
  chart = new Dygraph(byId('chart'), file, opts);
  chartLabels = labels.join('\n');
}

function scheduleDraw() {
  if (paused || drawPending) {
    return;
  }
  drawPending = true;
  const wait = Math.max(0, DRAW_EVERY_MS - (performance.now() - lastDraw));
  setTimeout(() => requestAnimationFrame(draw), wait);
}

function record(stamp, values) {
  const v = {};
  for (const [path, x] of Object.entries(values)) {
    if (x.number !== null) {
      v[path] = x.number;
    }
  }
  samples.push({t: stamp, v});
  while (samples.length > KEEP_SAMPLES || (samples.length > 0 && samples[0].t < stamp - KEEP_MS)) {
    samples.shift();
  }
  scheduleDraw();
}

// ---- the event stream ----

function onSnapshot(event) {
  const s = JSON.parse(event.data);
  byId('tick').textContent = s.tick;
  showPaths(Object.keys(s.values));
  for (const [path, v] of Object.entries(s.values)) {
    showValue(path, v);
  }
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
    link.textContent = 'reconnecting';
    link.className = 'down';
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

function ms(ns) {
  return (ns / 1e6).toFixed(ns < 1e7 ? 2 : 1) + ' ms';
}

async function pollStats() {
  try {
    const s = await getJson('/api/stats');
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
    if (chart) {
      chart.updateOptions({dateWindow: null});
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
  connect();
  pollStats();
  pollLog();
  setInterval(pollStats, 1000);
  setInterval(pollLog, 1000);
}

start();
