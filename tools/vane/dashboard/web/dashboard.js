// The dashboard page: takes the server's batches of frames (one "tick" event
// 25 times a second), keeps every frame of the current run for the longest
// window, draws one plot per sensor group, and drives the board through the
// server's commands. window.vane holds the page's data and counters (the
// tests read them).
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
// The plots, one a sensor; the board's facts (/api/board) fill in their
// channels and the settings form's choices.
const groups = [
  {id: 'mag', title: 'Magnetometer', sensor: 'magnetometer'},
  {id: 'acc', title: 'Accelerometer', sensor: 'accelerometer'},
  {id: 'att', title: 'Pitch, roll, yaw', sensor: 'gyroscope'},
];
let channelNames = [];
const colours = ['#d1495b', '#00798c', '#edae49'];
// The buttons that act on the board.
const controls = ['start', 'stop', 'apply', 'read', 'record-start', 'record-stop'];
const longestWindow = 60; // seconds

const $ = (id) => document.getElementById(id);
const api = (path) => `${path}?token=${encodeURIComponent(token)}`;

// Frames of one run in arrays that grow at the end and are moved down only
// once the older half has left the longest window: no copying per batch.
class RunStore {
  constructor(run, rate, channels, unitNames) {
    this.run = run;
    this.rate = rate > 0 ? rate : 1;
    this.channels = channels;
    this.unitNames = unitNames || null; // ['magx_uT', ...] when the run has units
    this.keep = Math.ceil(this.rate * longestWindow) + 1;
    this.capacity = 2 * this.keep;
    this.time = new Float64Array(this.capacity);
    this.values = channels.map(() => new Float64Array(this.capacity));
    this.units = this.unitNames ? channels.map(() => new Float64Array(this.capacity)) : null;
    this.length = 0;
    this.frames = 0; // every frame taken in this run
    this.jumps = 0; // frames whose number (the counter unwrapped) is not the one after the last
    this.firstCounter = null;
    this.lastCounter = null;
    this.lastIndex = -1;
  }

  add(chunk) {
    const n = chunk.index.length;
    for (let i = 0; i < n; ++i) {
      if (chunk.index[i] <= this.lastIndex) continue; // already here (a stream resumed)
      const counter = chunk.counter[i];
      if (this.lastIndex >= 0 && chunk.index[i] !== this.lastIndex + 1) ++this.jumps;
      if (this.firstCounter === null) this.firstCounter = counter;
      this.lastCounter = counter;
      this.lastIndex = chunk.index[i];
      if (this.length === this.capacity) this.compact();
      this.time[this.length] = chunk.index[i] / this.rate;
      for (let c = 0; c < this.values.length; ++c) this.values[c][this.length] = chunk.values[c][i];
      if (this.units && chunk.units) {
        for (let c = 0; c < this.units.length; ++c) this.units[c][this.length] = chunk.units[c][i];
      }
      ++this.length;
      ++this.frames;
    }
  }

  compact() {
    const from = this.length - this.keep;
    this.time.copyWithin(0, from, this.length);
    for (const v of this.values) v.copyWithin(0, from, this.length);
    for (const v of this.units || []) v.copyWithin(0, from, this.length);
    this.length = this.keep;
  }

  // The frames of the last `seconds`, as views for the plots.
  view(seconds) {
    let start = 0;
    if (this.length > 0) {
      const from = this.time[this.length - 1] - seconds;
      let lo = 0, hi = this.length - 1;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (this.time[mid] < from) lo = mid + 1; else hi = mid;
      }
      start = lo;
    }
    return {
      time: this.time.subarray(start, this.length),
      values: this.values.map((v) => v.subarray(start, this.length)),
      units: this.units && this.units.map((v) => v.subarray(start, this.length)),
    };
  }
}

const vane = {
  board: null, // what every board has (/api/board)
  store: null, // the current run's RunStore
  runs: {}, // run id -> {frames, jumps, firstCounter, lastCounter}
  missed: 0, // frames the server dropped before this page took them
  ticks: 0,
  status: null,
  counts: null,
  settingsKnown: false, // the form shows the board's settings
  refused: null, // why the server refused this page a stream, while it does
  plots: {}, // group id -> uPlot
  paused: false,
  units: null, // {names: ['accx_g', ...], values: the last frame's}
  showUnits: false, // the plots in units when the run has them (else counts)
  fixed: false,
  window: 10,
  seeking: false, // the replay's slider is held: the place shown is the user's
  // The plotted data of one channel: [times, values] as plain arrays.
  plotted(channel) {
    for (const g of groups) {
      const plot = this.plots[g.id];
      if (!plot) continue;
      const i = plot.vaneChannels.indexOf(channel);
      if (i >= 0) return [Array.from(plot.data[0]), Array.from(plot.data[i + 1])];
    }
    return null;
  },
};
window.vane = vane;

