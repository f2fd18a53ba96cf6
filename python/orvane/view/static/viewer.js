// The viewer page: C-scan, A-scan, gate and labelling tools over the server's API.
// Everything the page shows comes from the API of the server that served it;
// the token of the page's address goes with every request.
"use strict";
(function () {
  const token = new URLSearchParams(location.search).get("token") || "";
  const $ = (id) => document.getElementById(id);
  const UNITS = { absmax: "|amplitude|", power: "sum of squares", gate_max: "|amplitude|", peak: "amplitude", tof: "ns",
                  centroid: "MHz" };
  // Class colours: saturated hues that none of the colour maps holds (no purple-to-yellow ramp, grey, or the
  // diverging blue/white/red), given by class *name*, so a class looks the same in every file.
  const CLASS_COLOURS = ["#ff00ff", "#ff8c00", "#00ffff", "#ff1493", "#39ff14", "#d2691e", "#ffd700", "#8b00ff",
                         "#00fa9a", "#ff6347", "#1e90ff", "#adff2f"];
  // Colour maps, interpolated between their stops: viridis-like, grey, and a diverging one for signed values
  // (zero white, negative blue, positive red).
  const MAPS = {
    viridis: [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]],
    grey: [[0, 0, 0], [255, 255, 255]],
    diverging: [[33, 102, 172], [146, 197, 222], [247, 247, 247], [244, 165, 130], [178, 24, 43]],
  };
  const SIGNED = new Set(["peak"]);
  const AMPLITUDE = new Set(["absmax", "gate_max", "peak"]);
  let RAMP = MAPS.viridis;

  const state = {
    files: [], file: null, mode: "absmax", t0: null, t1: null, image: null, shape: [0, 0],
    labels: null, labelNames: [], tool: "inspect", view: { scale: 1, x: 0, y: 0 },
    ascan: null, polygon: [], stroke: null, drag: null, drawn: 0, request: 0,
    timings: { cscanRequested: 0, cscanDrawn: 0, ascanRequested: 0, ascanDrawn: 0 },
  };
  window.orvaneViewer = state;

  const cscan = $("cscan"), ctx = cscan.getContext("2d");
  const ascanCanvas = $("ascan"), actx = ascanCanvas.getContext("2d");
  const bscanCanvas = $("bscan"), bctx = bscanCanvas.getContext("2d"), bscanLayer = document.createElement("canvas");
  const imageLayer = document.createElement("canvas"), labelLayer = document.createElement("canvas");
  state.layers = [imageLayer, labelLayer];

  // ---- talking to the server ----

  async function api(path, params, options) {
    const query = new URLSearchParams(params || {});
    const response = await fetch(`${path}?${query}`, {
      ...(options || {}), headers: { Authorization: `token ${token}`, ...((options || {}).headers || {}) },
    });
    if (!response.ok) {
      let message = `${response.status}`;
      try { message = (await response.json()).error || message; } catch (e) { /* not JSON */ }
      const error = new Error(message);
      error.status = response.status;
      throw error;
    }
    return response;
  }
  const getJSON = async (path, params) => (await api(path, params)).json();
  const post = async (path, params, body) => (await api(path, params, {
    method: "POST", body: body === undefined ? "" : JSON.stringify(body),
    headers: { "Content-Type": "application/json" },
  })).json();

  function status(text, error) {
    const out = $("status");
    out.textContent = text;
    out.classList.toggle("error", !!error);
  }
  const fail = (error) => {
    status(error.message || String(error), true);
    if (error.status === 409) offerReload();  // the file changed on disk: never show a mix of two files
  };

  // ---- files ----

  async function loadFiles() {
    state.files = await getJSON("/api/files");
    const list = $("file-list");
    list.textContent = "";
    for (const f of state.files) {
      const item = document.createElement("li");
      item.textContent = fileName(f) + (f.changed ? " (changed on disk)" : "");
      item.title = f.path || "";
      item.classList.toggle("changed", !!f.changed);
      item.dataset.id = f.id;
      item.dataset.testid = `file-${f.id}`;
      item.addEventListener("click", () => selectFile(f.id).catch(fail));
      list.appendChild(item);
    }
    updateDirty();
  }

  function currentFile() { return state.files.find((f) => f.id === state.file); }

  // ---- a file changed on disk ----

  function offerReload() {
    $("reload").hidden = false;
    const f = currentFile();
    $("reapply").hidden = !(f && f.dirty);
    $("save-as").hidden = !(f && f.dirty && f.kind === "scan");
  }

  // The file may not be written: a copy beside it takes the signals shown and the page's labels.
  async function saveAs() {
    const f = currentFile(), stem = (f.path || "scan").split("/").pop().replace(/\.h5sam$/i, "");
    const name = window.prompt("Save a copy with the page's labels beside the scan, as:", `${stem}-labelled.h5sam`);
    if (!name) return;
    const answer = await post("/api/save_as", { file: state.file }, { name });
    status(`saved a copy as ${answer.saved_as}; ${fileName(f)} itself is unchanged`);
  }

  // The file changed under unsaved edits: read it again and carry the edits onto its labels.
  async function reapply() {
    const answer = await post("/api/reload", { file: state.file, keep_edits: 1 });
    await loadFiles();
    await selectFile(state.file);
    status(`reloaded; ${answer.carried} edited signals re-applied on the file's new labels: check them and save`);
  }

  // Edits a stopped server kept for the file: offered until taken.
  function offerRecovery() {
    const f = currentFile();
    $("recover").hidden = !(f && f.recovery > 0);
    if (f && f.recovery > 0) $("recover").textContent = `Re-apply ${f.recovery} recovered edits`;
    if (f && f.recovery_error) status(f.recovery_error, true);
  }

  async function recover() {
    const answer = await post("/api/recover", { file: state.file });
    await refreshLabels();
    offerRecovery();
    status(`re-applied ${answer.recovered} recovered edits: check them and save`);
  }

  async function reload() {
    const f = currentFile();
    if (f && f.dirty && !window.confirm("Reloading reads the file again and drops the unsaved edits of this file. Reload?")) return;
    await post("/api/reload", { file: state.file });
    $("reload").hidden = true;
    await loadFiles();
    await selectFile(state.file);
    status("reloaded from the file");
  }

  // The file's header fields with their units.
  function showHeader(f) {
    const rows = [["lines", f.nlines], ["columns", f.scanspline], ["samples per A-scan", f.scanlen],
                  ["sample rate", f.samplerate ? `${f.samplerate} MHz` : "—"], ["tzero", f.tzero !== null ? `${f.tzero} ns` : "—"],
                  ["pixel size", f.resolution ? `${f.resolution} µm` : "—"],
                  ["scan size", f.resolution ? `${formatNumber(f.scanspline * f.resolution / 1000)} × ${formatNumber(f.nlines * f.resolution / 1000)} mm` : "—"]];
    const panel = $("header-panel");
    panel.textContent = "";
    for (const [name, value] of rows) {
      const dt = document.createElement("dt"), dd = document.createElement("dd");
      dt.textContent = name; dd.textContent = String(value);
      panel.append(dt, dd);
    }
  }

  async function selectFile(id) {
    // Drawings under way belong to the grid they were started on: never finish them on another file.
    state.polygon = [];
    state.stroke = null;
    state.drag = null;
    state.file = id;
    for (const li of $("file-list").children) li.classList.toggle("selected", li.dataset.id === id);
    const f = currentFile();
    showHeader(f);
    $("reload").hidden = !f.changed;
    $("reapply").hidden = true;
    $("save-as").hidden = true;
    offerRecovery();
    // The gate and the zoom stay from file to file while they fit the new one.
    const [first, last] = gateSpan();
    $("gate-unit").textContent = f.samplerate ? "ns" : "samples";
    const kept = state.t0 !== null && state.t1 !== null && state.t1 >= first && state.t0 <= last;
    if (!kept) setGate(first + 0.25 * (last - first), first + 0.75 * (last - first), false);
    else setGate(state.t0, state.t1, false);
    state.image = null;
    state.ascan = null;
    state.bscan = null;
    await Promise.all([refreshLabels(), drawCscan()]);
    drawAscan();
    drawBscan();
  }

  // ---- the C-scan ----

  function cscanParams() {
    const p = { file: state.file, mode: state.mode };
    if (!["absmax", "power"].includes(state.mode)) {
      if (state.t0 !== null) p.t0 = state.t0;
      if (state.t1 !== null) p.t1 = state.t1;
      if (state.mode === "tof") p.threshold = $("threshold").value || "64";
      if ($("surface").checked) { p.surface = $("surface-threshold").value || "0.2"; p.pre = $("surface-pre").value || "0"; }
    }
    return p;
  }

  async function drawCscan() {
    const request = ++state.request;
    state.timings.cscanRequested = performance.now();
    status(`computing ${state.mode}…`);
    const buffer = await (await api("/api/cscan.bin", cscanParams())).arrayBuffer();
    if (request !== state.request) return;  // a newer request is on its way
    const head = new DataView(buffer, 0, 8);
    const nlines = head.getUint32(0, true), cols = head.getUint32(4, true);
    state.image = new Float64Array(buffer, 8, nlines * cols);
    state.shape = [nlines, cols];
    paintImage();
    paintLabels();  // the labels may have arrived before the image's shape was known
    if (!state.view || state.viewShape !== `${nlines}x${cols}`) fitView();
    state.viewShape = `${nlines}x${cols}`;
    render();
    state.drawn += 1;
    state.timings.cscanDrawn = performance.now();
    cscan.dataset.mode = state.mode;
    cscan.dataset.drawn = String(state.drawn);
    if (state.pointer) pointerText(state.pointer);  // the readout speaks of the image now shown
    status(`${state.mode} drawn in ${Math.round(state.timings.cscanDrawn - state.timings.cscanRequested)} ms`);
  }

  function range(values) {
    let lo = Infinity, hi = -Infinity;
    for (let i = 0; i < values.length; i++) {
      const v = values[i];
      if (v === v) { if (v < lo) lo = v; if (v > hi) hi = v; }
    }
    return lo <= hi ? [lo, hi] : [0, 1];
  }

  // The value at quantile q of the finite values (linear interpolation, as numpy's percentile).
  function quantile(sorted, q) {
    if (!sorted.length) return NaN;
    const at = q * (sorted.length - 1), k = Math.floor(at), f = at - k;
    return k + 1 < sorted.length ? sorted[k] + (sorted[k + 1] - sorted[k]) * f : sorted[k];
  }

  // What the colours show: each value as drawn (amplitude or dB) and the range the colour map spans.
  function colourScale(values) {
    const decibels = $("db").checked && AMPLITUDE.has(state.mode);
    let peak = 0;
    if (decibels) for (let i = 0; i < values.length; i++) { const a = Math.abs(values[i]); if (a > peak) peak = a; }
    const shown = decibels ? (v) => (v === v ? 20 * Math.log10(Math.max(Math.abs(v), 1e-12) / (peak || 1)) : NaN) : (v) => v;
    let lo, hi;
    const how = $("range-mode").value;
    if (how === "locked" && Number.isFinite(parseFloat($("range-lo").value)) && Number.isFinite(parseFloat($("range-hi").value))) {
      lo = parseFloat($("range-lo").value); hi = parseFloat($("range-hi").value);
    } else if (how === "full") {
      [lo, hi] = range(decibels ? Float64Array.from(values, shown) : values);
    } else {
      const finite = Float64Array.from(values, shown).filter((v) => v === v).sort();
      lo = quantile(finite, 0.005); hi = quantile(finite, 0.995);
      if (!(lo <= hi)) [lo, hi] = [0, 1];
    }
    if (decibels) lo = Math.max(lo, -60);
    if (SIGNED.has(state.mode) && !decibels && how !== "locked") { const m = Math.max(Math.abs(lo), Math.abs(hi)); [lo, hi] = [-m, m]; }
    const choice = $("colormap").value;
    RAMP = MAPS[choice === "auto" ? (SIGNED.has(state.mode) && !decibels ? "diverging" : "viridis") : choice];
    return { shown, lo, hi, unit: decibels ? "dB" : null };
  }

  function ramp(t, out, at) {
    const x = Math.min(Math.max(t, 0), 1) * (RAMP.length - 1), k = Math.min(Math.floor(x), RAMP.length - 2);
    const f = x - k, a = RAMP[k], b = RAMP[k + 1];
    out[at] = a[0] + (b[0] - a[0]) * f; out[at + 1] = a[1] + (b[1] - a[1]) * f;
    out[at + 2] = a[2] + (b[2] - a[2]) * f; out[at + 3] = 255;
  }

  function paintImage() {
    const [nlines, cols] = state.shape, values = state.image;
    const scale = colourScale(values), { lo, hi, shown } = scale, span = hi > lo ? hi - lo : 1;
    state.colourScale = scale;
    state.painted = (state.painted || 0) + 1;  // a new colouring: the pooled layers are made again
    imageLayer.width = cols; imageLayer.height = nlines;
    const pixels = new ImageData(cols, nlines), data = pixels.data;
    for (let i = 0; i < values.length; i++) {
      const v = shown(values[i]);
      if (v === v) ramp((v - lo) / span, data, 4 * i);
      else { data[4 * i] = data[4 * i + 1] = data[4 * i + 2] = 200; data[4 * i + 3] = 255; }
    }
    imageLayer.getContext("2d").putImageData(pixels, 0, 0);
    state.range = [lo, hi];
    const bar = $("colorbar"), bctx = bar.getContext("2d"), strip = bctx.createImageData(1, bar.height);
    for (let y = 0; y < bar.height; y++) ramp(1 - y / (bar.height - 1), strip.data, 4 * y);
    for (let x = 0; x < bar.width; x++) bctx.putImageData(strip, x, 0);
    const f = currentFile();
    $("cbar-max").textContent = formatNumber(hi);
    $("cbar-mid").textContent = formatNumber((lo + hi) / 2);
    $("cbar-min").textContent = formatNumber(lo);
    $("cbar-unit").textContent = scale.unit || (state.mode === "centroid" && !f.samplerate ? "cycles/sample"
      : state.mode === "tof" && !f.samplerate ? "sample" : UNITS[state.mode]);
    $("cbar-unit").dataset.unit = UNITS[state.mode];
  }

  function formatNumber(v) {
    return Math.abs(v) >= 1e5 || (Math.abs(v) < 1e-2 && v !== 0) ? v.toExponential(3) : String(+v.toFixed(3));
  }

  // The name of a label value, as the library names it.
  function nameOf(value) {
    if (value === 0) return "healthy";
    if (value === -1) return "unlabeled";
    return value > 0 && value < state.labelNames.length ? state.labelNames[value] : value > 0 ? `label${value}` : "N/A";
  }

  // Every class name of the open files, lower-cased (names match whatever their case), "healthy" first.
  function allClassNames() {
    const names = new Set(["healthy"]);
    for (const f of state.files) for (const n of f.label_names.slice(1)) names.add(n.toLowerCase());
    return [...names];
  }

  // A colour per class name, the same in every file of the server: a hash of the name picks the first
  // choice and names sharing one take the next free colours in the order of their names.
  function classColour(name) {
    const key = name.toLowerCase();
    if (!state.colours || !state.colours.has(key)) {
      const hash = (n) => { let h = 2166136261; for (const ch of n) h = Math.imul(h ^ ch.codePointAt(0), 16777619) >>> 0; return h; };
      const names = [...new Set([...allClassNames(), key])].sort((a, b) => (hash(a) % CLASS_COLOURS.length) - (hash(b) % CLASS_COLOURS.length) || (a < b ? -1 : 1));
      const taken = new Map(), used = new Set();
      for (const n of names) {
        let k = hash(n) % CLASS_COLOURS.length;
        for (let step = 0; step < CLASS_COLOURS.length && used.has(k); step++) k = (k + 1) % CLASS_COLOURS.length;
        used.add(k);
        taken.set(n, CLASS_COLOURS[k]);
      }
      state.colours = taken;
    }
    return state.colours.get(key);
  }
  state.classColour = classColour;
  state.render = () => render();

  // Hidden classes: "healthy" (most of a scan) unless shown; the rest until hidden in the legend.
  const hiddenClasses = new Set(["healthy"]);

  function paintLabels() {
    const [nlines, cols] = state.shape;
    if (!state.labels || state.labels.length !== nlines * cols) return;
    labelLayer.width = cols; labelLayer.height = nlines;
    const pixels = new ImageData(cols, nlines), data = pixels.data, labels = state.labels;
    const outline = $("outline").checked, rgb = new Map();
    for (let i = 0; i < labels.length; i++) {
      const v = labels[i];
      if (v < 0) continue;
      if (!rgb.has(v)) {
        const name = nameOf(v), c = classColour(name);
        rgb.set(v, hiddenClasses.has(name.toLowerCase()) ? null : [1, 3, 5].map((k) => parseInt(c.slice(k, k + 2), 16)));
      }
      const c = rgb.get(v);
      if (!c) continue;
      if (outline) {  // only the pixels on the class's border
        const l = Math.floor(i / cols), k = i % cols;
        const inner = l > 0 && l < nlines - 1 && k > 0 && k < cols - 1 && labels[i - 1] === v && labels[i + 1] === v &&
          labels[i - cols] === v && labels[i + cols] === v;
        if (inner) continue;
      }
      data[4 * i] = c[0]; data[4 * i + 1] = c[1]; data[4 * i + 2] = c[2]; data[4 * i + 3] = 255;
    }
    labelLayer.getContext("2d").putImageData(pixels, 0, 0);
    state.labelsDrawn = (state.labelsDrawn || 0) + 1;
  }

  // The C-scan canvas takes the room the window leaves beside the side panel and above the A- and B-scans.
  function fitCanvas() {
    const box = cscan.parentElement.getBoundingClientRect();
    const width = Math.max(320, Math.floor(window.innerWidth - box.left - 90));
    const height = Math.max(260, Math.floor(window.innerHeight * 0.62));
    if (cscan.width === width && cscan.height === height) return;
    cscan.width = width; cscan.height = height;
    $("colorbar").height = Math.max(120, height - 80);
    if (state.image) { fitView(); paintImage(); render(); }
  }
  window.addEventListener("resize", fitCanvas);

  function fitView() {
    const [nlines, cols] = state.shape;
    const scale = Math.min(cscan.width / cols, cscan.height / nlines);
    state.view = { scale, x: (cscan.width - cols * scale) / 2, y: (cscan.height - nlines * scale) / 2 };
  }

  // A layer reduced k times by keeping, per k x k block, its strongest pixel: the largest colour-map position
  // for the image (|value| for signed modes) and any shown class for the labels, so no row or column is lost
  // when the grid is larger than the canvas.
  function pooled(layer, k, strongest) {
    const key = `${k}:${layer === labelLayer ? state.labelsDrawn : state.painted}:${layer === labelLayer}`;
    state.pools = state.pools || new Map();
    if (state.pools.has(key)) return state.pools.get(key);
    if (state.pools.size > 4) state.pools.clear();
    const w = layer.width, h = layer.height, pw = Math.ceil(w / k), ph = Math.ceil(h / k);
    const source = layer.getContext("2d").getImageData(0, 0, w, h).data, out = new ImageData(pw, ph), data = out.data;
    const best = new Float64Array(pw * ph).fill(-Infinity);
    for (let y = 0; y < h; y++) {
      const row = Math.floor(y / k) * pw;
      for (let x = 0; x < w; x++) {
        const i = y * w + x, s = strongest(i, source);
        const o = row + Math.floor(x / k);
        if (s > best[o]) {
          best[o] = s;
          data[4 * o] = source[4 * i]; data[4 * o + 1] = source[4 * i + 1];
          data[4 * o + 2] = source[4 * i + 2]; data[4 * o + 3] = source[4 * i + 3];
        }
      }
    }
    const canvas = document.createElement("canvas");
    canvas.width = pw; canvas.height = ph;
    canvas.getContext("2d").putImageData(out, 0, 0);
    state.pools.set(key, canvas);
    return canvas;
  }

  function drawLayer(layer, k, strongest) {
    if (k <= 1) { ctx.drawImage(layer, 0, 0); return; }
    const small = pooled(layer, k, strongest);
    ctx.drawImage(small, 0, 0, small.width, small.height, 0, 0, small.width * k, small.height * k);
  }

  function render() {
    const v = state.view;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, cscan.width, cscan.height);
    if (!state.image || !v) return;
    ctx.imageSmoothingEnabled = false;
    ctx.setTransform(v.scale, 0, 0, v.scale, v.x, v.y);
    const k = v.scale < 1 ? Math.ceil(1 / v.scale) : 1, values = state.image, signed = SIGNED.has(state.mode);
    const scale = state.colourScale;
    drawLayer(imageLayer, k, (i) => { const x = scale.shown(values[i]); return x === x ? (signed ? Math.abs(x) : x) : -1e300; });
    ctx.globalAlpha = +$("opacity").value;
    if (state.labels) drawLayer(labelLayer, k, (i, px) => px[4 * i + 3]);
    ctx.globalAlpha = 1;
    ctx.lineWidth = 1.5 / v.scale;
    if (state.bscan) {  // the B-scan's line or column, linked to the C-scan
      ctx.strokeStyle = "rgba(255,59,48,0.55)";
      if (state.bscan.axis === "line") ctx.strokeRect(0, state.bscan.index, state.shape[1], 1);
      else ctx.strokeRect(state.bscan.index, 0, 1, state.shape[0]);
    }
    if (state.ascan) {
      ctx.strokeStyle = "#ff3b30";
      ctx.strokeRect(state.ascan.col, state.ascan.line, 1, 1);
    }
    ctx.strokeStyle = "#ffffff";
    if (state.drag && state.drag.kind === "rect" && state.drag.to) {
      const a = state.drag.from, b = state.drag.to;
      ctx.strokeRect(Math.min(a.col, b.col), Math.min(a.line, b.line),
                     Math.abs(a.col - b.col) + 1, Math.abs(a.line - b.line) + 1);
    }
    const measured = state.measured && state.measured.file === state.file ? state.measured.region : null;
    if (measured && (measured.kind === "rect" || measured.kind === "polygon")) {  // the region last measured
      ctx.save();
      ctx.strokeStyle = "#ffeb3b"; ctx.setLineDash([4 / v.scale, 3 / v.scale]);
      if (measured.kind === "rect") {
        ctx.strokeRect(Math.min(measured.col0, measured.col1), Math.min(measured.line0, measured.line1),
                       Math.abs(measured.col1 - measured.col0) + 1, Math.abs(measured.line1 - measured.line0) + 1);
      } else {
        ctx.beginPath();
        measured.points.forEach(([l, c], k) => (k ? ctx.lineTo(c + 0.5, l + 0.5) : ctx.moveTo(c + 0.5, l + 0.5)));
        ctx.closePath(); ctx.stroke();
      }
      ctx.restore();
    }
    if (state.ruler) {
      const a = state.ruler.from, b = state.ruler.to;
      ctx.strokeStyle = "#ffeb3b";
      ctx.beginPath(); ctx.moveTo(a.col + 0.5, a.line + 0.5); ctx.lineTo(b.col + 0.5, b.line + 0.5); ctx.stroke();
    }
    if (state.polygon.length) {
      ctx.beginPath();
      state.polygon.forEach(([l, c], k) => (k ? ctx.lineTo(c + 0.5, l + 0.5) : ctx.moveTo(c + 0.5, l + 0.5)));
      ctx.stroke();
    }
    if (state.stroke) {
      ctx.fillStyle = "rgba(255,255,255,0.5)";
      const cols = state.shape[1];
      for (const i of state.stroke) ctx.fillRect(i % cols, Math.floor(i / cols), 1, 1);
    }
  }

  // The ruler's length between the centres of its end pixels: in µm when the file knows its pixel size.
  function measure() {
    const a = state.ruler.from, b = state.ruler.to, f = currentFile();
    const pixels = Math.hypot(b.line - a.line, b.col - a.col);
    state.ruler.pixels = pixels;
    state.ruler.um = f.resolution ? pixels * f.resolution : null;
    const text = f.resolution ? `${formatNumber(state.ruler.um)} µm (${formatNumber(pixels)} px)` : `${formatNumber(pixels)} px`;
    $("measure").textContent = `distance ${text}`;
  }

  // A mouse event's position in a canvas's own pixels (inside its border).
  function canvasPoint(canvas, event) {
    const box = canvas.getBoundingClientRect(), k = canvas.width / canvas.clientWidth;
    return { x: (event.clientX - box.left - canvas.clientLeft) * k, y: (event.clientY - box.top - canvas.clientTop) * k };
  }

  // Grid position under a mouse event (fractional; floor gives the pixel).
  function gridAt(event) {
    const { x, y } = canvasPoint(cscan, event), v = state.view;
    return { lineF: (y - v.y) / v.scale, colF: (x - v.x) / v.scale,
             line: Math.floor((y - v.y) / v.scale), col: Math.floor((x - v.x) / v.scale) };
  }
  const onGrid = (p) => p.line >= 0 && p.col >= 0 && p.line < state.shape[0] && p.col < state.shape[1];

  // ---- labels ----

  async function refreshLabels() {
    const [buffer, info] = await Promise.all([
      (await api("/api/labels.bin", { file: state.file })).arrayBuffer(), getJSON("/api/files")]);
    state.labels = new Int8Array(buffer);
    state.files = info;
    state.labelNames = currentFile().label_names;
    paintLabels();
    render();
    updateLegend();
    updateDirty();
  }

  function updateLegend() {
    const f = currentFile(), legend = $("legend"), names = $("class-names");
    legend.textContent = "";
    names.textContent = "";
    // The class picker offers the names of every open file.
    const offered = new Map();
    for (const g of state.files) for (const n of g.label_names.slice(1)) if (!offered.has(n.toLowerCase())) offered.set(n.toLowerCase(), n);
    for (const name of ["healthy", ...offered.values(), "unlabeled"]) {
      const option = document.createElement("option");
      option.value = name;
      names.appendChild(option);
    }
    const total = f.nlines * f.scanspline, pixelArea = f.resolution ? f.resolution * f.resolution : null;
    for (const [name, count] of Object.entries(f.counts)) {
      const item = document.createElement("li"), swatch = document.createElement("i"), hide = document.createElement("input");
      swatch.style.background = name === "unlabeled" ? "transparent" : classColour(name);
      swatch.style.border = "1px solid #999";
      hide.type = "checkbox";
      hide.checked = !hiddenClasses.has(name.toLowerCase());
      hide.title = "show this class";
      hide.dataset.testid = `show-${name}`;
      hide.disabled = name === "unlabeled";
      hide.addEventListener("change", () => {
        if (hide.checked) hiddenClasses.delete(name.toLowerCase()); else hiddenClasses.add(name.toLowerCase());
        paintLabels(); render();
      });
      const area = pixelArea ? ` · ${formatNumber(count * pixelArea)} µm²` : "";
      item.append(hide, swatch, `${name}: ${count}${area} · ${formatNumber(100 * count / total)} %`);
      legend.appendChild(item);
    }
  }

  // The unsaved marks: the header's, each file's in the list (data-dirty), the Save buttons'.
  function updateDirty() {
    const dirty = state.files.some((f) => f.dirty);
    $("dirty-mark").hidden = !dirty;
    $("save").textContent = currentFile() && currentFile().dirty ? "Save*" : "Save";
    $("save-all").disabled = !dirty;
    for (const li of $("file-list").children) {
      const f = state.files.find((g) => g.id === li.dataset.id);
      li.classList.toggle("dirty", !!(f && f.dirty));
      li.dataset.dirty = f && f.dirty ? "1" : "0";
    }
  }

  // A class name no open file has yet is confirmed once, so a typo does not become a class silently.
  const confirmedNames = new Set();
  function acceptedClass(cls) {
    const key = cls.trim().toLowerCase();
    if (!key || key === "unlabeled" || allClassNames().includes(key) || confirmedNames.has(key)) return true;
    if (!window.confirm(`"${cls.trim()}" is a new class: create it?`)) return false;
    confirmedNames.add(key);
    return true;
  }

  async function renameClass() {
    const old = $("class").value.trim();
    const name = window.prompt(`Rename the class "${old}" of this file to:`, old);
    if (!name || name.trim() === old) return;
    const answer = await post("/api/rename", { file: state.file }, { from: old, to: name });
    $("class").value = name.trim();
    state.colours = null;
    await refreshLabels();
    status(`renamed ${old} to ${name.trim()}; classes: ${answer.label_names.slice(1).join(", ")}`);
  }

  // The size of a region: pixels, µm² when the file knows its pixel size, and % of the scan.
  function areaText(pixels, percent) {
    const f = currentFile(), um2 = f.resolution ? ` · ${formatNumber(pixels * f.resolution * f.resolution)} µm²` : "";
    return `${pixels} px${um2} · ${formatNumber(percent)} % of the scan`;
  }

  // With "measure only" a rectangle, polygon or fill is measured by the server (a fill as it would label the
  // class in the field) and labels nothing; it stays the region a later fill may be confined to.
  async function measureRegion(region) {
    if (region.kind === "rect" || region.kind === "polygon") state.lastShape = { file: state.file, region };
    const body = { region };
    const cls = $("class").value.trim();
    if (cls) body.class = cls;
    const answer = await post("/api/measure", { file: state.file }, body);
    state.measured = { file: state.file, region, ...answer };
    const classes = Object.entries(answer.classes).map(([n, c]) => `${n} ${c}`).join(", ");
    $("measure").textContent = `${region.kind}: ${areaText(answer.pixels, answer.percent)}${classes ? ` (${classes})` : ""}`;
    $("measure").dataset.pixels = String(answer.pixels);
    status(`measured a ${region.kind}; nothing labelled`);
    render();
    return answer;
  }

  async function applyRegion(region, className) {
    if ($("measure-only").checked && ["rect", "polygon", "fill"].includes(region.kind)) return measureRegion(region);
    const cls = className !== undefined ? className : $("class").value;
    if (!acceptedClass(cls)) { status(`nothing labelled: "${cls.trim()}" was not created`); return null; }
    if (region.kind === "rect" || region.kind === "polygon") state.lastShape = { file: state.file, region };
    const answer = await post("/api/labels", { file: state.file }, { class: cls, region });
    await refreshLabels();
    status(`labelled ${region.kind} as ${cls}`);
    return answer;
  }

  async function undoRedo(which) {
    const answer = await post(`/api/${which}`, { file: state.file });
    await refreshLabels();
    status(answer.done ? `${which} done` : `nothing to ${which}`);
  }

  async function save() {
    try {
      await post("/api/save", { file: state.file });
      await refreshLabels();
      status("saved");
    } catch (error) {
      status(`not saved: ${error.message}`, true);
      if (error.status === 409) offerReload();
    }
  }

  // Saves every file with unsaved edits, one after the other; says which were saved and which not.
  async function saveAll() {
    const files = await getJSON("/api/files"), failed = [];
    let saved = 0;
    for (const f of files.filter((g) => g.dirty)) {
      try { await post("/api/save", { file: f.id }); saved += 1; } catch (error) { failed.push(`${fileName(f)}: ${error.message}`); }
    }
    await refreshLabels();
    if (failed.length) status(`saved ${saved}, not saved: ${failed.join("; ")}`, true);
    else status(`saved all (${saved})`);
  }

  function fileName(f) {
    const name = (f.path || "scan").split("/").pop();
    return f.kind === "cube" ? `${name} · cube ${f.cube}` : name;
  }

  // ---- the A-scan ----

  async function showAscan(line, col) {
    state.timings.ascanRequested = performance.now();
    const answer = await getJSON("/api/ascan", { file: state.file, line, col });
    state.ascan = { line, col, ...answer };
    drawAscan();
    render();
    state.timings.ascanDrawn = performance.now();
    ascanCanvas.dataset.line = String(line);
    ascanCanvas.dataset.col = String(col);
    const axis = $("bscan-axis").value, index = axis === "line" ? line : col;
    if (!state.bscan || state.bscan.axis !== axis || state.bscan.index !== index) await showBscan(axis, index);
    else drawBscan();
  }

  // ---- the B-scan: the signals along one grid line or column ----

  async function showBscan(axis, index) {
    const file = state.file;
    const buffer = await (await api("/api/bscan.bin", { file, [axis]: index })).arrayBuffer();
    if (file !== state.file) return;
    const head = new DataView(buffer, 0, 12);
    const count = head.getUint32(0, true), samples = head.getUint32(4, true), width = head.getUint32(8, true);
    const times = new Float64Array(buffer.slice(12, 12 + 8 * samples));
    const positions = new Float64Array(buffer.slice(12 + 8 * samples, 12 + 8 * (samples + count)));
    const start = 12 + 8 * (samples + count);
    const values = width === 1 ? new Int8Array(buffer, start, count * samples) : new Float32Array(buffer.slice(start));
    state.bscan = { axis, index, count, samples, times, positions, values };
    paintBscan();
    bscanCanvas.dataset.axis = axis;
    bscanCanvas.dataset.index = String(index);
    drawBscan();
    render();
  }

  // The B-scan's layer in signed grey (zero is mid grey, so the sign of an echo, a phase inversion, shows).
  // A section with more positions or samples than its frame has pixels is max-pooled like the C-scan: each
  // block of positions x samples keeps its value of largest |value|, with its sign, so a one-position defect
  // or a one-sample echo is never dropped by the drawing.
  function paintBscan() {
    const b = state.bscan, { count, samples, values } = b, fr = bscanFrame();
    const kp = Math.max(1, Math.ceil(count / Math.max(1, fr.width))), ks = Math.max(1, Math.ceil(samples / Math.max(1, fr.height)));
    const pc = Math.ceil(count / kp), ps = Math.ceil(samples / ks);
    const best = new Float64Array(pc * ps).fill(NaN);
    let peak = 0;
    for (let p = 0; p < count; p++) {
      const row = Math.floor(p / kp) * ps;
      for (let t = 0; t < samples; t++) {
        const v = values[p * samples + t], o = row + Math.floor(t / ks), a = Math.abs(v);
        if (a === a && !(Math.abs(best[o]) >= a)) best[o] = v;
        if (a > peak) peak = a;
      }
    }
    bscanLayer.width = ps; bscanLayer.height = pc;
    const pixels = new ImageData(ps, pc), data = pixels.data, k = peak > 0 ? 127 / peak : 0;
    for (let i = 0; i < best.length; i++) {
      const v = best[i], g = v === v ? 128 + v * k : 200;
      data[4 * i] = data[4 * i + 1] = data[4 * i + 2] = g; data[4 * i + 3] = 255;
    }
    bscanLayer.getContext("2d").putImageData(pixels, 0, 0);
    b.pooled = [kp, ks];
    bscanCanvas.dataset.pooled = `${kp}x${ks}`;
  }

  // Time runs down, position across: the layer (positions x samples) is drawn turned a quarter.
  function bscanFrame() {
    const pad = 34, w = bscanCanvas.width, h = bscanCanvas.height, b = state.bscan;
    const t0 = b.times[0], t1 = b.times[b.samples - 1] || t0 + 1;
    return { pad, left: pad, top: 16, width: w - 2 * pad, height: h - 16 - 20,
             y: (t) => 16 + (t - t0) / (t1 - t0 || 1) * (h - 36), x: (k) => pad + (k + 0.5) / b.count * (w - 2 * pad) };
  }

  function drawBscan() {
    const w = bscanCanvas.width, h = bscanCanvas.height, b = state.bscan;
    bctx.setTransform(1, 0, 0, 1, 0, 0);
    bctx.clearRect(0, 0, w, h);
    if (!b) {
      bctx.fillStyle = "#5a6477";
      bctx.fillText("click a C-scan pixel to see the B-scan through it", 20, 20);
      return;
    }
    const f = frameOf(b), fr = bscanFrame();
    bctx.imageSmoothingEnabled = false;
    bctx.save();
    bctx.setTransform(0, fr.height / bscanLayer.width, fr.width / bscanLayer.height, 0, fr.left, fr.top);
    bctx.drawImage(bscanLayer, 0, 0);
    bctx.restore();
    if (state.t0 !== null && state.t1 !== null) {
      bctx.strokeStyle = "#2867c5"; bctx.lineWidth = 2;
      for (const t of [state.t0, state.t1]) {
        bctx.beginPath(); bctx.moveTo(fr.left, fr.y(t)); bctx.lineTo(fr.left + fr.width, fr.y(t)); bctx.stroke();
      }
    }
    if (state.ascan) {
      const at = b.axis === "line" ? state.ascan.col : state.ascan.line;
      if ((b.axis === "line" ? state.ascan.line : state.ascan.col) === b.index) {
        bctx.strokeStyle = "#ff3b30"; bctx.lineWidth = 1.5;
        bctx.beginPath(); bctx.moveTo(fr.x(at), fr.top); bctx.lineTo(fr.x(at), fr.top + fr.height); bctx.stroke();
      }
    }
    bctx.fillStyle = "#1d2330";
    bctx.fillText(`${b.axis} ${b.index} · ${f.unit}`, fr.left, 12);
    bctx.fillText(`${formatNumber(b.positions[0])} ${f.position}`, fr.left, h - 4);
    const end = `${formatNumber(b.positions[b.count - 1])} ${f.position}`;
    bctx.fillText(end, fr.left + fr.width - bctx.measureText(end).width, h - 4);
  }

  function frameOf() {
    const f = currentFile();
    return { unit: f && f.samplerate ? "time (ns) down" : "sample down", position: f && f.resolution ? "µm" : "px" };
  }

  function ascanScale() {
    const a = state.ascan, w = ascanCanvas.width, h = ascanCanvas.height, pad = 34;
    const t = a.time_ns, t0 = t[0], t1 = t[t.length - 1] || t0 + 1;
    return { x: (time) => pad + (time - t0) / (t1 - t0 || 1) * (w - 2 * pad), y: (v) => h / 2 - v / 130 * (h / 2 - 10),
             time: (x) => t0 + (x - pad) / (w - 2 * pad) * (t1 - t0), pad };
  }

  function drawAscan() {
    const w = ascanCanvas.width, h = ascanCanvas.height;
    actx.clearRect(0, 0, w, h);
    const a = state.ascan;
    if (!a || !a.values.length) {
      actx.fillStyle = "#5a6477";
      actx.fillText("click a C-scan pixel to see its A-scan", 20, 20);
      return;
    }
    const s = ascanScale();
    if (state.t0 !== null && state.t1 !== null) {
      actx.fillStyle = "rgba(40,103,197,0.12)";
      actx.fillRect(s.x(state.t0), 0, s.x(state.t1) - s.x(state.t0), h);
      actx.strokeStyle = "#2867c5";
      actx.lineWidth = 2;
      for (const t of [state.t0, state.t1]) {
        actx.beginPath(); actx.moveTo(s.x(t), 0); actx.lineTo(s.x(t), h); actx.stroke();
      }
    }
    actx.strokeStyle = "#ccc"; actx.lineWidth = 1;
    actx.beginPath(); actx.moveTo(s.pad, s.y(0)); actx.lineTo(w - s.pad, s.y(0)); actx.stroke();
    const trace = (values, colour) => {
      actx.strokeStyle = colour;
      actx.beginPath();
      values.forEach((v, k) => (k ? actx.lineTo(s.x(a.time_ns[k]), s.y(v)) : actx.moveTo(s.x(a.time_ns[k]), s.y(v))));
      actx.stroke();
    };
    trace(a.values, "#1d2330");
    if ($("envelope").checked) trace(a.envelope, "#e76f51");
    const f = currentFile(), unit = f.samplerate ? "ns" : "sample";
    actx.fillStyle = "#1d2330";
    actx.fillText(`line ${a.line}, col ${a.col} · label ${a.label}`, s.pad, 12);
    actx.fillText(`${formatNumber(a.time_ns[0])} ${unit}`, s.pad, h - 4);
    const end = `${formatNumber(a.time_ns[a.time_ns.length - 1])} ${unit}`;
    actx.fillText(end, w - s.pad - actx.measureText(end).width, h - 4);
  }

  // ---- the gate ----

  // The times a gate may span: the recording's, from its window's opening when the gate follows the surface.
  function gateSpan() {
    const f = currentFile(), dt = f.samplerate ? 1000 / f.samplerate : 1;
    const first = $("surface").checked ? 0 : f.tzero || 0, last = first + (f.scanlen - 1) * dt;
    for (const s of [$("gate-slider-t0"), $("gate-slider-t1")]) { s.min = first; s.max = last; s.step = dt; }
    return [first, last];
  }

  // A start after the end is refused (the fields go back to the gate in force), never swapped.
  function setGate(t0, t1, recompute) {
    if (t1 < t0) {
      status(`the gate's start (${formatNumber(t0)}) lies after its end (${formatNumber(t1)}): not applied`, true);
      if (state.t0 !== null) { $("gate-t0").value = +state.t0.toFixed(3); $("gate-t1").value = +state.t1.toFixed(3); }
      drawAscan();
      return false;
    }
    state.t0 = t0; state.t1 = t1;
    $("gate-t0").value = +t0.toFixed(3); $("gate-t1").value = +t1.toFixed(3);
    $("gate-slider-t0").value = t0; $("gate-slider-t1").value = t1;
    drawAscan();
    drawBscan();
    if (recompute && !["absmax", "power"].includes(state.mode)) drawCscan().catch(fail);
    return true;
  }

  // ---- mouse on the C-scan ----

  function pointerText(p) {
    const f = currentFile();
    if (!f || !state.image || !onGrid(p)) { $("pointer").innerHTML = "&nbsp;"; return; }
    const v = state.image[p.line * state.shape[1] + p.col];
    const res = f.resolution ? ` · x ${(p.col * f.resolution).toFixed(1)} µm, y ${(p.line * f.resolution).toFixed(1)} µm` : "";
    $("pointer").textContent = `line ${p.line}, col ${p.col}${res} · ${v === v ? formatNumber(v) : "none"} ${$("cbar-unit").dataset.unit}`;
  }

  // Hovering with "follow" on: the A-scan under the pointer, one request at a time.
  function follow(p) {
    state.hover = p;
    if (state.hoverBusy) return;
    const next = () => {
      const q = state.hover;
      state.hover = null;
      if (!q) { state.hoverBusy = false; return; }
      state.hoverBusy = true;
      showAscan(q.line, q.col).catch(fail).finally(next);
    };
    next();
  }

  // Squared distance from pixel (l, c) to the segment a-b of grid positions.
  function segmentDistance2(l, c, a, b) {
    const dl = b.line - a.line, dc = b.col - a.col, length2 = dl * dl + dc * dc;
    const t = length2 ? Math.min(Math.max(((l - a.line) * dl + (c - a.col) * dc) / length2, 0), 1) : 0;
    return (l - a.line - t * dl) ** 2 + (c - a.col - t * dc) ** 2;
  }

  // Adds to the stroke every pixel within the brush radius of the segment from the stroke's last position
  // to p: a fast drag reports few positions, and the brush must cover the whole path between them. A
  // radius below half a pixel still draws an unbroken line.
  function brushAdd(p) {
    const r = +$("radius").value || 0, [nlines, cols] = state.shape;
    const a = state.strokeAt || p, reach = Math.max(r, 0.5), within = reach * reach;
    state.strokeAt = p;
    state.strokePath.push([p.line, p.col]);
    const l0 = Math.max(0, Math.ceil(Math.min(a.line, p.line) - reach)), l1 = Math.min(nlines - 1, Math.floor(Math.max(a.line, p.line) + reach));
    const c0 = Math.max(0, Math.ceil(Math.min(a.col, p.col) - reach)), c1 = Math.min(cols - 1, Math.floor(Math.max(a.col, p.col) + reach));
    for (let l = l0; l <= l1; l++)
      for (let c = c0; c <= c1; c++) {
        const d2 = segmentDistance2(l, c, a, p);
        if (d2 <= r * r || (a !== p && d2 <= within)) state.stroke.add(l * cols + c);
      }
  }

  // Where a brush stroke passes: the pointer's own position, not the pixel under it, so a thin crack can be
  // traced to a fraction of a pixel when zoomed in (kept to 1/16 pixel; pixel k's centre is at k). Clamped
  // to the grid: a path that leaves the grid still paints up to its edge.
  function strokePoint(p) {
    const at = (x, n) => Math.min(Math.max(Math.round((x - 0.5) * 16) / 16, 0), n - 1);
    return { line: at(p.lineF, state.shape[0]), col: at(p.colF, state.shape[1]) };
  }

  cscan.addEventListener("mousedown", (event) => {
    if (!state.image) return;
    const p = gridAt(event);
    if (state.tool === "inspect" || event.button === 1) {
      state.drag = { kind: "pan", x: event.clientX, y: event.clientY, moved: false, from: p };
    } else if (state.tool === "rect") {
      if (onGrid(p)) state.drag = { kind: "rect", from: p, to: p };
    } else if (state.tool === "ruler") {
      state.ruler = { from: p, to: p };
      state.drag = { kind: "ruler" };
    } else if (state.tool === "brush" || state.tool === "erase") {
      if (onGrid(p)) {
        state.stroke = new Set(); state.strokeAt = null; state.strokePath = [];
        brushAdd(strokePoint(p)); state.drag = { kind: "stroke" }; render();
      }
    }
  });

  cscan.addEventListener("mousemove", (event) => {
    if (!state.image) return;
    const p = gridAt(event);
    state.pointer = p;
    pointerText(p);
    const d = state.drag;
    if (!d && state.tool === "inspect" && $("follow").checked && onGrid(p)) follow(p);
    if (!d) return;
    if (d.kind === "pan") {
      const k = cscan.width / cscan.clientWidth;
      const dx = (event.clientX - d.x) * k, dy = (event.clientY - d.y) * k;
      if (Math.abs(dx) + Math.abs(dy) > 2) d.moved = true;
      if (d.moved) { state.view.x += dx; state.view.y += dy; d.x = event.clientX; d.y = event.clientY; render(); }
    } else if (d.kind === "ruler") {
      state.ruler.to = p;
      measure();
      render();
    } else if (d.kind === "rect") {
      d.to = { line: Math.min(Math.max(p.line, 0), state.shape[0] - 1), col: Math.min(Math.max(p.col, 0), state.shape[1] - 1) };
      const pixels = (Math.abs(d.to.line - d.from.line) + 1) * (Math.abs(d.to.col - d.from.col) + 1);
      $("measure").textContent = `rect: ${areaText(pixels, 100 * pixels / (state.shape[0] * state.shape[1]))}`;
      render();
    } else if (d.kind === "stroke") {
      brushAdd(strokePoint(p));
      render();
    }
  });

  window.addEventListener("mouseup", (event) => {
    const d = state.drag;
    state.drag = null;
    if (!d) return;
    if (d.kind === "pan" && !d.moved && onGrid(d.from)) showAscan(d.from.line, d.from.col).catch(fail);
    if (d.kind === "rect") {
      const a = d.from, b = d.to;
      if (a.line === b.line && a.col === b.col) { showAscan(a.line, a.col).catch(fail); render(); return; }
      applyRegion({ kind: "rect", line0: a.line, line1: b.line, col0: a.col, col1: b.col }).catch(fail);
    }
    if (d.kind === "stroke") {
      state.lastStroke = state.strokePath;
      const indices = Array.from(state.stroke);
      state.stroke = null;
      applyRegion({ kind: "mask", indices }, state.tool === "erase" ? "unlabeled" : undefined).catch(fail);
    }
  });

  // A fill on the image as shown (its mode, gate and threshold), around the clicked pixel.
  function fillRegion(p) {
    const v = state.image[p.line * state.shape[1] + p.col];
    if (v !== v) throw new Error("the clicked pixel has no value in this image: nothing to fill");
    const lo = parseFloat($("fill-lo").value), hi = parseFloat($("fill-hi").value);
    const tolerance = Math.abs(parseFloat($("fill-tolerance").value) || 0);
    const limits = Number.isFinite(lo) && Number.isFinite(hi) ? [lo, hi] : [v - tolerance, v + tolerance];
    const region = { kind: "fill", line: p.line, col: p.col, lo: limits[0], hi: limits[1],
                     keep_labels: $("fill-keep").checked, ...cscanParams() };
    delete region.file;
    if ($("fill-within").checked) {
      if (!state.lastShape || state.lastShape.file !== state.file) throw new Error("draw a rectangle or polygon to fill inside first");
      region.within = state.lastShape.region;
    }
    for (const key of ["threshold", "surface", "pre"]) if (region[key] !== undefined) region[key] = +region[key];
    const width = parseFloat($("fill-line-width").value);
    if (Number.isFinite(width) && width > 0) region.line_width = width;
    return region;
  }

  cscan.addEventListener("click", (event) => {
    if (state.tool === "fill" && state.image) {
      const p = gridAt(event);
      if (!onGrid(p)) return;
      try { applyRegion(fillRegion(p)).catch(fail); } catch (error) { fail(error); }
      return;
    }
    if (state.tool !== "polygon" || !state.image) return;
    const p = gridAt(event);
    if (!onGrid(p)) return;
    state.polygon.push([Math.min(Math.max(p.lineF - 0.5, -0.5), state.shape[0] - 0.5),
                        Math.min(Math.max(p.colF - 0.5, -0.5), state.shape[1] - 0.5)]);
    render();
  });

  cscan.addEventListener("dblclick", () => {
    if (state.tool !== "polygon") return;
    const points = state.polygon;
    state.polygon = [];
    // A double click adds its point twice; drop the repeat.
    const unique = points.filter((q, k) => k === 0 || q[0] !== points[k - 1][0] || q[1] !== points[k - 1][1]);
    if (unique.length >= 3) applyRegion({ kind: "polygon", points: unique }).catch(fail);
    render();
  });

  cscan.addEventListener("mouseleave", () => { state.pointer = null; pointerText({ line: -1, col: -1 }); });

  cscan.addEventListener("wheel", (event) => {
    if (!state.view) return;
    event.preventDefault();
    const { x, y } = canvasPoint(cscan, event);
    const factor = event.deltaY < 0 ? 1.25 : 0.8, v = state.view;
    v.x = x - (x - v.x) * factor; v.y = y - (y - v.y) * factor; v.scale *= factor;
    render();
  }, { passive: false });

  // Keys of the tools; the help panel (?) lists them with the rest.
  const TOOL_KEYS = { i: "inspect", r: "rect", p: "polygon", b: "brush", e: "erase", f: "fill", m: "ruler" };

  function chooseTool(tool) {
    state.tool = tool;
    state.polygon = [];
    state.ruler = null;
    for (const b of document.querySelectorAll("[data-tool]")) b.classList.toggle("active", b.dataset.tool === tool);
    render();
  }

  // Digit k picks the k-th class after "healthy" of the names offered.
  function chooseClass(k) {
    const names = Array.from($("class-names").options, (o) => o.value).filter((n) => n !== "healthy" && n !== "unlabeled");
    if (k <= names.length) { $("class").value = names[k - 1]; status(`class: ${names[k - 1]}`); }
  }

  window.addEventListener("keydown", (event) => {
    if (event.key === "Escape") { state.polygon = []; state.ruler = null; $("help").hidden = true; render(); }
    const typing = event.target instanceof HTMLInputElement && event.target.type !== "range" && event.target.type !== "checkbox";
    if ((event.ctrlKey || event.metaKey) && state.file !== null) {
      const key = event.key.toLowerCase();
      if ((key === "z" || key === "y") && !typing) {  // in a field, the field's own undo
        event.preventDefault();
        undoRedo(key === "y" || event.shiftKey ? "redo" : "undo").catch(fail);
      } else if (key === "s") {  // saves from anywhere, a text field included
        event.preventDefault();
        save();
      }
      return;
    }
    if (typing || event.altKey || event.target instanceof HTMLSelectElement) return;
    const key = event.key;
    if (key === "0") { fitView(); render(); }
    else if (key === "?") $("help").hidden = !$("help").hidden;
    else if (TOOL_KEYS[key.toLowerCase()]) chooseTool(TOOL_KEYS[key.toLowerCase()]);
    else if (/^[1-9]$/.test(key)) chooseClass(+key);
    else if (key === "[" || key === "]") {
      const r = $("radius");
      r.value = String(Math.max(0, (+r.value || 0) + (key === "]" ? 1 : -1)));
      status(`brush radius ${r.value}`);
    }
  });

  // ---- mouse on the A-scan: dragging the gate's limits ----

  ascanCanvas.addEventListener("mousedown", (event) => {
    if (!state.ascan || state.t0 === null) return;
    state.gateBefore = [state.t0, state.t1];
    const s = ascanScale(), x = canvasPoint(ascanCanvas, event).x;
    const near = (t) => Math.abs(s.x(t) - x) < 8;
    state.gateDrag = near(state.t0) ? "t0" : near(state.t1) ? "t1" : null;
  });
  ascanCanvas.addEventListener("mousemove", (event) => {
    if (!state.gateDrag) return;
    const s = ascanScale(), t = s.time(canvasPoint(ascanCanvas, event).x);
    if (state.gateDrag === "t0") state.t0 = t; else state.t1 = t;
    drawAscan();
  });
  window.addEventListener("mouseup", () => {
    if (!state.gateDrag) return;
    state.gateDrag = null;
    const [t0, t1] = [state.t0, state.t1];
    [state.t0, state.t1] = state.gateBefore;
    setGate(t0, t1, true);
  });

  // ---- mouse on the B-scan: the A-scan at a position of its line or column ----

  bscanCanvas.addEventListener("click", (event) => {
    const b = state.bscan;
    if (!b) return;
    const fr = bscanFrame(), x = canvasPoint(bscanCanvas, event).x;
    const k = Math.floor((x - fr.left) / fr.width * b.count);
    if (k < 0 || k >= b.count) return;
    const [line, col] = b.axis === "line" ? [b.index, k] : [k, b.index];
    showAscan(line, col).catch(fail);
  });
  $("bscan-axis").addEventListener("change", () => {
    if (state.ascan) showAscan(state.ascan.line, state.ascan.col).catch(fail);
  });

  // ---- controls ----

  $("mode").addEventListener("change", (event) => { state.mode = event.target.value; drawCscan().catch(fail); });
  const fromInputs = () => {
    const t0 = parseFloat($("gate-t0").value), t1 = parseFloat($("gate-t1").value);
    if (Number.isFinite(t0) && Number.isFinite(t1)) setGate(t0, t1, true);  // not while a field is being retyped
  };
  $("gate-t0").addEventListener("change", fromInputs);
  $("gate-t1").addEventListener("change", fromInputs);
  const fromSliders = () => setGate(+$("gate-slider-t0").value, +$("gate-slider-t1").value, true);
  $("gate-slider-t0").addEventListener("change", fromSliders);
  $("gate-slider-t1").addEventListener("change", fromSliders);
  $("threshold").addEventListener("change", () => { if (state.mode === "tof") drawCscan().catch(fail); });
  $("surface").addEventListener("change", () => {
    const [first, last] = gateSpan();
    setGate(first + 0.1 * (last - first), first + 0.4 * (last - first), true);
  });
  for (const id of ["surface-threshold", "surface-pre"])
    $(id).addEventListener("change", () => { if ($("surface").checked) setGate(state.t0, state.t1, true); });
  $("opacity").addEventListener("input", render);
  $("outline").addEventListener("change", () => { paintLabels(); render(); });
  const repaint = () => { if (state.image) { paintImage(); render(); } };
  for (const id of ["colormap", "range-mode", "range-lo", "range-hi", "db"]) $(id).addEventListener("change", repaint);
  $("envelope").addEventListener("change", drawAscan);
  for (const button of document.querySelectorAll("[data-tool]")) button.addEventListener("click", () => chooseTool(button.dataset.tool));
  // A new name is confirmed as it is typed in (the field goes back when it is not wanted).
  $("class").addEventListener("focus", () => { state.classBefore = $("class").value; });
  $("class").addEventListener("change", () => {
    if (!acceptedClass($("class").value)) $("class").value = state.classBefore || "healthy";
  });
  // The page's colouring, for an export of the C-scan as shown: the colour map, the range drawn (in dB when
  // shown in dB), the labels' opacity and the hidden classes.
  function lookParams() {
    const p = { colormap: $("colormap").value, db: $("db").checked ? 1 : 0, opacity: $("opacity").value,
                hide: [...hiddenClasses].join(",") };
    if (state.range && state.range[0] < state.range[1]) { p.lo = state.range[0]; p.hi = state.range[1]; }
    return p;
  }

  // Downloads from /api/export: the C-scan as shown, with its labels, colour bar and axes; the mask as .npy or PNG.
  async function exportFile(what, format) {
    const params = what === "image" ? { ...cscanParams(), ...lookParams(), what, format } : { file: state.file, what, format };
    const response = await api("/api/export", params);
    const name = (response.headers.get("Content-Disposition") || "").match(/filename="([^"]+)"/);
    const link = document.createElement("a");
    link.href = URL.createObjectURL(await response.blob());
    link.download = name ? name[1] : `export.${format}`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
    status(`exported ${link.download}`);
  }
  $("export-image").addEventListener("click", () => exportFile("image", "png").catch(fail));
  $("export-mask-npy").addEventListener("click", () => exportFile("mask", "npy").catch(fail));
  $("export-mask-png").addEventListener("click", () => exportFile("mask", "png").catch(fail));
  $("rename-class").addEventListener("click", () => renameClass().catch(fail));
  $("help-button").addEventListener("click", () => { $("help").hidden = !$("help").hidden; });
  $("undo").addEventListener("click", () => undoRedo("undo").catch(fail));
  $("redo").addEventListener("click", () => undoRedo("redo").catch(fail));
  $("save").addEventListener("click", () => save());
  $("save-all").addEventListener("click", () => saveAll().catch(fail));
  $("reload").addEventListener("click", () => reload().catch(fail));
  $("reapply").addEventListener("click", () => reapply().catch(fail));
  $("save-as").addEventListener("click", () => saveAs().catch(fail));
  $("recover").addEventListener("click", () => recover().catch(fail));

  // Every tab of the server edits the same labels with one history per file: a tab shows the others' edits
  // (and their undos) within a second of them.
  async function poll() {
    if (state.file === null || state.polling) return;
    state.polling = true;
    try {
      const { version } = await getJSON("/api/version");
      if (version !== state.version) { state.version = version; await refreshLabels(); }
    } catch (error) { /* the server may be stopping; the next poll tells */ }
    finally { state.polling = false; }
  }
  setInterval(poll, 1000);
  window.addEventListener("beforeunload", (event) => {
    if (state.files.some((f) => f.dirty)) { event.preventDefault(); event.returnValue = ""; }
  });

  fitCanvas();
  loadFiles().then(() => state.files.length && selectFile(state.files[0].id)).catch(fail);
})();
