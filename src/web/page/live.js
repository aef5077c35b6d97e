"use strict";
// Both panels' link to their program: the WebSocket to /live with the token the page's address
// carries, and the status line that says whether it is live. A page calls live() once, with what
// to do with each message's text, and sends through the function it returns.

const $ = (id) => document.getElementById(id);

function live(onText) {
  const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
  const socket = new WebSocket(`ws://${location.host}/live?token=${encodeURIComponent(token)}`);
  const setStatus = (text, bad) => {
    $("status").textContent = text;
    $("status").classList.toggle("bad", bad);
  };
  socket.onopen = () => setStatus("live", false);
  socket.onclose = () => setStatus("disconnected: reload the page to reconnect", true);
  socket.onmessage = (message) => onText(message.data);
  // Before the socket opens, or once it has closed, nothing is sent.
  return (text) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
  };
}
