"use strict";
// corvane-dio-sim's panel. Every action is one control request, sent as the control interface
// takes it and shown under "Sent"; the simulator's reply is shown below it.

const MAX_EVENTS = 500; // the event list's tail
const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
const $ = (id) => document.getElementById(id);

let socket = null;
let devices = [];
let faultTable = [];
let rows = [];
let selected = 0;
let nextId = 1;
let firstNs = null;
let tail = [];

function setStatus(text, bad) {
  $("status").textContent = text;
  $("status").classList.toggle("bad", bad);
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/live?token=${encodeURIComponent(token)}`);
  socket.onopen = () => setStatus("live", false);
  socket.onclose = () => setStatus("disconnected: reload the page to reconnect", true);
  socket.onmessage = (message) => receive(JSON.parse(message.data));
}

function send(request) {
  request.id = nextId++;
  const text = JSON.stringify(request);
  $("sent").textContent = text;
  $("replied").textContent = "…";
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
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
      for (const event of message.events) onEvent(event);
      showEvents();
      break;
  }
}

// --- The grid -------------------------------------------------------------------------------

function build() {
  const body = document.querySelector("#devices tbody");
  body.textContent = "";
  rows = devices.map((device, k) => {
    const tr = document.createElement("tr");
    const name = document.createElement("td");
    name.className = "device";
    const open = document.createElement("button");
    open.type = "button";
    open.textContent = String(k);
    open.setAttribute("aria-label", `device ${k}: show its faults`);
    open.addEventListener("click", () => select(k));
    name.append(open);
    const port = document.createElement("td");
    const clients = document.createElement("td");
    tr.append(name, port, clients);
    const cells = [];
    for (let c = 0; c < 8; ++c) {
      const td = document.createElement("td");
      const button = document.createElement("button");
      button.type = "button";
      button.className = "ch";
      button.dataset.device = k;
      button.dataset.channel = c;
      button.addEventListener("click", () => clickChannel(k, c));
      button.addEventListener("keydown", (key) => moveFrom(key, k, c));
      td.append(button);
      tr.append(td);
      cells.push(button);
    }
    const faults = document.createElement("td");
    faults.className = "faults";
    tr.append(faults);
    body.append(tr);
    return { tr, port, clients, cells, faults };
  });
  devices.forEach((_, k) => render(k));
  $("summary").textContent = `${devices.length} device${devices.length === 1 ? "" : "s"}`;
  select(Math.min(selected, devices.length - 1));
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

function render(k) {
  const device = devices[k];
  const row = rows[k];
  if (!device || !row) return;
  row.port.textContent = device.port;
  row.clients.textContent = device.clients;
  device.channels.forEach((channel, c) => {
    const button = row.cells[c];
    const input = channel.mode === "input";
    const high = channel.level === "high";
    button.textContent = `${c}${input ? "i" : "o"} ${high ? "■H" : "□L"}${holdOf(channel)}`;
    button.className = `ch ${input ? "input" : "output"} ${high ? "high" : "low"}`;
    const words = `device ${k} channel ${c}: ${channel.mode}, ${channel.level}` +
      (input ? `, ${holdWords(channel)}` : "");
    button.setAttribute("aria-label", words);
    button.title = words;
  });
  row.faults.textContent = faultsOn(device.faults).join(", ");
  if (k === selected) showDetail();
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
  const target = rows[k + move[0]]?.cells[c + move[1]];
  if (target) {
    target.focus();
    key.preventDefault();
  }
}

// --- One device: its faults, its clients ---------------------------------------------------

function select(k) {
  if (k < 0) return;
  rows[selected]?.tr.classList.remove("selected");
  selected = k;
  rows[k]?.tr.classList.add("selected");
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
    else request.period_ms = Number($("toggle-period").value);
    send(request);
  };
  $("toggle-form").addEventListener("submit", (event) => { event.preventDefault(); toggle(false); });
  $("toggle-stop").addEventListener("click", () => toggle(true));
  $("pause").addEventListener("change", showEvents);
  $("event-device").addEventListener("input", showEvents);
}

// --- Events ---------------------------------------------------------------------------------

function onEvent(event) {
  const device = devices[event.device];
  if (device) {
    if (event.event === "level") {
      const channel = device.channels[event.channel];
      channel.level = event.level;
      channel.mode = event.mode;
      if (event.cause === "toggle") channel.drive = "toggle";
      render(event.device);
    } else if (event.event === "client-in" || event.event === "client-out") {
      device.clients = Math.max(0, device.clients + (event.event === "client-in" ? 1 : -1));
      render(event.device);
    }
  }
  if (firstNs === null) firstNs = event.monotonic_ns;
  tail.push(event);
  if (tail.length > MAX_EVENTS) tail.splice(0, tail.length - MAX_EVENTS);
}

function describe(event) {
  const at = ((event.monotonic_ns - firstNs) / 1e9).toFixed(3).padStart(9);
  let what = `${at}s device ${event.device} ${event.event}`;
  if (event.client !== undefined) what += ` client ${event.client}`;
  if (event.bytes !== undefined) what += ` [${event.bytes}]`;
  if (event.event === "level") what += ` channel ${event.channel} ${event.mode} ${event.level} (${event.cause})`;
  if (event.peer !== undefined) what += ` ${event.peer}`;
  if (event.why !== undefined) what += ` ${event.why}`;
  return what;
}

function showEvents() {
  if ($("pause").checked) return;
  const only = $("event-device").value;
  const shown = only === "" ? tail : tail.filter((event) => String(event.device) === only);
  const list = $("event-list");
  list.textContent = "";
  for (const event of shown) {
    const item = document.createElement("li");
    item.textContent = describe(event);
    list.append(item);
  }
  list.scrollTop = list.scrollHeight;
  $("event-count").textContent = `${shown.length} shown, the last ${MAX_EVENTS} kept`;
}

wireUp();
connect();