function plotWidth() {
  return Math.max(320, $('plot-area').clientWidth - 8);
}

// A unit as the page writes it, from the suffix of a unit column's name.
const unitText = {g: 'g', dps: '°/s', uT: 'µT'};

// Whether the plots show the run's units rather than its counts.
function plotsInUnits(store) {
  return vane.showUnits && store.units !== null;
}

function buildPlots(store) {
  const inUnits = plotsInUnits(store);
  for (const p of Object.values(vane.plots)) p.destroy();
  vane.plots = {};
  const area = $('plot-area');
  area.textContent = '';
  for (const g of groups) {
    const channels = g.channels.filter((c) => store.channels.includes(c));
    const box = document.createElement('div');
    box.className = 'plot';
    box.id = `plot-${g.id}`;
    area.appendChild(box);
    if (channels.length === 0) {
      box.innerHTML = `<h2>${g.title}</h2><p class="none">No channel of this group is on.</p>`;
      continue;
    }
    // Every channel of a group has the same unit.
    const unitName = inUnits && store.unitNames[store.channels.indexOf(channels[0])];
    const unit = unitName && unitText[unitName.split('_')[1]];
    const fixed = !inUnits && vane.fixed;
    const opts = {
      title: g.title,
      width: plotWidth(),
      height: 200,
      scales: {
        x: {time: false},
        y: {range: (u, min, max) => (fixed ? [0, vane.board.count_max] : uPlot.rangeNum(min, max, 0.1, true))},
      },
      axes: [{label: 'seconds into the run'},
        {label: inUnits ? unit : 'counts (0–' + vane.board.count_max + ')'}],
      series: [
        {label: 's', value: (u, v) => (v == null ? '–' : v.toFixed(3))},
        ...channels.map((c) => ({label: inUnits ? `${c} (${unit})` : c,
          stroke: colours[g.channels.indexOf(c)], width: 1})),
      ],
      legend: {live: true},
      cursor: {drag: {x: true, y: false}},
    };
    const plot = new uPlot(opts, [[], ...channels.map(() => [])], box);
    plot.vaneChannels = channels;
    plot.vaneAxis = opts.axes[1].label; // for the tests
    plot.vaneUnits = inUnits;
    vane.plots[g.id] = plot;
  }
}

// The latest value of each channel in its unit, beside the attitude view.
function showUnits() {
  const box = $('units');
  const u = vane.units;
  if (!u) return;
  if (box.dataset.names !== u.names.join()) {
    box.textContent = '';
    for (const name of u.names) {
      const dt = document.createElement('dt');
      const [channel, unit] = name.split('_');
      dt.textContent = `${channel} (${unit.replace('dps', '°/s')})`;
      const dd = document.createElement('dd');
      dd.id = `unit-${channel}`;
      box.append(dt, dd);
    }
    box.dataset.names = u.names.join();
  }
  u.names.forEach((name, i) => {
    $(`unit-${name.split('_')[0]}`).textContent = u.values[i].toFixed(name.endsWith('_g') ? 3 : 1);
  });
}

function draw() {
  const store = vane.store;
  if (!store || vane.paused) return;
  window.vaneAttitude.draw();
  showUnits();
  const view = store.view(vane.window);
  for (const g of groups) {
    const plot = vane.plots[g.id];
    if (!plot) continue;
    const series = plot.vaneUnits ? view.units : view.values;
    plot.setData([view.time, ...plot.vaneChannels.map((c) => series[store.channels.indexOf(c)])]);
  }
}

function takeFrames(chunks) {
  for (const chunk of chunks) {
    if (!vane.store || vane.store.run !== chunk.run) {
      vane.store = new RunStore(chunk.run, chunk.rate, chunk.channels, chunk.unit_names);
      // Without units (the note beside the attitude says why) the plots are in counts.
      $('units-on').disabled = vane.store.units === null;
      buildPlots(vane.store);
    }
    vane.store.add(chunk);
    window.vaneAttitude.take(chunk);
    if (chunk.units && chunk.units.length && chunk.units[0].length) {
      const last = chunk.units[0].length - 1;
      vane.units = {names: chunk.unit_names, values: chunk.units.map((v) => v[last])};
    }
    const s = vane.store;
    vane.runs[chunk.run] = {
      frames: s.frames, jumps: s.jumps, firstCounter: s.firstCounter, lastCounter: s.lastCounter,
    };
  }
}

// Settings form

