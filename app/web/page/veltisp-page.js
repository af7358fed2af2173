// The page's side of veltisp in a browser: it draws the window the core (veltisp-web.wasm) tells
// it to, hands the person's clicks and keys to the core, and carries the controller's reports
// between the browser's WebHID objects and the core. It decides nothing: what a key does, when
// Update can be pressed, what the screen shows, all of that is the core's, as in the installed
// windows.
'use strict';

// The layout is in dialog units; at full size one is this many pixels (app/window_fit.h).
const kUnitX = 1.5, kUnitY = 1.625;
const kClientW = Math.round(721 * kUnitX), kClientH = Math.round(402 * kUnitY);
const kBackground = 187;
const kKinds = ['picture', 'button', 'progress', 'text'];
const kIdStatusText = 1125;
// app::WindowKey
const kKeys = { Enter: 0, Escape: 1, F1: 2, F5: 3, F6: 4 };
const kCtrlM = 5, kOtherKey = 6;
const kVendorId = 0x1d79, kProductId = 0x1234;

const params = new URLSearchParams(location.search);
const simulate = params.has('simulate');

function px(units, unit) { return Math.round(units * unit); }

const veltispPage = {
  controls: new Map(),   // id -> element
  pictures: new Map(),   // id -> { number, img }
  progress: { low: 0, high: 100, value: 0, chunk: null },
  scale: 1,
  pictureFactor: 100,    // which drawing of the pictures the page shows (100, 150, 200 %)
  outcomes: [],          // how each update ended: { success, words, reason }
  drawnAt: 0,            // when the window was made, in ms from the page's start

  // What the core says every face draws alike (app/window_model.h); these stand until it has.
  look: { colour: [255, 128, 0], face: 'Arial', weight: 100, cell: 24, overhang: 10 },

  // ---- called by the core, on the page's thread ----
  setLook(colour, face, weight, cell, overhang) {
    this.look = { colour, face, weight, cell, overhang };
    const root = document.documentElement.style;
    root.setProperty('--status-colour', 'rgb(' + colour.join(',') + ')');
    root.setProperty('--status-face', '"' + face + '", "Liberation Sans", sans-serif');
    root.setProperty('--status-weight', String(weight));
    this.fit();
  },
  addControl(id, kind, words, x, y, w, h, shown) {
    const client = document.getElementById('client');
    let el;
    switch (kKinds[kind]) {
      case 'button':
        el = document.createElement('button');
        el.type = 'button';
        el.textContent = words;
        el.addEventListener('click', () => Module._veltisp_click(id));
        break;
      case 'progress': {
        el = document.createElement('div');
        el.className = 'progress';
        el.setAttribute('role', 'progressbar');
        el.setAttribute('aria-label', words);
        el.setAttribute('aria-valuemin', '0');
        el.setAttribute('aria-valuemax', '100');
        el.setAttribute('aria-valuenow', '0');
        const chunk = document.createElement('div');
        chunk.className = 'chunk';
        el.appendChild(chunk);
        this.progress.chunk = chunk;
        this.progress.el = el;
        break;
      }
      case 'text':
        el = document.createElement('div');
        el.className = 'text';
        el.textContent = words;
        if (id === kIdStatusText) {
          el.id = 'status-line';
          el.setAttribute('role', 'status');
        }
        break;
      default: {
        el = document.createElement('div');
        el.className = 'picture';
        el.setAttribute('role', 'img');
        const img = document.createElement('img');
        img.alt = '';
        img.addEventListener('load', () => this.sizePicture(img));
        el.appendChild(img);
        this.pictures.set(id, { number: 0, img });
      }
    }
    el.classList.add('control');
    el.dataset.id = id;
    el.style.left = px(x, kUnitX) + 'px';
    el.style.top = px(y, kUnitY) + 'px';
    el.style.width = px(w, kUnitX) + 'px';
    el.style.height = px(h, kUnitY) + 'px';
    el.hidden = !shown;
    client.appendChild(el);
    this.controls.set(id, el);
    if (id === kIdStatusText) this.fitStatusFont();
  },
  show(id, visible) {
    const el = this.controls.get(id);
    if (el) el.hidden = !visible;
  },
  enable(id, enabled) {
    const el = this.controls.get(id);
    if (!el) return;
    if (el.tagName === 'BUTTON') el.disabled = !enabled;
    else el.classList.toggle('disabled', !enabled);
    el.setAttribute('aria-disabled', String(!enabled));
  },
  setText(id, text) {
    const el = this.controls.get(id);
    if (el) el.textContent = text;
  },
  setDescription(id, text) {
    const el = this.controls.get(id);
    if (!el) return;
    // The tooltip, and the description assistive technology reads.
    if (text) {
      el.title = text;
      el.setAttribute('aria-description', text);
    } else {
      el.removeAttribute('title');
      el.removeAttribute('aria-description');
    }
  },
  setName(id, name) {
    const el = this.controls.get(id);
    if (el) el.setAttribute('aria-label', name);
  },
  setPicture(id, number) {
    const picture = this.pictures.get(id);
    if (!picture) return;
    picture.number = number;
    picture.img.src = this.pictureUrl(number);
  },
  setProgressRange(low, high) {
    this.progress.low = low;
    this.progress.high = high;
    this.drawProgress();
  },
  setProgress(position) {
    this.progress.value = position;
    this.drawProgress();
  },
  setTitle(title) {
    document.title = title;
    document.getElementById('window').setAttribute('aria-label', title);
  },
  bringToFront() { window.focus(); },
  beep() {
    try {
      const audio = new AudioContext();
      const tone = audio.createOscillator();
      tone.frequency.value = 880;
      tone.connect(audio.destination);
      tone.start();
      tone.stop(audio.currentTime + 0.12);
    } catch (e) { /* no sound to be had */ }
  },
  waitCursor(on) { document.body.classList.toggle('waiting', on); },
  messageBox(text, caption) {
    if (document.getElementById('box').hidden) this.before = document.activeElement;
    document.getElementById('box-caption').textContent = caption;
    document.getElementById('box-text').textContent = text;
    const box = document.getElementById('box');
    box.hidden = false;
    document.getElementById('box-ok').focus();
  },
  focus(id) {
    const el = this.controls.get(id);
    if (el) el.focus();
  },
  focused() {
    const el = document.activeElement;
    return el && el.dataset && el.dataset.id ? Number(el.dataset.id) : 0;
  },
  ask(question, token) {
    // A question with Yes and No, No the default; the core hears the answer.
    if (document.getElementById('box').hidden) this.before = document.activeElement;
    this.asking = token;
    document.getElementById('box-caption').textContent = document.title;
    document.getElementById('box-text').textContent = question;
    document.getElementById('box-ok').hidden = true;
    document.getElementById('box-yes').hidden = false;
    document.getElementById('box-no').hidden = false;
    document.getElementById('box').hidden = false;
    document.getElementById('box-no').focus();
  },
  withdrawQuestion() { if (this.asking) closeBox(false); },
  updateEnded(success, words, reason) {
    // For whoever checks the page; the window itself says how the update ended.
    this.outcomes.push({ success, words, reason });
  },
  refused(why) { this.notice('The page cannot start: ' + why); },
  ended() {
    document.getElementById('ended').hidden = false;
    // Nothing below the window is live any more: the program has ended.
    this.notice('');
    window.close();  // only a window a script opened goes; the notice stays otherwise
  },

  // ---- the page's own ----
  notice(text) { document.getElementById('notice').textContent = text; },
  pictureUrl(number) {
    return 'pictures/' + number + (this.pictureFactor === 100 ? '' : '@' + this.pictureFactor) + '.png';
  },
  sizePicture(img) {
    // Each picture is drawn for the screen's density and shown at its size at full scale.
    img.style.width = img.naturalWidth / (this.pictureFactor / 100) + 'px';
    img.style.height = img.naturalHeight / (this.pictureFactor / 100) + 'px';
  },
  drawProgress() {
    const p = this.progress;
    if (!p.chunk) return;
    const span = p.high - p.low;
    const part = span > 0 ? Math.min(1, Math.max(0, (p.value - p.low) / span)) : 0;
    p.chunk.style.width = (part * 100) + '%';
    p.el.setAttribute('aria-valuenow', String(Math.round(part * 100)));
  },
  fitStatusFont() {
    // The status line's font is sized so that its cell (ascent and descent) is 24 px at full
    // size, as the installed window sizes it.
    const el = this.controls.get(kIdStatusText);
    const probe = document.createElement('canvas').getContext('2d');
    probe.font = this.look.weight + ' 100px "' + this.look.face + '", "Liberation Sans", sans-serif';
    const m = probe.measureText('Hg');
    const cell = (m.fontBoundingBoxAscent || 90) + (m.fontBoundingBoxDescent || 21);
    el.style.fontSize = Math.max(1, Math.round(this.look.cell * 100 / cell)) + 'px';
  },
  fit() {
    // The window fits the browser's window, everything shrinking together, as the installed
    // window fits its screen (the same rule, from the core).
    const dpr = window.devicePixelRatio || 1;
    const room = { w: document.documentElement.clientWidth, h: window.innerHeight - 48 };
    this.scale = Module._veltisp_fit_scale ? Module._veltisp_fit_scale(room.w, room.h, dpr) : 1;
    const win = document.getElementById('window'), client = document.getElementById('client');
    win.style.width = Math.round(kClientW * this.scale) + 'px';
    win.style.height = Math.round(kClientH * this.scale) + 'px';
    client.style.width = kClientW + 'px';
    client.style.height = kClientH + 'px';
    client.style.transform = this.scale === 1 ? '' : 'scale(' + this.scale + ')';
    const density = this.scale * dpr;
    const factor = density <= 1 ? 100 : density <= 1.5 ? 150 : 200;
    if (factor !== this.pictureFactor) {
      this.pictureFactor = factor;
      for (const [, picture] of this.pictures) if (picture.number) picture.img.src = this.pictureUrl(picture.number);
    }
    // The background overhangs the window at the bottom, as in the installed windows.
    client.style.backgroundImage = 'url(' + this.pictureUrl(kBackground) + ')';
    client.style.backgroundSize = kClientW + 'px ' + (kClientH + this.look.overhang) + 'px';
  },
  // What the simulated controller's flash holds now (?simulate), or null.
  simulatedFlash() {
    const cap = 1 << 20;
    const p = Module._malloc(cap);
    const n = Module._veltisp_simulated_flash(p, cap);
    const bytes = n > 0 ? Module.HEAPU8.slice(p, p + Math.min(n, cap)) : null;
    Module._free(p);
    return bytes;
  },
  log() {
    const p = Module._veltisp_log();
    const text = Module.UTF8ToString(p);
    Module._free(p);
    return text;
  },
};

