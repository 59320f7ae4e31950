/* serve-client.h: what the kelo-serve tests need around the server: the
 * loopback of the private network namespace, kelo-serve as a child process
 * with its ports, a small RTSP client speaking over one TCP connection, and
 * the process's descriptors, mappings and threads. */
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace serve_test {

/* Brings "lo" up; kelo-sim run starts its command in a fresh network
 * namespace, whose loopback is down. */
void loopback_up();
/* Gives the loopback the IPv4 address @address as well, one that is not
 * of the loopback's own range: an address of "another network" that
 * reaches nobody outside the namespace. */
void loopback_add_address(const char *address);

/* kelo-serve on any free ports, ended with SIGTERM by the destructor. */
struct Server
{
  pid_t pid = -1;
  unsigned rtsp_port = 0;
  unsigned http_port = 0;
  int stdout_fd = -1;
  std::string log_path; /* its standard error */
  int killed_by = 0;    /* the signal that ended it, if one did */
  /* The address it binds, as it prints it; set before start(). */
  std::string host = "127.0.0.1";

  /* Fails the current test when it does not come up within 30 s. @args
   * come after the ports. */
  bool start(const char *exe, const std::vector<std::string> &args = {});
  /* SIGTERM, then its exit status (-1 if it had to be killed or a signal
   * ended it). */
  int stop();
  ~Server();

  std::string url(const std::string &path) const;
  /* What it wrote on standard error so far. */
  std::string log() const;
};

struct Resources
{
  int fds = 0;
  int mappings = 0;
  int threads = 0;
  bool operator==(const Resources &) const = default;
};
Resources resources_of(pid_t pid);
std::string describe(const Resources &r);

/* The number of streams the service runs. */
int service_stream_count();
/* The frames that the service's streams dropped so far, because their
 * client held every buffer; -1 when it cannot be asked. */
long long service_frames_dropped();

/* A TCP connection to 127.0.0.1:@port, its receive buffer @rcvbuf bytes
 * when not 0; -1 when it fails. */
int connect_loopback(unsigned port, int rcvbuf = 0);

struct Response
{
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers; /* names lower-cased */
  std::string body;
};

/* GET @path from 127.0.0.1:@port over a connection of its own, read to
 * its end (at most 10 s); status 0 when no response came. */
Response http_get(unsigned port, const std::string &path);
/* @method @path with @headers ("Name: value"; Host 127.0.0.1 unless one
 * of them names another) and @body, as http_get(). */
Response http_request(unsigned port, const std::string &method, const std::string &path,
                      const std::vector<std::string> &headers = {}, const std::string &body = {});

/* One RTSP connection over TCP to 127.0.0.1. Every read waits at most
 * 10 s. */
class RtspConnection
{
public:
  explicit RtspConnection(unsigned port, int rcvbuf = 0);
  ~RtspConnection();
  RtspConnection(const RtspConnection &) = delete;
  RtspConnection &operator=(const RtspConnection &) = delete;

  bool ok() const { return fd_ >= 0; }
  /* Sends a request and reads its response; status 0 when none came. */
  Response request(const std::string &method, const std::string &url,
                   const std::vector<std::string> &headers = {});
  /* DESCRIBE and SETUP of the first stream of @url with @transport. False
   * with the reason in @why. */
  bool setup(const std::string &url, const std::string &transport, std::string *why);
  /* setup(), by default over the connection (interleaved), and PLAY. */
  bool play(const std::string &url, std::string *why,
            const std::string &transport = "RTP/AVP/TCP;unicast;interleaved=0-1");
  /* The next RTP packet of the stream (interleaved channel 0); empty when
   * none came in time. */
  std::string next_rtp();
  void close();

private:
  bool read_more();
  bool read_response(Response *out);

  int fd_ = -1;
  int cseq_ = 0;
  std::string session_;
  std::string base_;
  std::string in_;
};

/* The H.264 NAL unit type that an RTP packet of that payload starts with
 * (the first unit of an aggregate, the fragmented unit's own type at its
 * start); -1 for anything else. */
int h264_nal_type(const std::string &rtp);

} // namespace serve_test