function buildForm(board) {
  vane.board = board;
  channelNames = board.channels;
  for (const g of groups) g.channels = board.sensors[g.sensor];
  const box = $('channels');
  for (const name of channelNames) {
    const label = document.createElement('label');
    label.innerHTML = `<input type="checkbox" name="ch-${name}"> ${name}`;
    box.appendChild(label);
  }
  const range = $('settings').elements.range;
  for (const name of board.ranges) range.add(new Option(name, name));
  const rate = $('settings').elements.rate;
  rate.min = board.rate.min;
  rate.max = board.rate.max;
}

let formShows = ''; // the settings the form was last filled with
let formEdited = false;

// Until the board has answered, its settings are unknown, and the form says
// so rather than showing channels off and the first of each choice.
function showSettingsUnknown() {
  const form = $('settings');
  for (const name of channelNames) {
    const box = form.elements[`ch-${name}`];
    box.checked = false;
    box.indeterminate = true;
  }
  for (const name of ['output', 'auto_run', 'range', 'port']) form.elements[name].value = '';
  form.elements.rate.value = '';
  $('settings-unknown').hidden = false;
  vane.settingsKnown = false;
  formShows = '';
}

function fillForm(settings) {
  const text = JSON.stringify(settings);
  if (!settings || (text === formShows && formEdited)) return;
  const form = $('settings');
  for (const name of channelNames) {
    const box = form.elements[`ch-${name}`];
    box.indeterminate = false;
    box.checked = settings.channels[name];
  }
  form.elements.output.value = settings.output;
  form.elements.auto_run.value = settings.auto_run ? 'on' : 'off';
  form.elements.range.value = settings.range;
  form.elements.rate.value = settings.rate;
  form.elements.port.value = settings.port;
  $('settings-unknown').hidden = true;
  vane.settingsKnown = true;
  formShows = text;
  formEdited = false;
}

function formSettings() {
  const form = $('settings');
  const on = channelNames.filter((n) => form.elements[`ch-${n}`].checked);
  return {
    channels: on.length ? on.join(',') : 'none',
    output: form.elements.output.value,
    auto_run: form.elements.auto_run.value,
    range: form.elements.range.value,
    rate: Number(form.elements.rate.value),
    port: form.elements.port.value,
  };
}

// Commands

async function command(path, body, messageBox) {
  const box = $(messageBox || 'message');
  box.textContent = '';
  box.classList.remove('error');
  try {
    const res = await fetch(api(path), {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(body || {}),
    });
    const text = await res.text();
    let message = text;
    try { message = JSON.parse(text).message; } catch (e) { /* a plain-text refusal */ }
    box.textContent = message || '';
    if (!res.ok) box.classList.add('error');
    return res.ok;
  } catch (e) {
    box.textContent = `the dashboard does not answer: ${e}`;
    box.classList.add('error');
    return false;
  }
}

function showStatus(status) {
  $('units-note').textContent = (status.run && status.run.units) || '';
  $('attitude-note').textContent = (status.run && status.run.attitude) || '';
  vane.status = status;
  vane.refused = null;
  const state = $('state');
  state.textContent = status.state;
  state.dataset.state = status.state;
  $('device').textContent = status.device;
  $('activity').textContent = status.activity;
  $('message').textContent = status.message;
  $('message').classList.toggle('error', status.message !== '');
  const busy = status.state === 'busy';
  const streaming = status.state === 'streaming';
  // Watched through a broker, nothing here reaches the board: every control
  // is off and says why.
  const watched = status.read_only !== '';
  $('read-only').textContent = status.read_only;
  $('read-only').hidden = !watched;
  for (const id of controls) $(id).title = status.read_only;
  // A replay's settings are the recording's: the form shows them, and no more.
  const replay = status.replay;
  const fixed = watched || !!replay;
  const fixedWhy = replay ? "a replay's settings are the recording's" : status.read_only;
  for (const field of $('settings').querySelectorAll('input, select')) field.disabled = fixed;
  $('apply').title = $('read').title = fixedWhy;
  showReplay(replay, streaming, busy);
  $('start').disabled = watched || busy || streaming;
  $('stop').disabled = watched || busy || !streaming;
  $('apply').disabled = fixed || busy || !status.settings;
  $('read').disabled = watched || busy;
  $('record-start').disabled = watched || busy || !streaming || status.recording.active;
  $('record-stop').disabled = watched || !status.recording.active;
  $('record-file').textContent = status.recording.file || '–';
  if (status.settings) fillForm(status.settings); else if (vane.settingsKnown) showSettingsUnknown();
  if (vane.counts) showCounts(vane.counts);
}