// The controllers the browser lets the page use, for the core's WebHID link
// (app/web/webhid_backend.cpp). Each one is opened as soon as it is there and known to the core by
// a number of the page's.
const veltispHid = {
  byHandle: new Map(),
  byDevice: new Map(),
  next: 1,
  async start() {
    // Without WebHID the core says so over the window.
    if (!('hid' in navigator)) return;
    navigator.hid.addEventListener('connect', (e) => this.attach(e.device));
    navigator.hid.addEventListener('disconnect', (e) => this.detach(e.device));
    // A controller chosen on an earlier visit comes back by itself, without the chooser.
    for (const device of await navigator.hid.getDevices()) await this.attach(device);
  },
  async choose() {
    try {
      const granted = await navigator.hid.requestDevice({
        filters: [{ vendorId: kVendorId, productId: kProductId }] });
      for (const device of granted) await this.attach(device);
    } catch (e) {
      veltispPage.notice('No controller was chosen: ' + e.message);
    }
  },
  async attach(device) {
    if (device.vendorId !== kVendorId || device.productId !== kProductId) return;
    if (this.byDevice.has(device)) return;
    const handle = this.next++;
    this.byDevice.set(device, handle);
    this.byHandle.set(handle, device);
    try {
      if (!device.opened) await device.open();
    } catch (e) {
      this.byDevice.delete(device);
      this.byHandle.delete(handle);
      veltispPage.notice('The controller cannot be opened: ' + e.message +
                         ' (is another program or tab using it?)');
      return;
    }
    device.addEventListener('inputreport', (e) => {
      const bytes = new Uint8Array(e.data.buffer, e.data.byteOffset, e.data.byteLength);
      const p = Module._malloc(bytes.length);
      Module.HEAPU8.set(bytes, p);
      Module._veltisp_hid_input(handle, e.reportId, p, bytes.length);
      Module._free(p);
    });
    veltispPage.notice('');
    Module.ccall('veltisp_hid_attached', null, ['number', 'string'], [handle, device.productName || '']);
  },
  detach(device) {
    const handle = this.byDevice.get(device);
    if (handle === undefined) return;
    this.byDevice.delete(device);
    this.byHandle.delete(handle);
    Module._veltisp_hid_detached(handle);
  },
  // One report's bytes (without its ID) to the controller; the core hears how it went.
  send(handle, bytes, request) {
    const device = this.byHandle.get(handle);
    if (!device) { Module._veltisp_hid_sent(request, 0); return; }
    device.sendReport(0, bytes).then(
      () => Module._veltisp_hid_sent(request, 1),
      (e) => { console.error('sendReport: ' + e.message); Module._veltisp_hid_sent(request, 0); });
  },
};

