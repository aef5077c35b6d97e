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

function build() {
  const body = document.querySelector("#devices tbody");
  body.textContent = "";
  const fragment = document.createDocumentFragment();
  rows = targets.map((target, k) => {
    const tr = document.createElement("tr");
    const pick = document.createElement("td");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.className = "pick";
    box.dataset.device = k;
    box.setAttribute("aria-label", `select device ${k}, ${target}`);
    pick.append(box);
    const name = document.createElement("td");
    name.className = "device";
    name.textContent = `${k} ${target}`;
    tr.append(pick, name);
    const lamps = [];
    const modes = [];
    for (let c = 0; c < 8; ++c) {
      const td = document.createElement("td");
      td.className = "ch";
      const lamp = channelButton("lamp", k, c, writeLevel);
      const mode = channelButton("mode", k, c, writeMode);
      td.append(lamp, mode);
      tr.append(td);
      lamps.push(lamp);
      modes.push(mode);
    }
    const cell = (name) => {
      const td = document.createElement("td");
      td.className = name;
      tr.append(td);
      return td;
    };
    const row = { tr, box, lamps, modes, state: cell("state"), last: cell("last"),
                  rtt: cell("rtt"), acted: cell("acted"), settings: "", outcome: "", text: {} };
    fragment.append(tr);
    return row;
  });
  body.append(fragment);
  for (let k = 0; k < rows.length; ++k) show([k, "", "ok", "", 0, 0]);
}

// A channel's level ("lamp") or mode button: pressed, it calls `write`; arrows move to the next.
function channelButton(part, k, c, write) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = part;
  button.dataset.device = k;
  button.dataset.channel = c;
  button.addEventListener("click", () => write(k, c));
  button.addEventListener("keydown", (key) => moveFrom(key, k, c, part));
  return button;
}

function setText(row, name, element, text) {
  if (row.text[name] === text) return;
  row.text[name] = text;
  element.textContent = text;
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
  const failing = outcome !== "ok";
  if (row.settings !== settings || row.outcome !== outcome) {
    row.settings = settings;
    row.outcome = outcome;
    row.tr.classList.toggle("failing", failing);
    for (let c = 0; c < 8; ++c) showChannel(row, k, c);
  }
  setText(row, "state", row.state, failing ? `✕ ${outcome}: ${reason}`
                                           : settings ? "✓ reading well" : "…");
  row.state.title = failing ? `${outcome}: ${reason}` : "";
  setText(row, "last", row.last, lastGood ? clock(lastGood) : "never");
  setText(row, "rtt", row.rtt, lastGood ? `${(roundTrip / 1000).toFixed(1)} ms` : "–");
}

function channelOf(row, c) {
  if (!row.settings) return null;
  return { output: row.settings[c] === "1", high: row.settings[9 + c] === "1" };
}

function showChannel(row, k, c) {
  const lamp = row.lamps[c];
  const mode = row.modes[c];
  const state = channelOf(row, c);
  const stale = row.outcome !== "ok" ? ", as last read" : "";
  if (!state) {
    lamp.textContent = `${c} ?`;
    lamp.className = "lamp";
    lamp.setAttribute("aria-label", `device ${k} ch${c}: not read yet`);
    mode.textContent = "?";
    mode.setAttribute("aria-label", `device ${k} ch${c}: mode not read yet`);
    return;
  }
  const modeWord = state.output ? "output" : "input";
  const levelWord = state.high ? "high" : "low";
  lamp.textContent = `${c} ${state.high ? "■H" : "□L"}`;
  lamp.className = `lamp ${modeWord} ${levelWord}`;
  lamp.setAttribute("aria-label", `device ${k} ch${c}: ${modeWord}, ${levelWord}${stale}` +
                    (state.output ? `; press to write ${state.high ? "low" : "high"}` : ""));
  mode.textContent = state.output ? "o" : "i";
  mode.setAttribute("aria-label", `device ${k} ch${c}: ${modeWord}; press to make it ` +
                    (state.output ? "input" : "output"));
}

function summarise() {
  const failing = rows.filter((row) => row.outcome && row.outcome !== "ok").length;
  const well = rows.filter((row) => row.outcome === "ok" && row.settings).length;
  $("summary").textContent =
    `${rows.length} devices: ${well} reading well, ${failing} failing` +
    (failing ? " (marked ✕)" : "");
}

function moveFrom(key, k, c, part) {
  const moves = { ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0] };
  const move = moves[key.key];
  if (!move) return;
  key.preventDefault();
  const row = rows[k + move[0]];
  const channel = c + move[1];
  if (!row || channel < 0 || channel > 7) return;
  (part === "mode" ? row.modes : row.lamps)[channel].focus();
}

// --- Actions --------------------------------------------------------------------------------

function acted(k, text) {
  setText(rows[k], "acted", rows[k].acted, text);
  rows[k].acted.title = text;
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
  return rows.map((row, k) => (row.box.checked ? k : -1)).filter((k) => k >= 0);
}

function save() {
  const devices = selectedDevices();
  const chosen = devices.length ? devices : rows.map((row, k) => k);
  for (const k of chosen) acted(k, "saving…");
  $("action").textContent = `saving ${chosen.length} devices…`;
  send({ do: "save", devices: chosen }, { kind: "save" });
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
    download(message.results);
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

$("select-all").addEventListener("click", () => rows.forEach((row) => { row.box.checked = true; }));
$("select-none").addEventListener("click", () => rows.forEach((row) => { row.box.checked = false; }));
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
