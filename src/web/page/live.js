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

// A rack's rows in blocks of BLOCK devices (the elements in `blocks`, inside #rack): a block's
// rows are made with rowHtml(k) when it first comes near the view, or while the browser is idle,
// so that a rack of 10,000 opens as fast as one of 64. Returns reveal(block), which makes one at
// once. A later call's blocks take over from an earlier one's.
const BLOCK = 32; // devices a block
const ROW_HEIGHT = 18; // px, as both pages' styles have it
let blocksShown = null;

function showBlocks(blocks, count, rowHtml) {
  blocksShown?.disconnect();
  // How many rows a block stands for until it is drawn, set through the style's object: the
  // page's rules refuse a style attribute.
  blocks.forEach((block, b) =>
    block.style.setProperty("--rows", Math.min(BLOCK, count - b * BLOCK)));
  const nearView = new IntersectionObserver((entries) => {
    for (const entry of entries) if (entry.isIntersecting) reveal(entry.target);
  }, { root: $("rack"), rootMargin: "100% 0px" });
  blocksShown = nearView;

  function reveal(block) {
    if (block.classList.contains("near")) return;
    const first = blocks.indexOf(block) * BLOCK;
    let html = "";
    for (let k = first; k < Math.min(first + BLOCK, count); ++k) html += rowHtml(k);
    block.innerHTML = html;
    block.classList.add("near");
    nearView.unobserve(block);
  }
  // The blocks still far from view, one at a time while the browser has nothing else to do, so
  // that a search of the page and a screen reader find every device.
  function revealWhenIdle() {
    if (blocksShown !== nearView) return;
    const far = blocks.find((block) => !block.classList.contains("near"));
    if (far) requestIdleCallback(() => { reveal(far); revealWhenIdle(); });
    else performance.mark("rack-revealed");
  }

  // Those in view before the first frame, so that it is whole; the others as they come near.
  const inView = Math.ceil($("rack").clientHeight / (BLOCK * ROW_HEIGHT)) + 1;
  blocks.forEach((block, b) => (b < inView ? reveal(block) : nearView.observe(block)));
  // Marked once the rack is on screen, for a profile or a benchmark to find.
  requestAnimationFrame(() => setTimeout(() => {
    performance.mark("rack-drawn");
    revealWhenIdle();
  }, 0));
  return reveal;
}
