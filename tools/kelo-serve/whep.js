/* whep.js: a channel's live video over WebRTC in a <video>, as kelo-serve
 * serves it at /whep.js.
 *
 *   kelo_whep_play(video, url[, options]) -> Promise
 *
 * video: the HTMLVideoElement to play in; it is muted, so that browsers
 *        start it without a click.
 * url: the channel's WHEP URL, "/whep/<id>" with the query of its RTSP URL
 *      when wanted ("/whep/0?resolution=1920x1080").
 * options.timeout_ms: how long the first picture may take (default 10000).
 *
 * Resolves once the first frame is on screen, with { close() }: close()
 * ends the session (it also ends when the page goes away). Rejects with an
 * Error whose message says why in plain words: the browser has no WebRTC,
 * the server refused (its reason), no connection or no picture in time.
 * After a rejection nothing is left open, so the caller may fall back to
 * the MJPEG view and show the message.
 *
 * The server answers only once it has gathered its candidates, and takes
 * the offer only with the browser's own: there is no trickle ICE. */
"use strict";

function kelo_whep_play(video, url, options) {
  const timeout_ms = (options && options.timeout_ms) || 10000;
  if (typeof RTCPeerConnection !== "function")
    return Promise.reject(new Error("this browser has no WebRTC"));

  const pc = new RTCPeerConnection({ bundlePolicy: "max-bundle" });
  let session = null;
  let closed = false;
  const close = () => {
    if (closed)
      return;
    closed = true;
    window.removeEventListener("pagehide", close);
    pc.close();
    if (session)
      fetch(session, { method: "DELETE", keepalive: true }).catch(() => {});
  };
  window.addEventListener("pagehide", close);

  const transceiver = pc.addTransceiver("video", { direction: "recvonly" });
  /* The server sends the device's H.264: offering it alone keeps the
   * answer to it. */
  if (transceiver.setCodecPreferences && RTCRtpReceiver.getCapabilities) {
    const caps = RTCRtpReceiver.getCapabilities("video");
    const h264 = caps ? caps.codecs.filter(c => c.mimeType.toLowerCase() === "video/h264") : [];
    if (h264.length)
      transceiver.setCodecPreferences(h264);
  }

  const gathered = () => new Promise(done => {
    if (pc.iceGatheringState === "complete")
      return done();
    const timer = setTimeout(done, 3000);
    pc.addEventListener("icegatheringstatechange", () => {
      if (pc.iceGatheringState === "complete") {
        clearTimeout(timer);
        done();
      }
    });
  });

  return new Promise((resolve, reject) => {
    const fail = why => {
      clearTimeout(timer);
      close();
      reject(why instanceof Error ? why : new Error(why));
    };
    const timer = setTimeout(() => fail("no picture within " + timeout_ms / 1000 + " s (connection "
                                        + pc.connectionState + ", ICE " + pc.iceConnectionState
                                        + ")"), timeout_ms);
    pc.addEventListener("connectionstatechange", () => {
      if (pc.connectionState === "failed")
        fail("the WebRTC connection failed (no network path to the server?)");
    });
    pc.addEventListener("track", event => {
      video.muted = true;
      video.playsInline = true;
      video.srcObject = event.streams[0] || new MediaStream([event.track]);
      video.play().catch(error => fail("the video does not play: " + error.message));
    });
    const shown = () => {
      if (closed)
        return;
      clearTimeout(timer);
      resolve({ close });
    };
    if (video.requestVideoFrameCallback)
      video.requestVideoFrameCallback(shown);
    else
      video.addEventListener("playing", shown, { once: true });

    (async () => {
      await pc.setLocalDescription(await pc.createOffer());
      await gathered();
      const reply = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/sdp" },
        body: pc.localDescription.sdp,
      });
      const text = await reply.text();
      if (reply.status !== 201)
        throw new Error("the server refused WebRTC (" + reply.status + "): " + text.trim());
      session = new URL(reply.headers.get("Location"), new URL(url, document.baseURI)).href;
      if (closed) {
        fetch(session, { method: "DELETE", keepalive: true }).catch(() => {});
        return;
      }
      await pc.setRemoteDescription({ type: "answer", sdp: text });
    })().catch(error => fail(error));
  });
}
