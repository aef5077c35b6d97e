"use strict";
// corvane-dio-sim's panel. Every action is one control request, sent as the control interface
// takes it and shown under "Sent"; the simulator's reply is shown below it.

const MAX_EVENTS = 500; // the event list's tail (PAGE_EVENT_TAIL in sim_panel.cpp)
let toPanel = () => {}; // live.js's, once connected
let devices = [];
let faultTable = [];
let rows = [];
let selected = 0;
let nextId = 1;
let firstNs = null;
let tail = [];

function take(text) {
  inbox.push(text);
  if (inbox.length === 1) {
    requestAnimationFrame(drain);
    setTimeout(drain, 100); // a hidden page has no frames
  }
}

// What came since the last frame, taken in order once a frame; the events of messages in a row
// as one, so that a busy rack costs the page one update a frame.
let inbox = [];

function drain() {
  const messages = inbox;
  inbox = [];
  let events = [];
  for (const data of messages) {
    const message = JSON.parse(data);
    if (message.kind === "events") {
      // A busy rack's requests, replies and clients left out: a line says how many, and the
      // clients they brought and took are counted still.
      if (message.left_out)
        events.push({ event: "left-out", count: message.left_out, changes: message.client_changes });
      events = events.concat(message.events);
      continue;
    }
    if (events.length > 0) onEvents(events);
    events = [];
    receive(message);
  }
  if (events.length > 0) onEvents(events);
}

function send(request) {
  request.id = nextId++;
  const text = JSON.stringify(request);
  $("sent").textContent = text;
  $("replied").textContent = "…";
  toPanel(text);
}

function receive(message) {
  switch (message.kind) {
    case "state":
      faultTable = message.fault_table;
      devices = message.rack.devices || [];
      build();
      break;
    case "device":
      devices[message.device.device] = message.device;
      render(message.device.device);
      break;
    case "reply":
      $("replied").textContent = JSON.stringify(message.reply);
      break;
    case "events":
      onEvents(message.events);
      break;
  }
}

// --- The grid -------------------------------------------------------------------------------
// Devices come in blocks; a block's rows are made from one string once it comes near the rack's
// view (or while the browser is idle) and left to the browser from then on, each cell updated in
// place, so that a rack of 10,000 opens as fast as one of 64.

let blocks = [];
let reveal = () => {};

const escapeHtml = (text) => String(text).replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);

// What a channel's cell says: its text, its class and its words for a screen reader.
function channelView(k, c, channel) {
  const input = channel.mode === "input";
  const high = channel.level === "high";
  return {
    text: `${c}${input ? "i" : "o"} ${high ? "■H" : "□L"}${holdOf(channel)}`,
    className: `ch ${input ? "input" : "output"} ${high ? "high" : "low"}`,
    label: `device ${k} channel ${c}: ${channel.mode}, ${channel.level}` +
      (input ? `, ${holdWords(channel)}` : ""),
  };
}

function rowHtml(k) {
  const device = devices[k];
  let html = `<div class="row${k === selected ? " selected" : ""}"><button type="button" class="dev" data-device="${k}" ` +
    `aria-label="device ${k}: show its faults">${k}</button>` +
    `<span class="port">${escapeHtml(device.port)}</span><span class="clients">${escapeHtml(device.clients)}</span>`;
  device.channels.forEach((channel, c) => {
    const view = channelView(k, c, channel);
    html += `<button type="button" class="${view.className}" data-device="${k}" data-channel="${c}" ` +
      `aria-label="${escapeHtml(view.label)}">${escapeHtml(view.text)}</button>`;
  });
  const faults = faultsOn(device.faults).join(", ");
  return html + `<span class="faults" title="${escapeHtml(faults)}">${escapeHtml(faults)}</span></div>`;
}

function build() {
  const body = $("device-rows");
  body.innerHTML = '<div class="block"></div>'.repeat(Math.ceil(devices.length / BLOCK));
  blocks = Array.from(body.children);
  rows = [];
  reveal = showBlocks(blocks, devices.length, rowHtml);
  $("summary").textContent = `${devices.length} device${devices.length === 1 ? "" : "s"}`;
  select(Math.min(selected, devices.length - 1));
}