// The replay's panel: play or pause, the speed, and the place in the
// recording, which the slider moves to when let go.
function showReplay(replay, streaming, busy) {
  $('replay').hidden = !replay;
  if (!replay) return;
  $('replay-play').textContent = streaming ? 'Pause' : 'Play';
  $('replay-play').disabled = busy || (!streaming && replay.at >= replay.length);
  $('replay-length').textContent = replay.length.toFixed(2);
  $('replay-seek').max = replay.length;
  const speed = $('replay-speed');
  const shown = String(replay.speed);
  if (![...speed.options].some((o) => o.value === shown)) speed.add(new Option(shown));
  speed.value = shown;
  speed.disabled = $('replay-seek').disabled = busy;
  showReplayAt(replay.at);
}

function showReplayAt(at) {
  $('replay-at').textContent = at.toFixed(2);
  if (!vane.seeking) $('replay-seek').value = at;
}

function showCounts(counts) {
  vane.counts = counts;
  // The rate of arrivals in the last second means nothing once the run has ended.
  const streaming = vane.status && vane.status.state === 'streaming';
  $('fps').textContent = streaming ? counts.frame_rate : '–';
  $('frames').textContent = counts.frames;
  $('lost').textContent = `${counts.lost} (${counts.gaps} gaps)`;
  $('resyncs').textContent = counts.resyncs;
  const recording = vane.status && vane.status.recording.active;
  $('record-rows').textContent = recording || counts.recorded ? `${counts.recorded} rows` : '';
  if (counts.replay_at !== null && counts.replay_at !== undefined) showReplayAt(counts.replay_at);
}

function connect() {
  const events = new EventSource(api('/api/events'));
  events.addEventListener('tick', (e) => {
    const tick = JSON.parse(e.data);
    ++vane.ticks;
    vane.missed = tick.missed;
    if (tick.status) showStatus(tick.status);
    if (tick.frames) takeFrames(tick.frames);
    showCounts(tick.counts);
    draw();
  });
  // Refused for want of a stream: the server ends the stream, and the
  // browser opens it again after its retry time until one is free.
  events.addEventListener('refused', (e) => {
    vane.refused = JSON.parse(e.data).message;
    const state = $('state');
    state.textContent = 'too many pages open';
    state.dataset.state = 'refused';
    $('message').textContent = vane.refused;
    $('message').classList.add('error');
  });
  events.onerror = () => {
    if (vane.refused) return; // the stream ended as refused, and says so
    const state = $('state');
    state.textContent = 'dashboard not answering';
    state.dataset.state = 'not answering';
  };
}

async function setUp() {
  buildForm(await (await fetch(api('/api/board'))).json());
  showSettingsUnknown();
  $('settings').addEventListener('input', () => { formEdited = true; });
  $('settings').addEventListener('submit', (e) => {
    e.preventDefault();
    formEdited = false;
    command('/api/settings', formSettings(), 'settings-message');
  });
  $('read').addEventListener('click', () => {
    formEdited = false;
    formShows = '';
    command('/api/settings/read', {}, 'settings-message');
  });
  $('start').addEventListener('click', () => command('/api/start'));
  $('stop').addEventListener('click', () => command('/api/stop'));
  $('record-start').addEventListener('click', () => command('/api/record/start'));
  $('replay-play').addEventListener('click', () => {
    const streaming = vane.status && vane.status.state === 'streaming';
    command(streaming ? '/api/stop' : '/api/start');
  });
  $('replay-seek').addEventListener('input', () => { vane.seeking = true; });
  $('replay-seek').addEventListener('change', async () => {
    await command('/api/replay', {at: Number($('replay-seek').value)});
    vane.seeking = false;
  });
  $('replay-speed').addEventListener('change',
      () => command('/api/replay', {speed: Number($('replay-speed').value)}));
  $('record-stop').addEventListener('click', () => command('/api/record/stop'));
  $('pause').addEventListener('click', () => {
    vane.paused = !vane.paused;
    $('pause').textContent = vane.paused ? 'Resume' : 'Pause';
    draw();
  });
  $('units-on').addEventListener('change', () => {
    vane.showUnits = $('units-on').checked;
    if (vane.store) buildPlots(vane.store);
    const wasPaused = vane.paused;
    vane.paused = false;
    draw();
    vane.paused = wasPaused;
  });
  $('fixed').addEventListener('change', () => {
    vane.fixed = $('fixed').checked;
    const wasPaused = vane.paused;
    vane.paused = false;
    draw();
    vane.paused = wasPaused;
  });
  $('window').addEventListener('change', () => {
    vane.window = Number($('window').value);
    draw();
  });
  window.addEventListener('resize', () => {
    for (const p of Object.values(vane.plots)) p.setSize({width: plotWidth(), height: 200});
  });
  connect();
}

setUp();