function keyOf(e) {
  if (e.key in kKeys) return kKeys[e.key];
  if (e.ctrlKey && (e.key === 'm' || e.key === 'M')) return kCtrlM;
  return kOtherKey;
}

function closeBox(yes) {
  document.getElementById('box').hidden = true;
  document.getElementById('box-ok').hidden = false;
  document.getElementById('box-yes').hidden = true;
  document.getElementById('box-no').hidden = true;
  // As a modal box gives it back: the keyboard returns where it was.
  if (veltispPage.before && veltispPage.before.focus) veltispPage.before.focus();
  veltispPage.before = null;
  const token = veltispPage.asking;
  veltispPage.asking = 0;
  if (token) Module._veltisp_answer(token, yes ? 1 : 0);
}

document.addEventListener('keydown', (e) => {
  if (!document.getElementById('box').hidden) {
    // The box is modal: nothing reaches the window. Escape answers No; Enter and Space press
    // the focused button.
    if (e.key === 'Escape') { closeBox(false); e.preventDefault(); return; }
    if (e.key === 'Enter' || e.key === ' ') {
      const b = document.activeElement;
      if (b && b.tagName === 'BUTTON' && b.closest('#box')) b.click(); else closeBox(false);
    }
    e.preventDefault();
    return;
  }
  if (!Module._veltisp_key) return;
  if (Module._veltisp_key(keyOf(e))) e.preventDefault();
});
document.getElementById('box-ok').addEventListener('click', () => closeBox(false));
document.getElementById('box-yes').addEventListener('click', () => closeBox(true));
document.getElementById('box-no').addEventListener('click', () => closeBox(false));
window.addEventListener('beforeunload', (e) => {
  // Leaving stops a running update and may leave the controller without working firmware.
  if (Module._veltisp_update_running && Module._veltisp_update_running()) {
    e.preventDefault();
    e.returnValue = '';
  }
});
window.addEventListener('pagehide', () => { if (Module._veltisp_leave) Module._veltisp_leave(); });
window.addEventListener('resize', () => veltispPage.fit());
document.getElementById('save-log').addEventListener('click', (e) => {
  const link = e.currentTarget;
  // Before the program runs there is no log: nothing is saved, rather than the page itself.
  if (!Module._veltisp_log) { e.preventDefault(); return; }
  link.href = URL.createObjectURL(new Blob([veltispPage.log()], { type: 'text/plain' }));
});
if (simulate) document.getElementById('simulate-link').hidden = true;

var Module = {
  onRuntimeInitialized() {
    veltispPage.fit();
    const faults = params.getAll('fault').join('\n');
    const latency = params.has('latency') ? Number(params.get('latency')) : 1000;
    const started = Module.ccall('veltisp_start', 'number', ['number', 'string', 'string', 'number', 'number'],
                                 [simulate ? 1 : 0, faults, params.get('chip-id') || '', latency,
                                  'hid' in navigator ? 1 : 0]);
    document.body.dataset.started = started === 0 ? 'yes' : 'no';
    veltispPage.drawnAt = performance.now();  // the window's controls are made: for whoever measures
  },
};

if (!self.crossOriginIsolated) {
  // Said to a visitor, who can only tell whoever runs the site; the site's keeper finds the cause in
  // the console.
  veltispPage.notice('This page cannot run here: the site serves it without the settings it needs. ' +
                     'Please tell whoever runs this site.');
  console.error('veltisp: the page is not served cross-origin isolated; the server must send the ' +
                'headers in SERVING.txt');
  document.getElementById('save-log').hidden = true;
}