// A device's row and cells, found when first needed.
function rowOf(k) {
  if (rows[k]) return rows[k];
  const row = blocks[Math.floor(k / BLOCK)]?.children[k % BLOCK];
  if (!row) return null;
  rows[k] = {
    row,
    port: row.querySelector(".port"),
    clients: row.querySelector(".clients"),
    cells: Array.from(row.querySelectorAll("button.ch")),
    faults: row.querySelector(".faults"),
    shown: {}, // nothing remembered yet: the first render writes each once
  };
  return rows[k];
}

// Writes to the page only what differs from what it shows, as remembered here: a busy rack's
// updates read nothing back from the page.
function put(row, key, value, write) {
  if (row.shown[key] === value) return;
  row.shown[key] = value;
  write(value);
}

function renderClients(k) {
  const row = rowOf(k);
  if (!row) return;
  put(row, "clients", String(devices[k].clients), (text) => { row.clients.textContent = text; });
  if (k === selected) showDetail();
}

function render(k) {
  const device = devices[k];
  const row = rowOf(k);
  if (!device || !row) return;
  put(row, "port", String(device.port), (text) => { row.port.textContent = text; });
  put(row, "clients", String(device.clients), (text) => { row.clients.textContent = text; });
  device.channels.forEach((channel, c) => {
    const button = row.cells[c];
    const view = channelView(k, c, channel);
    put(row, `text${c}`, view.text, (text) => { button.textContent = text; });
    put(row, `class${c}`, view.className, (name) => { button.className = name; });
    put(row, `label${c}`, view.label, (label) => {
      button.setAttribute("aria-label", label);
      if (button.title) button.title = label;
    });
  });
  put(row, "faults", faultsOn(device.faults).join(", "), (faults) => {
    row.faults.textContent = faults;
    row.faults.title = faults;
  });
  if (k === selected) showDetail();
}

function holdOf(channel) {
  switch (channel.drive) {
    case "set": return "S";
    case "toggle": return "T";
    case "wire": return "W";
  }
  return " ";
}

function holdWords(channel) {
  switch (channel.drive) {
    case "set": return "held here";
    case "toggle": return `toggled every ${channel.period_ms} ms`;
    case "wire": return `wired from ${channel.from}`;
  }
  return "not held";
}

function faultsOn(faults) {
  const on = [];
  for (const row of faultTable) {
    const value = faults[row.key];
    if (row.form === "switch" ? value === true : value !== null && value !== 0 && value !== undefined)
      on.push(row.form === "switch" ? row.key : `${row.key}=${value}`);
  }
  return on;
}

// One listener each for the whole grid: a channel's click and keys, a device's button, and a
// channel's tooltip, made when the pointer first comes over it.
function wireGrid() {
  const grid = $("device-rows");
  grid.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    const k = Number(button.dataset.device);
    if (button.classList.contains("dev")) select(k);
    else clickChannel(k, Number(button.dataset.channel));
  });
  grid.addEventListener("keydown", (key) => {
    const button = key.target.closest("button.ch");
    if (button) moveFrom(key, Number(button.dataset.device), Number(button.dataset.channel));
  });
  grid.addEventListener("pointerover", (event) => {
    const button = event.target.closest("button.ch");
    if (button && !button.title) button.title = button.getAttribute("aria-label");
  });
}

// Not held here: hold it high; held high: hold it low; held low: let it go.
function clickChannel(k, c) {
  const channel = devices[k].channels[c];
  if (channel.mode !== "input") return;
  if (channel.drive === "set" && channel.level === "high")
    send({ request: "set", device: k, channel: c, level: "low" });
  else if (channel.drive === "set")
    send({ request: "release", device: k, channel: c });
  else
    send({ request: "set", device: k, channel: c, level: "high" });
}

function moveFrom(key, k, c) {
  const moves = { ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0] };
  if (key.key === "d" || key.key === "D") {
    select(k);
    key.preventDefault();
    return;
  }
  const move = moves[key.key];
  if (!move) return;
  const block = blocks[Math.floor((k + move[0]) / BLOCK)];
  if (block) reveal(block);
  const target = rowOf(k + move[0])?.cells[c + move[1]];
  if (target) {
    target.focus();
    key.preventDefault();
  }
}

