/* serve-webrtc.h: ServePeer, one browser watching one stream over WebRTC.
 *
 * A peer is a pipeline of its own: appsrc ! rtph264pay ! webrtcbin. The
 * device's H.264 access units are pushed in as they are (no decoding, no
 * encoding), time-stamped with their capture time, so that the sender
 * reports map each RTP time stamp to the moment the frame was captured and
 * the browser can tell its delay from capture.
 *
 * negotiate() answers the peer's SDP offer and waits, bounded, until the
 * ICE candidates are gathered, so that the answer carries them all. After
 * that, check() says when the other side is gone. Safe from any thread;
 * push() is called on the streaming thread of the stream it watches. */
#pragma once

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <string>

/* How long a peer may stay disconnected before it counts as gone: ICE
 * consent checks fail within a few seconds of a tab closing, and a brief
 * network hiccup must not end the session. */
inline constexpr unsigned SERVE_PEER_DISCONNECT_S = 5;
/* How long the peer has from the answer to a working connection. */
inline constexpr unsigned SERVE_PEER_CONNECT_S = 15;
/* How long gathering the candidates may take before the answer goes. */
inline constexpr unsigned SERVE_PEER_GATHER_S = 5;

/* What of an SDP offer a peer needs: the H.264 format it sends in. */
struct ServeOfferCodec
{
  unsigned payload = 0;
  std::string profile_level_id; /* as the offer names it, "4d001f" */
  unsigned mline = 0;           /* the video section's index */
};

/* The best H.264 format of the first video section of @offer that
 * rtph264pay can send: packetisation mode 1, a dynamic payload type, the
 * highest of the profiles the device's stream decodes under. False, with
 * @why set, when there is none. */
bool serve_offer_codec(const std::string &offer, ServeOfferCodec *out, std::string *why);

class ServePeer
{
public:
  /* @local_address, when not empty, is the one address candidates are
   * gathered on. */
  explicit ServePeer(std::string local_address);
  ~ServePeer();
  ServePeer(const ServePeer &) = delete;
  ServePeer &operator=(const ServePeer &) = delete;

  /* Starts the pipeline with the stream's @caps (H.264 byte-stream,
   * access units), answers @offer and returns the answer with its
   * candidates. False with @why on a failure. Blocks for at most a few
   * seconds. */
  bool negotiate(GstCaps *caps, const std::string &offer, std::string *answer, std::string *why);

  /* One access unit of the stream, its times on @clock_base, the base
   * time of the pipeline it comes from. The first one sent is a key
   * frame: those before it are dropped. */
  void push(GstBuffer *frame, GstClockTime clock_base);

  /* Why the peer is gone, or NULL while it is there: ICE or DTLS failed or
   * closed, it said goodbye, it was disconnected or silent too long, or it
   * never connected. Called about once a second after negotiate(). */
  const char *check();

  /* Stops the pipeline: the peer sends nothing more. */
  void stop();

private:
  void watch_rtcp();

  std::string local_address_;
  std::mutex lock_;
  GstElement *pipeline_ = nullptr;
  GstElement *src_ = nullptr;
  GstElement *webrtc_ = nullptr;
  bool started_ = false; /* a key frame went in */
  bool connected_ = false;
  bool bye_ = false;
  /* Monotonic µs. */
  gint64 disconnected_since_ = 0; /* 0 while not disconnected */
  gint64 answered_at_ = 0;
  gint64 last_rtcp_ = 0;
};
