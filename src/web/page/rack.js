"use strict";
// corvane-dio panel: the rack as corvane-dio watches it, and the actions it takes for the page
// (a level or a mode written, the state saved and restored), each result shown per device.

let toPanel = () => {}; // live.js's, once connected
let targets = [];
let rows = []; // per device: its cells and what they show
let nextId = 1;
const asked = new Map(); // id -> what an action was for, until its answer comes

function send(action, what) {
  action.id = nextId++;
  asked.set(action.id, what);
  toPanel(JSON.stringify(action));
}

function receive(message) {
  switch (message.kind) {
    case "rack":
      targets = message.targets;
      build();
      for (const row of message.rows) show(row);
      summarise();
      break;
    case "rows":
      for (const row of message.rows) show(row);
      summarise();
      break;
    case "done":
      done(message);
      break;
    case "refused":
      asked.delete(message.id);
      $("action").textContent = `refused: ${message.reason}`;
      break;
  }
}

// --- The grid -------------------------------------------------------------------------------
// Each device's facts live here; its row is made from them when its block of devices first comes
// near the rack's view (or while the browser is idle), then only what differs is written to it,
// so that a rack of 10,000 opens as fast as one of 64 and a busy one costs the page little.

let blocks = [];
let reveal = () => {};

const escapeHtml = (text) => String(text).replace(/[&<>"]/g, (ch) => `&#${ch.charCodeAt(0)};`);

function build() {
  const body = $("devices");
  for (const old of body.querySelectorAll("tbody")) old.remove();
  rows = targets.map(() => ({ settings: "", outcome: "ok", reason: "", lastGood: 0, roundTrip: 0,
                             acted: "", picked: false, cells: null, shown: null }));
  body.insertAdjacentHTML(
    "beforeend", '<tbody class="block" role="rowgroup"></tbody>'.repeat(Math.ceil(rows.length / BLOCK)));
  blocks = Array.from(body.querySelectorAll("tbody"));
  reveal = showBlocks(blocks, rows.length, rowHtml);
}

// What a device's row shows, worked out from its facts alone (its channels' as given, if they are).
function view(k, given) {
  const row = rows[k];
  const failing = row.outcome !== "ok";
  const channels = given || [];
  for (let c = 0; c < 8 && !given; ++c) channels.push(channelView(row, k, c));
  return {
    failing,
    channels,
    state: failing ? `✕ ${row.outcome}: ${row.reason}` : row.settings ? "✓ reading well" : "…",
    stateTitle: failing ? `${row.outcome}: ${row.reason}` : "",
    last: row.lastGood ? clock(row.lastGood) : "never",
    rtt: row.lastGood ? `${(row.roundTrip / 1000).toFixed(1)} ms` : "–",
    acted: row.acted,
  };
}

function channelView(row, k, c) {
  const state = channelOf(row, c);
  if (!state)
    return { lamp: `${c} ?`, lampClass: "lamp", lampLabel: `device ${k} ch${c}: not read yet`,
             mode: "?", modeLabel: `device ${k} ch${c}: mode not read yet` };
  const stale = row.outcome !== "ok" ? ", as last read" : "";
  const modeWord = state.output ? "output" : "input";
  const levelWord = state.high ? "high" : "low";
  return {
    lamp: `${c} ${state.high ? "■H" : "□L"}`,
    lampClass: `lamp ${modeWord} ${levelWord}`,
    lampLabel: `device ${k} ch${c}: ${modeWord}, ${levelWord}${stale}` +
      (state.output ? `; press to write ${state.high ? "low" : "high"}` : ""),
    mode: state.output ? "o" : "i",
    modeLabel: `device ${k} ch${c}: ${modeWord}; press to make it ${state.output ? "input" : "output"}`,
  };
}

function rowHtml(k) {
  const shown = view(k);
  rows[k].shown = shown;
  rows[k].cells = null;
  const name = escapeHtml(`${k} ${targets[k]}`);
  let html = `<tr role="row"${shown.failing ? ' class="failing"' : ""}><td class="pick" role="cell">` +
    `<input type="checkbox" class="pick" data-device="${k}"${rows[k].picked ? " checked" : ""} ` +
    `aria-label="select device ${name}"></td><td class="device" role="cell" title="${name}">${name}</td>`;
  shown.channels.forEach((channel, c) => {
    html += `<td class="ch" role="cell"><button type="button" class="${channel.lampClass}" ` +
      `data-device="${k}" data-channel="${c}" aria-label="${escapeHtml(channel.lampLabel)}">` +
      `${channel.lamp}</button><button type="button" class="mode" data-device="${k}" ` +
      `data-channel="${c}" aria-label="${escapeHtml(channel.modeLabel)}">${channel.mode}</button></td>`;
  });
  return html + `<td class="state" role="cell" title="${escapeHtml(shown.stateTitle)}">` +
    `${escapeHtml(shown.state)}</td><td class="last" role="cell">${shown.last}</td>` +
    `<td class="rtt" role="cell">${shown.rtt}</td><td class="acted" role="cell" ` +
    `title="${escapeHtml(shown.acted)}">${escapeHtml(shown.acted)}</td></tr>`;
}

// A device's row and cells once its block is made, found when first needed; else null.
function cellsOf(k) {
  const row = rows[k];
  if (!row || !row.shown) return null;
  if (row.cells) return row.cells;
  const tr = blocks[Math.floor(k / BLOCK)].children[k % BLOCK];
  row.cells = {
    tr,
    box: tr.querySelector("input.pick"),
    lamps: Array.from(tr.querySelectorAll("button.lamp")),
    modes: Array.from(tr.querySelectorAll("button.mode")),
    state: tr.querySelector("td.state"),
    last: tr.querySelector("td.last"),
    rtt: tr.querySelector("td.rtt"),
    acted: tr.querySelector("td.acted"),
  };
  return row.cells;
}

// Writes to a made row what differs from what it shows, as remembered here: a busy rack's
// updates read nothing back from the page.
function render(k, channelsToo) {
  const cells = cellsOf(k);
  if (!cells) return;
  const row = rows[k];
  const was = row.shown;
  const now = view(k, channelsToo ? null : was.channels);
  if (now.failing !== was.failing) cells.tr.classList.toggle("failing", now.failing);
  for (let c = 0; c < 8 && channelsToo; ++c) {
    const before = was.channels[c];
    const after = now.channels[c];
    const lamp = cells.lamps[c];
    const mode = cells.modes[c];
    if (after.lamp !== before.lamp) lamp.textContent = after.lamp;
    if (after.lampClass !== before.lampClass) lamp.className = after.lampClass;
    if (after.lampLabel !== before.lampLabel) lamp.setAttribute("aria-label", after.lampLabel);
    if (after.mode !== before.mode) mode.textContent = after.mode;
    if (after.modeLabel !== before.modeLabel) mode.setAttribute("aria-label", after.modeLabel);
  }
  if (now.state !== was.state) cells.state.textContent = now.state;
  if (now.stateTitle !== was.stateTitle) cells.state.title = now.stateTitle;
  if (now.last !== was.last) cells.last.textContent = now.last;
  if (now.rtt !== was.rtt) cells.rtt.textContent = now.rtt;
  if (now.acted !== was.acted) {
    cells.acted.textContent = now.acted;
    cells.acted.title = now.acted;
  }
  row.shown = now;
}

function clock(ms) {
  const at = new Date(ms);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}`;
}

// One row as the server sends it: [device, "MMMMMMMM/LLLLLLLL", class, reason, last good ms, round trip us].
function show([k, settings, outcome, reason, lastGood, roundTrip]) {
  const row = rows[k];
  if (!row) return;
  const channelsToo = row.settings !== settings || row.outcome !== outcome;
  Object.assign(row, { settings, outcome, reason, lastGood, roundTrip });
  render(k, channelsToo);
}

function channelOf(row, c) {
  if (!row.settings) return null;
  return { output: row.settings[c] === "1", high: row.settings[9 + c] === "1" };
}

function summarise() {
  let failing = 0;
  let well = 0;
  for (const row of rows) {
    if (row.outcome !== "ok") ++failing;
    else if (row.settings) ++well;
  }
  $("summary").textContent =
    `${rows.length} devices: ${well} reading well, ${failing} failing` +
    (failing ? " (marked ✕)" : "");
}

// One listener each for the whole grid: a channel's level or mode pressed, the arrow keys, a
// device picked.
function wireGrid() {
  const grid = $("devices");
  grid.addEventListener("click", (event) => {
    const button = event.target.closest("button.lamp, button.mode");
    if (!button) return;
    const k = Number(button.dataset.device);
    const c = Number(button.dataset.channel);
    if (button.classList.contains("mode")) writeMode(k, c);
    else writeLevel(k, c);
  });
  grid.addEventListener("keydown", (key) => {
    const button = key.target.closest("button.lamp, button.mode");
    if (button)
      moveFrom(key, Number(button.dataset.device), Number(button.dataset.channel),
               button.classList.contains("mode") ? "mode" : "lamp");
  });
  grid.addEventListener("change", (event) => {
    if (event.target.matches("input.pick"))
      rows[Number(event.target.dataset.device)].picked = event.target.checked;
  });
}

function moveFrom(key, k, c, part) {
  const moves = { ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0] };
  const move = moves[key.key];
  if (!move) return;
  key.preventDefault();
  const next = k + move[0];
  const channel = c + move[1];
  if (!rows[next] || channel < 0 || channel > 7) return;
  reveal(blocks[Math.floor(next / BLOCK)]);
  const cells = cellsOf(next);
  (part === "mode" ? cells.modes : cells.lamps)[channel].focus();
}

// --- Actions --------------------------------------------------------------------------------

function acted(k, text) {
  rows[k].acted = text;
  render(k, false);
}

function writeLevel(k, c) {
  const state = channelOf(rows[k], c);
  if (!state || !state.output) return;
  const level = state.high ? "low" : "high";
  acted(k, `writing ch${c} ${level}…`);
  send({ do: "write", device: k, channel: c, mode: "output", level }, { kind: "write" });
}

function writeMode(k, c) {
  const state = channelOf(rows[k], c);
  if (!state) return;
  const mode = state.output ? "input" : "output";
  acted(k, `writing ch${c} ${mode}…`);
  send({ do: "write", device: k, channel: c, mode, level: state.high ? "high" : "low" },
       { kind: "write" });
}

function selectedDevices() {
  return rows.map((row, k) => (row.picked ? k : -1)).filter((k) => k >= 0);
}

function pickAll(picked) {
  rows.forEach((row, k) => {
    row.picked = picked;
    const cells = cellsOf(k);
    if (cells) cells.box.checked = picked;
  });
}

// A message from the page is at most 16 KiB (MAX_MESSAGE_BYTES in server.h): a selection is
// asked for in parts of this many devices, and the whole rack with no list at all.
const SAVE_PART = 1000;

function save() {
  const devices = selectedDevices();
  const whole = devices.length === 0 || devices.length === rows.length;
  const chosen = whole ? rows.map((row, k) => k) : devices;
  for (const k of chosen) acted(k, "saving…");
  $("action").textContent = `saving ${chosen.length} devices…`;
  const parts = [];
  if (whole) parts.push({ do: "save" });
  for (let first = 0; !whole && first < devices.length; first += SAVE_PART)
    parts.push({ do: "save", devices: devices.slice(first, first + SAVE_PART) });
  const saving = { kind: "save", left: parts.length, results: [] };
  for (const part of parts) send(part, saving);
}

function resultText(result) {
  return result.class === "ok" ? result.message : `✕ ${result.class}: ${result.message}`;
}

function done(message) {
  const what = asked.get(message.id) || {};
  asked.delete(message.id);
  for (const result of message.results)
    acted(result.device, message.do === "save" && result.class === "ok" ? "saved"
                                                                        : resultText(result));
  if (message.do === "save") {
    if (!what.results) return;
    what.results = what.results.concat(message.results);
    what.left -= 1;
    if (what.left === 0) download(what.results);
  } else if (what.kind === "restore") {
    restoring.left -= 1;
    restoring.good += message.results.filter((result) => result.class === "ok").length;
    if (restoring.left === 0)
      $("action").textContent =
        `restored ${restoring.good} of ${restoring.asked} devices${restoring.note}`;
  } else {
    $("action").textContent = `device ${message.results[0].device}: ${resultText(message.results[0])}`;
  }
}

// One device's state as read-all prints it (write-all @FILE takes it back); several, each
// behind a comment line naming its device.
function download(results) {
  const good = results.filter((result) => result.class === "ok");
  let text;
  let name;
  if (results.length === 1 && good.length === 1) {
    text = good[0].text;
    name = `${targets[good[0].device].replace(/[^0-9A-Za-z.-]+/g, "_")}.txt`;
  } else {
    text = results.map((result) => result.class === "ok"
      ? `# ${targets[result.device]}\n${result.text}`
      : `# ${targets[result.device]} not saved: ${result.class}: ${result.message}\n`).join("");
    name = "rack-state.txt";
  }
  $("action").textContent = `saved ${good.length} of ${results.length} devices to ${name}`;
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