// --- One device: its faults, its clients ---------------------------------------------------

function select(k) {
  if (k < 0) return;
  rowOf(selected)?.row.classList.remove("selected");
  selected = k;
  rowOf(k)?.row.classList.add("selected");
  buildFaults();
  showDetail();
}

function showDetail() {
  const device = devices[selected];
  if (!device) return;
  $("detail-title").textContent = `Device ${selected}`;
  $("detail-where").textContent = `port ${device.port}, ${device.clients} client${device.clients === 1 ? "" : "s"}`;
  for (const row of faultTable) {
    const value = device.faults[row.key];
    const on = $(`fault-${row.key}`);
    if (!on || document.activeElement?.closest("#faults")) continue;
    if (row.form === "switch") {
      on.checked = value === true;
    } else {
      on.checked = value !== null && value !== 0 && value !== undefined;
      if (on.checked) $(`fault-${row.key}-value`).value = value;
    }
  }
}

function buildFaults() {
  const form = $("faults");
  form.textContent = "";
  for (const row of faultTable) {
    const label = document.createElement("label");
    const on = document.createElement("input");
    on.type = "checkbox";
    on.id = `fault-${row.key}`;
    label.append(on, ` ${row.key}`);
    label.title = row.help;
    if (row.form !== "switch") {
      const value = document.createElement("input");
      value.type = "number";
      value.id = `fault-${row.key}-value`;
      value.min = Math.max(row.lowest, 1);
      value.max = row.highest;
      value.value = Math.max(row.lowest, 1);
      value.setAttribute("aria-label", `${row.key}: ${row.wants}`);
      value.addEventListener("change", () => { if (on.checked) sendFault(row); });
      label.append(" ", value, ` ${row.wants}`);
    }
    on.addEventListener("change", () => sendFault(row));
    form.append(label);
  }
}

function sendFault(row) {
  const on = $(`fault-${row.key}`).checked;
  const request = { request: "fault", device: selected };
  if (row.form === "switch") request[row.key] = on;
  else if (on) request[row.key] = Number($(`fault-${row.key}-value`).value);
  else request[row.key] = row.form === "amount" ? 0 : null;
  send(request);
}

// "K:CH" as the control interface writes a channel.
function channelRef(text) {
  const match = /^\s*(\d+):(\d+)\s*$/.exec(text);
  return match ? { device: Number(match[1]), channel: Number(match[2]) } : null;
}

function wireUp() {
  $("drop").addEventListener("click", () => send({ request: "drop", device: selected }));
  $("wire-form").addEventListener("submit", (event) => {
    event.preventDefault();
    send({ request: "wire", from: $("wire-from").value.trim(), to: $("wire-to").value.trim() });
  });
  $("unwire").addEventListener("click", () => send({ request: "unwire", to: $("wire-to").value.trim() }));
  const toggle = (stop) => {
    const ref = channelRef($("toggle-channel").value);
    if (!ref) {
      $("replied").textContent = "a channel is written K:CH, as 0:3";
      return;
    }
    const request = { request: "toggle", device: ref.device, channel: ref.channel };
    if (stop) request.stop = true;
    else {
      request.period_ms = Number($("toggle-period").value);
      if ($("toggle-count").value !== "") request.count = Number($("toggle-count").value);
    }
    send(request);
  };
  $("toggle-form").addEventListener("submit", (event) => { event.preventDefault(); toggle(false); });
  $("toggle-stop").addEventListener("click", () => toggle(true));
  $("pause").addEventListener("change", showEvents);
  $("event-device").addEventListener("input", showEvents);
}

// --- Events ---------------------------------------------------------------------------------
// The list shows the tail's events of the chosen device. New ones are appended and the oldest
// taken off as they leave the tail, at most once a second however busy the rack; the
// list is drawn whole only when the choice changes.

const LIST_INTERVAL_MS = 1000;
// A few lines at a time are drawn sooner.
const QUIET_LINES = 50;
const QUIET_INTERVAL_MS = 100;
let nextSeq = 0; // each event's place in the order they came
let shownSeqs = []; // the place of each line of the list
let listDue = []; // events not yet in the list
let listTimer = null;
let listDrawnAt = -Infinity;

