// The calibration panel: starts, saves and cancels the server's calibration
// of the run on the page, and once a second shows where it stands (the
// steps done and the one to do now, the faces seen, the poses and the
// field's coverage, the session's own advice, and the residuals once
// saved). window.vaneCalibration holds the last status (the tests read it).
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const token = new URLSearchParams(location.search).get('token') || '';
  const api = (path) => `${path}?token=${encodeURIComponent(token)}`;
  // history: each status seen since the calibration started, in brief.
  const state = {status: null, polls: 0, history: []};
  let lastMessage = ''; // the server's, shown once so that it does not hide a refusal
  window.vaneCalibration = state;

  // The steps in order, each with when it is done.
  const steps = [
    ['cal-step-still', (s) => s.poses > 0],
    ['cal-step-faces', (s) => s.faces.every((f) => f.seen)],
    ['cal-step-poses', (s) => s.poses >= s.poses_wanted],
    ['cal-step-field', (s) => s.state === 'enough' || s.state === 'saved'],
    ['cal-step-save', (s) => s.state === 'saved'],
  ];

  function showFaces(faces) {
    const box = $('cal-faces');
    box.textContent = '';
    for (const f of faces) {
      const mark = document.createElement('span');
      mark.className = f.seen ? 'face seen' : 'face';
      mark.id = `cal-face-${f.name}`;
      mark.textContent = `${f.name} up${f.seen ? ' ✓' : ''}`;
      box.appendChild(mark);
    }
  }

  function showResiduals(saved) {
    const table = $('cal-residuals');
    table.hidden = !saved;
    table.textContent = '';
    if (!saved) return;
    const a = saved.accelerometer, r = saved.rates, f = saved.field;
    const rows = [
      ['', 'from', 'residual rms', 'max'],
      ['accelerometer', `${a.poses} poses${a.misalignment ? ', with misalignment' : ''}`,
        `${a.rms_mg.toFixed(1)} mg`, `${a.max_mg.toFixed(1)} mg`],
      ['rates', `${r.still_periods} still periods, ${r.turns} turns`,
        `${r.rms_deg.toFixed(2)}°`, ''],
      ['field', `${f.samples} samples`, `${f.rms_ut.toFixed(2)} µT`, `${f.max_ut.toFixed(2)} µT`],
    ];
    rows.forEach((cells, i) => {
      const row = table.insertRow();
      row.id = i ? `cal-residual-${cells[0]}` : '';
      for (const text of cells) {
        row.appendChild(document.createElement(i ? 'td' : 'th')).textContent = text;
      }
    });
  }

  function show(s) {
    state.status = s;
    const running = s.state !== 'none';
    if (s.state === 'gathering' || s.state === 'enough') {
      if (state.history.length >= 3600) state.history.shift();
      state.history.push({state: s.state, seconds: s.seconds, poses: s.poses,
        faces: s.faces.filter((f) => f.seen).length, cover: s.field_cover});
    }
    $('cal-available').textContent = s.available ? `Cannot calibrate now: ${s.available}.` : '';
    $('cal-save').disabled = !running || s.state === 'saved';
    $('cal-cancel').disabled = !running;
    if (!running) {
      lastMessage = '';
      for (const [id] of steps) $(id).dataset.state = '';
      for (const id of ['cal-seconds', 'cal-pose-count', 'cal-cover']) $(id).textContent = '–';
      $('cal-advice').textContent = '';
      $('cal-faces').textContent = '';
      showResiduals(null);
      return;
    }
    let now = s.state === 'gathering' || s.state === 'enough';
    for (const [id, done] of steps) {
      const finished = done(s);
      $(id).dataset.state = finished ? 'done' : now ? 'now' : '';
      if (!finished) now = false;
    }
    $('cal-wanted').textContent = s.poses_wanted;
    showFaces(s.faces);
    $('cal-seconds').textContent = `${Math.floor(s.seconds)} s at ${s.range}, ${s.rate} Hz`;
    const further = s.poses - s.faces.filter((f) => f.seen).length;
    $('cal-pose-count').textContent = `${s.poses} of ${s.poses_wanted} (${further} besides the faces)`;
    $('cal-cover').textContent = `${Math.floor(s.field_cover * 100)} %`;
    const measured = s.still_measured && s.seconds >= 1 ? ` (${s.still_measured})` : '';
    $('cal-advice').textContent = s.state === 'gathering' ? `Now: ${s.advice}${measured}` : '';
    showResiduals(s.saved);
    if (s.message && s.message !== lastMessage) say(s.message, false);
    lastMessage = s.message;
  }

  function say(text, error) {
    const box = $('cal-message');
    box.textContent = text;
    box.classList.toggle('error', error);
  }

  async function poll() {
    try {
      const res = await fetch(api('/api/calibration'));
      if (res.ok) show(await res.json());
      ++state.polls;
    } catch (e) {
      // The dashboard's state badge says when it does not answer.
    }
  }

  async function post(path, body) {
    say('', false);
    try {
      const res = await fetch(api(path), {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(body || {}),
      });
      const answer = await res.json();
      if (!res.ok) say(answer.message, true);
    } catch (e) {
      say(`the dashboard does not answer: ${e}`, true);
    }
    await poll();
  }

  $('cal-start').addEventListener('click', () => {
    state.history = [];
    post('/api/calibration/start', {poses: Number($('cal-poses').value)});
  });
  $('cal-save').addEventListener('click', () => post('/api/calibration/save'));
  $('cal-cancel').addEventListener('click', () => post('/api/calibration/cancel'));
  poll();
  setInterval(poll, 1000);
})();
