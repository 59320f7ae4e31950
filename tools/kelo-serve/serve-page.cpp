/* serve-page.cpp: the live-view page. It asks /api/channels for the facts,
 * so the page and scripts see the same ones, and shows the chosen channel
 * (?channel=<id>, else the first) as an MJPEG <img>. Text from the service
 * goes into the page through textContent only. */
#include "serve-http.h"

const char *
serve_page_html()
{
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kelo-serve</title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #aaa; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
tr.chosen { background: #e8f0ff; }
#live { display: block; max-width: 100%; margin-top: 0.5em; background: #222; }
code { font-size: 90%; }
</style>
</head>
<body>
<h1>kelo-serve</h1>
<p id="error" hidden></p>
<p id="open" hidden><strong>No sign-in:</strong> anyone who reaches this server watches every
channel.</p>
<table id="channels">
<thead><tr><th>Channel</th><th>Type</th><th>Description</th><th>Crop (x, y, width &times; height)</th>
<th>Resolutions</th><th>Frame rate</th><th>RTSP</th></tr></thead>
<tbody></tbody>
</table>
<h2>Live: channel <span id="chosen">&ndash;</span></h2>
<p>Resolution <span id="resolution">&ndash;</span>, <span id="fps">&ndash;</span> frames per second</p>
<img id="live" alt="live picture">
<script>
"use strict";
const wanted = new URLSearchParams(location.search).get("channel");
let chosen = null;

function cell(row, text) {
  const td = document.createElement("td");
  td.textContent = text;
  row.appendChild(td);
  return td;
}

function sizes(list) {
  return list.map(r => r.width + "\u00d7" + r.height).join(", ");
}

function render(channels) {
  const body = document.querySelector("#channels tbody");
  body.replaceChildren();
  for (const c of channels) {
    const row = document.createElement("tr");
    row.dataset.channel = c.name;
    const link = document.createElement("a");
    link.href = "?channel=" + encodeURIComponent(c.name);
    link.textContent = c.name;
    cell(row, "").appendChild(link);
    cell(row, c.type);
    cell(row, c.label);
    const crop = cell(row, c.crop ? c.crop.x + ", " + c.crop.y + ", " + c.crop.width +
                      " \u00d7 " + c.crop.height : "none");
    crop.className = "crop";
    const res = cell(row, "");
    res.className = "resolutions";
    for (const f of ["h264", "h265", "jpeg"]) {
      if (!c.resolutions[f].length)
        continue;
      const line = document.createElement("div");
      line.textContent = f + ": " + sizes(c.resolutions[f]);
      res.appendChild(line);
    }
    cell(row, c.framerate + " (max " + c.framerate_max + ")");
    const urls = cell(row, "");
    for (const f in c.rtsp) {
      const line = document.createElement("div");
      const code = document.createElement("code");
      code.textContent = c.rtsp[f];
      line.appendChild(code);
      urls.appendChild(line);
    }
    if (chosen && c.name === chosen.name)
      row.className = "chosen";
    body.appendChild(row);
  }
}

function showLive(c) {
  const view = c.live_views.find(v => v.width) || null;
  const img = document.getElementById("live");
  const w = view ? view.width : img.naturalWidth;
  const h = view ? view.height : img.naturalHeight;
  document.getElementById("resolution").textContent = w ? w + "\u00d7" + h : "\u2013";
  document.getElementById("fps").textContent = view ? view.fps.toFixed(1) : "\u2013";
}

async function refresh() {
  try {
    const reply = await fetch("/api/channels", { cache: "no-store" });
    if (!reply.ok)
      throw new Error("/api/channels: " + reply.status);
    const facts = await reply.json();
    const channels = facts.channels;
    document.getElementById("open").hidden = facts.authentication !== "none";
    if (!chosen) {
      chosen = channels.find(c => c.name === wanted) || channels[0] || null;
      if (chosen) {
        document.getElementById("chosen").textContent = chosen.name;
        document.getElementById("live").src = chosen.live;
      }
    }
    render(channels);
    const now = chosen && channels.find(c => c.name === chosen.name);
    if (now)
      showLive(now);
    document.getElementById("error").hidden = true;
  } catch (e) {
    const p = document.getElementById("error");
    p.textContent = "Cannot read the channels: " + e.message;
    p.hidden = false;
  }
}

refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)html";
}