function onEvents(events) {
  const levels = new Set();
  const clients = new Set();
  for (const event of events) {
    for (const [k, change] of event.changes || []) {
      if (!devices[k]) continue;
      devices[k].clients = Math.max(0, devices[k].clients + change);
      clients.add(k);
    }
    const device = devices[event.device];
    if (!device) continue;
    if (event.event === "level") {
      const channel = device.channels[event.channel];
      channel.level = event.level;
      channel.mode = event.mode;
      if (event.cause === "toggle") channel.drive = "toggle";
      levels.add(event.device);
    } else if (event.event === "client-in" || event.event === "client-out") {
      device.clients = Math.max(0, device.clients + (event.event === "client-in" ? 1 : -1));
      clients.add(event.device);
    }
  }
  for (const k of levels) render(k);
  for (const k of clients) if (!levels.has(k)) renderClients(k);
  if (firstNs === null) firstNs = events.find((event) => event.monotonic_ns)?.monotonic_ns ?? null;
  for (const event of events) event.seq = nextSeq++;
  tail = tail.concat(events.slice(-MAX_EVENTS));
  if (tail.length > MAX_EVENTS) tail = tail.slice(tail.length - MAX_EVENTS);
  if ($("pause").checked) return;
  listDue = listDue.concat(events.slice(-MAX_EVENTS));
  if (listDue.length > MAX_EVENTS) listDue = listDue.slice(listDue.length - MAX_EVENTS);
  if (listTimer === null) {
    const interval = listDue.length > QUIET_LINES ? LIST_INTERVAL_MS : QUIET_INTERVAL_MS;
    listTimer = setTimeout(drawDue, Math.max(0, listDrawnAt + interval - performance.now()));
  }
}

function drawDue() {
  listTimer = null;
  listDrawnAt = performance.now();
  const due = listDue;
  listDue = [];
  if (!$("pause").checked) appendEvents(due);
}

function showing(event) {
  const only = $("event-device").value;
  return only === "" || String(event.device) === only || event.event === "left-out";
}

function eventItem(event) {
  const item = document.createElement("li");
  item.textContent = describe(event);
  return item;
}

function appendEvents(events) {
  const list = $("event-list");
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  const shown = events.filter(showing);
  const fragment = document.createDocumentFragment();
  for (const event of shown) fragment.append(eventItem(event));
  // The lines whose events have left the tail, taken off at once.
  const oldest = tail.length > 0 ? tail[0].seq : nextSeq;
  let gone = 0;
  while (gone < shownSeqs.length && shownSeqs[gone] < oldest) ++gone;
  if (gone === shownSeqs.length) {
    list.replaceChildren(fragment);
  } else {
    if (gone > 0) {
      const range = document.createRange();
      range.setStartBefore(list.firstElementChild);
      range.setEndAfter(list.children[gone - 1]);
      range.deleteContents();
    }
    list.append(fragment);
  }
  shownSeqs = shownSeqs.slice(gone).concat(shown.map((event) => event.seq));
  if (atEnd) list.scrollTop = list.scrollHeight;
  $("event-count").textContent = `${shownSeqs.length} shown, the last ${MAX_EVENTS} kept`;
}

function describe(event) {
  if (event.event === "left-out") return `… ${event.count} requests, replies and clients in or out left out`;
  const at = ((event.monotonic_ns - firstNs) / 1e9).toFixed(3).padStart(9);
  let what = `${at}s device ${event.device} ${event.event}`;
  if (event.client !== undefined) what += ` client ${event.client}`;
  if (event.bytes !== undefined) what += ` [${event.bytes}]`;
  if (event.event === "level") what += ` channel ${event.channel} ${event.mode} ${event.level} (${event.cause})`;
  if (event.peer !== undefined) what += ` ${event.peer}`;
  if (event.why !== undefined) what += ` ${event.why}`;
  return what;
}

// The whole list anew, when the device shown changes or the list is let go of its pause.
function showEvents() {
  if ($("pause").checked) return;
  listDue = [];
  $("event-list").textContent = "";
  shownSeqs = [];
  appendEvents(tail);
  $("event-list").scrollTop = $("event-list").scrollHeight;
}

wireGrid();
wireUp();
toPanel = live(take);
