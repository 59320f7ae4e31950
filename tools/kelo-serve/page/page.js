// The live-view page: the chosen channel's picture, over WebRTC where it
// connects and MJPEG otherwise, then the channels to choose from and the
// chosen one's facts. The facts come from /api/channels, the same the
// scripts read; text from the service goes into the page through
// textContent only.
"use strict";

// The WebRTC player kelo-serve serves: it defines
// kelo_whep_play(videoElement, url), a promise that resolves once the
// picture plays and rejects with a reason.
const WHEP_SCRIPT = "/whep.js";
const WEBRTC_TIMEOUT_MS = 10000;
const REFRESH_MS = 2000;

const query = new URLSearchParams(location.search);
const $ = id => document.getElementById(id);
const times = "\u00d7";
// "640 × 360" kept on one line.
const by = "\u00a0" + times + "\u00a0";

let channels = [];
let chosen = null;
let shown = null; // {via: "webrtc" | "mjpeg", width, height}
let drawn = ""; // the facts last drawn

function size(r) {
  return r.width + times + r.height;
}

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined)
    e.textContent = text;
  if (className)
    e.className = className;
  return e;
}

function channelWords(c) {
  const n = c.name.replace(/^\D+/, "");
  switch (c.type) {
    case "view": return "View " + n;
    case "warp": return "Warp " + n;
    case "input": return "Input " + n;
    default: return "Channel " + n;
  }
}

function inputOf(c) {
  return channels.find(o => o.type === "input" && o.name === "input" + c.source) || null;
}

function largest(c) {
  let best = null;
  for (const f in c.resolutions)
    for (const r of c.resolutions[f])
      if (!best || r.width * r.height > best.width * best.height)
        best = r;
  return best;
}

function whatItIs(c) {
  const src = "input " + c.source;
  switch (c.type) {
    case "view": return "A view: part of " + src + ", cropped and scaled, served as a channel of its own.";
    case "warp": return "A warped view of " + src + ", its geometry corrected by the device.";
    case "input": return "The camera's input " + c.source + " itself, before any crop.";
    default: return "A channel of " + src + ": what it streams is the crop of that input below.";
  }
}

function cropWords(c) {
  if (!c.crop)
    return "none: the whole picture of its input";
  const k = c.crop;
  let text = k.width + by + k.height + " pixels from (" + k.x + ",\u00a0" + k.y + ")";
  const input = inputOf(c);
  const full = input && largest(input);
  if (full)
    text += " of input " + c.source + "'s " + full.width + by + full.height;
  return text;
}

const FORMATS = [["h264", "H.264"], ["h265", "H.265"], ["jpeg", "JPEG"], ["avif", "AVIF stills"]];

function setStatus(id, text) {
  $(id).textContent = text || "";
}

function showError(text) {
  const p = $("error");
  p.textContent = text || "";
  p.hidden = !text;
}

// --- The chooser and the facts ---

function link(name, extra) {
  const q = new URLSearchParams();
  q.set("channel", name);
  for (const [k, v] of Object.entries(extra || {}))
    if (v && v !== "auto")
      q.set(k, v);
  return "?" + q.toString();
}

function renderChooser() {
  const list = $("channel-list");
  list.replaceChildren();
  for (const c of channels) {
    const li = el("li");
    const a = el("a", channelWords(c));
    a.href = link(c.name, { via: query.get("via") });
    a.dataset.channel = c.name;
    if (c.label) {
      a.append(" ");
      a.appendChild(el("small", c.label));
    }
    if (chosen && c.name === chosen.name)
      a.setAttribute("aria-current", "page");
    li.appendChild(a);
    list.appendChild(li);
  }
}

function fact(list, term, value) {
  list.appendChild(el("dt", term));
  const dd = el("dd");
  if (typeof value === "string")
    dd.textContent = value;
  else
    dd.appendChild(value);
  list.appendChild(dd);
  return dd;
}

function urlLine(url, isLink) {
  const code = el("code", url, "url");
  if (!isLink)
    return code;
  const a = el("a");
  a.href = url;
  a.appendChild(code);
  return a;
}

function renderFacts(c) {
  $("facts-title").textContent = channelWords(c) + (c.label ? ": " + c.label : "");
  const about = $("about");
  about.replaceChildren();
  fact(about, "What it is", whatItIs(c));
  fact(about, "Crop", cropWords(c)).className = "crop";
  fact(about, "Frame rate", c.framerate + " frames/s" +
       (c.framerate_max > c.framerate ? " (a stream may ask for up to " + c.framerate_max + ")" : ""))
      .className = "framerate";
  for (const [key, words] of FORMATS) {
    const list = c.resolutions[key] || [];
    if (list.length)
      fact(about, words, list.map(size).join(", ")).className = "sizes-" + key;
  }
  const urls = $("urls");
  urls.replaceChildren();
  for (const [key, words] of FORMATS)
    if (c.rtsp[key])
      fact(urls, "RTSP " + words, urlLine(c.rtsp[key], true));
  const origin = location.origin;
  fact(urls, "WebRTC (WHEP)", urlLine(origin + "/whep/" + c.name, false));
  fact(urls, "MJPEG", urlLine(origin + c.live, true));
  for (const [key, words] of FORMATS)
    if (c.snapshot && c.snapshot[key])
      fact(urls, "Snapshot " + words.replace(" stills", ""), urlLine(c.snapshot[key], true));
}