let restoring = { left: 0, good: 0, asked: 0, note: "" };

// A saved file: sections behind "# TARGET" lines go to their devices; a file of one state (no
// section) goes to the selected devices.
function restore(text) {
  const byName = new Map();
  targets.forEach((target, k) => byName.set(target, [...(byName.get(target) || []), k]));
  const sections = [];
  let current = null;
  for (const line of text.split(/\r?\n/)) {
    const heading = /^#\s*(\S+)\s*$/.exec(line);
    if (heading) {
      current = { name: heading[1], lines: [] };
      sections.push(current);
    } else if (current) {
      current.lines.push(line);
    }
  }
  const parts = [];
  const unknown = [];
  if (sections.length) {
    for (const section of sections) {
      const devices = byName.get(section.name);
      if (!devices) unknown.push(section.name);
      for (const k of devices || []) parts.push([k, section.lines.join("\n")]);
    }
  } else {
    const devices = selectedDevices();
    if (!devices.length) {
      $("action").textContent = "select the devices to restore this state onto";
      return;
    }
    for (const k of devices) parts.push([k, text]);
  }
  restoring = { left: parts.length, good: 0, asked: parts.length,
                note: unknown.length ? `; not on this rack: ${unknown.join(", ")}` : "" };
  $("action").textContent = `restoring ${parts.length} devices…${restoring.note}`;
  for (const [k, state] of parts) {
    acted(k, "restoring…");
    send({ do: "restore", device: k, text: state }, { kind: "restore" });
  }
}

$("select-all").addEventListener("click", () => pickAll(true));
$("select-none").addEventListener("click", () => pickAll(false));
wireGrid();
$("save").addEventListener("click", save);
$("restore").addEventListener("change", (event) => {
  const file = event.target.files[0];
  if (!file) return;
  file.text().then((text) => {
    restore(text);
    event.target.value = "";
  });
});
toPanel = live((text) => receive(JSON.parse(text)));