function renderNoSuchChannel(name) {
  const stage = $("stage");
  stage.classList.add("message");
  const p = $("notice");
  p.replaceChildren();
  p.append("There is no channel \u201c" + name + "\u201d here. The channels are: ");
  channels.forEach((c, i) => {
    if (i)
      p.append(", ");
    const a = el("a", c.name);
    a.href = link(c.name);
    p.appendChild(a);
  });
  p.append(".");
  p.hidden = false;
  setStatus("channel-title", "No such channel");
  setStatus("transport", "");
  $("stream-choice").hidden = true;
  $("facts").hidden = true;
}

// --- The picture ---

function fitting(list) {
  // The largest JPEG that fits the window in device pixels: a lighter
  // stream than the largest one, and about as sharp as the picture shows.
  const ratio = window.devicePixelRatio || 1;
  const w = window.innerWidth * ratio, h = window.innerHeight * ratio;
  const fits = list.filter(r => r.width <= w && r.height <= h);
  const pool = fits.length ? fits : list;
  return pool.reduce((a, b) => (fits.length ? (b.width > a.width ? b : a) : (b.width < a.width ? b : a)));
}

function renderSizes(c) {
  const select = $("size");
  select.replaceChildren();
  const list = c.resolutions.jpeg || [];
  const auto = el("option", "fits the window");
  auto.value = "auto";
  select.appendChild(auto);
  for (const r of list) {
    const o = el("option", size(r));
    o.value = r.width + "x" + r.height;
    select.appendChild(o);
  }
  const asked = query.get("size");
  select.value = list.some(r => r.width + "x" + r.height === asked) ? asked : "auto";
  $("via").value = query.get("via") === "mjpeg" ? "mjpeg" : "auto";
}

function chosenSize(c) {
  const v = $("size").value;
  if (v && v !== "auto") {
    const [w, h] = v.split("x").map(Number);
    return { width: w, height: h };
  }
  return fitting(c.resolutions.jpeg || []);
}

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement("script");
    s.src = src;
    s.onload = resolve;
    s.onerror = () => reject(new Error("the WebRTC player " + src + " is not served here"));
    document.head.appendChild(s);
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + " within " + ms / 1000 + " s")), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function playWebRTC(c) {
  if (typeof RTCPeerConnection !== "function")
    throw new Error("this browser has no WebRTC");
  if (typeof window.kelo_whep_play !== "function")
    await loadScript(WHEP_SCRIPT);
  if (typeof window.kelo_whep_play !== "function")
    throw new Error("the WebRTC player " + WHEP_SCRIPT + " defines no kelo_whep_play");
  const video = $("video");
  video.hidden = false;
  let url = "/whep/" + encodeURIComponent(c.name);
  if ($("size").value !== "auto")
    url += "?resolution=" + encodeURIComponent($("size").value);
  try {
    // The player gives up on its own after the time it is given; the
    // page's own limit is for a player that never answers.
    await withTimeout(window.kelo_whep_play(video, url, { timeout_ms: WEBRTC_TIMEOUT_MS }),
                      WEBRTC_TIMEOUT_MS + 5000, "the WebRTC player did not answer");
  } catch (e) {
    video.hidden = true;
    if (video.srcObject)
      for (const t of video.srcObject.getTracks())
        t.stop();
    video.srcObject = null;
    throw e;
  }
  shown = { via: "webrtc" };
  setStatus("transport", "WebRTC");
  measureVideo(video);
}

// kelo-serve stamps each WebRTC frame with its capture time on the
// device's wall clock, at 90 kHz, where the RTP time stamp goes; it wraps
// every 13 hours.
const RTP_WRAP_MS = 2 ** 32 / 90;

// The delay from a frame's capture to its display, in ms: from the
// browser's own capture time where it has one, else from the RTP time
// stamp, which holds only while the device's and the browser's clocks
// agree (one machine, or both set by NTP).
function captureDelay(meta) {
  if (meta.captureTime !== undefined)
    return meta.expectedDisplayTime - meta.captureTime;
  if (meta.rtpTimestamp === undefined)
    return null;
  const shown = performance.timeOrigin + meta.expectedDisplayTime;
  return (((shown - meta.rtpTimestamp / 90) % RTP_WRAP_MS) + RTP_WRAP_MS) % RTP_WRAP_MS;
}

// Frames as the browser presents them: their rate, their size and the
// delay from capture to display, once a second.
function measureVideo(video) {
  if (!video.requestVideoFrameCallback) {
    setStatus("delay", "delay not measurable in this browser");
    return;
  }
  let since = null, first = 0;
  const delays = [];
  const onFrame = (now, meta) => {
    if (since === null) {
      since = now;
      first = meta.presentedFrames;
    }
    const d = captureDelay(meta);
    if (d !== null)
      delays.push(d);
    if (now - since >= 1000) {
      const rate = (meta.presentedFrames - first) * 1000 / (now - since);
      setStatus("fps", rate.toFixed(1) + " frames/s");
      setStatus("resolution", meta.width + times + meta.height);
      if (delays.length) {
        delays.sort((a, b) => a - b);
        setStatus("delay", "delay " + Math.round(delays[delays.length >> 1]) + " ms from capture to display");
      } else {
        setStatus("delay", "delay not measurable: the stream carries no capture times");
      }
      since = now;
      first = meta.presentedFrames;
      delays.length = 0;
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

const MJPEG_RETRY_MS = 3000;

function playMJPEG(c, why) {
  const r = chosenSize(c);
  const img = $("live");
  const url = c.live + "?resolution=" + r.width + "x" + r.height;
  // The server ends the picture when the service is lost or the stream
  // fails; the page says so and asks again, as a person would.
  img.onerror = () => {
    setStatus("fps", "");
    setStatus("transport", "MJPEG: the picture stopped, asking again…");
    setTimeout(() => { img.src = url; }, MJPEG_RETRY_MS);
  };
  img.onload = () => setStatus("transport", "MJPEG");
  img.src = url;
  img.hidden = false;
  shown = { via: "mjpeg", width: r.width, height: r.height };
  setStatus("transport", "MJPEG");
  setStatus("resolution", size(r));
  setStatus("delay", "delay not measurable for MJPEG");
  const p = $("why");
  p.textContent = why || "";
  p.hidden = !why;
}

async function startPicture(c) {
  if ($("via").value === "mjpeg") {
    playMJPEG(c, "");
    return;
  }
  try {
    await playWebRTC(c);
  } catch (e) {
    playMJPEG(c, "MJPEG, because WebRTC did not connect: " + (e && e.message ? e.message : e) + ".");
  }
}

// The rate of the MJPEG view, as kelo-serve measures what it sends.
function updateMJPEGRate(c) {
  if (!shown || shown.via !== "mjpeg")
    return;
  const v = (c.live_views || []).find(v => v.width === shown.width && v.height === shown.height);
  setStatus("fps", v && v.fps ? v.fps.toFixed(1) + " frames/s" : "");
}

// --- Reading the facts ---

async function readChannels() {
  const reply = await fetch("/api/channels", { cache: "no-store" });
  if (!reply.ok)
    throw new Error("/api/channels answered " + reply.status + ": " + (await reply.text()).trim());
  const facts = await reply.json();
  $("open").hidden = facts.authentication !== "none";
  return facts.channels;
}

async function refresh() {
  try {
    channels = await readChannels();
    showError("");
  } catch (e) {
    showError("Cannot read the channels: " + e.message);
    return;
  }
  const now = chosen && channels.find(c => c.name === chosen.name);
  if (!now)
    return;
  chosen = now;
  updateMJPEGRate(now);
  // Drawn again only when they changed, so that a URL being selected
  // stays selected.
  const facts = JSON.stringify(channels.map(c => Object.assign({}, c, { live_views: null })));
  if (facts !== drawn) {
    drawn = facts;
    renderChooser();
    renderFacts(now);
  }
}

function restart() {
  const q = new URLSearchParams();
  q.set("channel", chosen.name);
  if ($("via").value !== "auto")
    q.set("via", $("via").value);
  if ($("size").value !== "auto")
    q.set("size", $("size").value);
  location.search = q.toString();
}

async function start() {
  try {
    channels = await readChannels();
  } catch (e) {
    showError("Cannot read the channels: " + e.message);
    setStatus("transport", "");
    return;
  }
  const wanted = query.get("channel");
  chosen = wanted === null ? channels[0] || null : channels.find(c => c.name === wanted) || null;
  renderChooser();
  if (!chosen) {
    renderNoSuchChannel(wanted === null ? "" : wanted);
    return;
  }
  setStatus("channel-title", channelWords(chosen) + (chosen.label ? ": " + chosen.label : ""));
  renderSizes(chosen);
  renderFacts(chosen);
  $("size").onchange = restart;
  $("via").onchange = restart;
  startPicture(chosen);
  // The first rate is there once a few frames went out.
  setTimeout(refresh, REFRESH_MS / 2);
  setInterval(refresh, REFRESH_MS);
}

start();
