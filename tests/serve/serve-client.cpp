/* serve-client.cpp: kelo-serve as a child, a small RTSP client, and the
 * resource counts of a process. */
#include "serve-client.h"

#include "kelo-test-fd.h"

#include <kelostream.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace serve_test {

namespace {

// Milliseconds, as poll() counts them; http_request() multiplies by 1000 for the microseconds of
// g_get_monotonic_time().
constexpr int WAIT_MS = 10000;

// Names that start with a dot are left out, and with them "." and "..". -1 tells a folder that
// cannot be opened, such as the /proc folder of a process that is gone, from an empty one.
int
count_dir(const std::string &path)
{
  DIR *d = opendir(path.c_str());
  if (!d)
    return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.')
      n++;
  closedir(d);
  return n;
}

// poll() also returns 1 for a hang-up or an error, so after true it is the read() that tells data
// from the end. A timeout and a failed poll both give false.
bool
wait_readable(int fd, int ms)
{
  pollfd p = { fd, POLLIN, 0 };
  return poll(&p, 1, ms) == 1;
}

} // namespace

// The datagram socket carries no data: ioctl() needs one to reach the interface. A failed ASSERT
// leaves this function alone, and the calling test goes on.
void
loopback_up()
{
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0) << g_strerror(errno);
  ifreq req = {};
  std::strcpy(req.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
  // SIOCSIFFLAGS replaces the whole set of flags, so IFF_UP is added to those just read.
  req.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &req) == 0;
  // close() may change errno, so it is kept first; the assertion waits until the socket is closed,
  // as it returns on failure.
  int e = errno;
  ::close(s);
  ASSERT_TRUE(ok) << "cannot bring the loopback up: " << g_strerror(e);
}

void
loopback_add_address(const char *address)
{
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0) << g_strerror(errno);
  ifreq req = {};
  std::strcpy(req.ifr_name, "lo:1");
  auto *in = reinterpret_cast<sockaddr_in *>(&req.ifr_addr);
  in->sin_family = AF_INET;
  bool ok = inet_pton(AF_INET, address, &in->sin_addr) == 1 && ioctl(s, SIOCSIFADDR, &req) == 0;
  int e = errno;
  ::close(s);
  ASSERT_TRUE(ok) << "cannot give the loopback " << address << ": " << g_strerror(e);
}

/* The port after "<scheme>://<host>:" in @out, the scheme with or
 * without TLS; 0 until the whole line is there. */
static unsigned
port_after(const std::string &out, const std::string &scheme, const std::string &host)
{
  for (const std::string &s : { scheme, scheme + "s" }) {
    std::string prefix = s + "://" + host + ":";
    std::size_t at = out.find(prefix);
    if (at != std::string::npos && out.find('\n', at) != std::string::npos)
      return std::stoul(out.substr(at + prefix.size()));
  }
  return 0;
}

bool
Server::start(const char *exe, const std::vector<std::string> &args)
{
  // Port 0 lets the system pick a free port, which is then read from what the child prints. The
  // vector borrows the characters of @args, which must stay unchanged until the spawn.
  std::vector<const char *> argv = { exe, "--rtsp-port", "0", "--http-port", "0" };
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError *e = nullptr;
  GPid child;
  /* Its standard error goes to a file, which no amount of logging fills
   * the way it would fill an unread pipe. */
  gchar *path = nullptr;
  if (!log_path.empty())
    unlink(log_path.c_str());
  int log_fd = g_file_open_tmp("kelo-serve-XXXXXX.log", &path, &e);
  if (log_fd >= 0) {
    log_path = path;
    g_free(path);
  }
  // Without a log file nothing is spawned and @e already holds the reason, so both failures share
  // the report below. G_SPAWN_DO_NOT_REAP_CHILD leaves the exit status to the waitpid() in stop().
  bool spawned = log_fd >= 0
                 && g_spawn_async_with_pipes_and_fds(
                     nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, -1,
                     -1, log_fd, nullptr, nullptr, 0, &child, nullptr, &stdout_fd, nullptr, &e);
  if (log_fd >= 0)
    ::close(log_fd);
  if (!spawned) {
    ADD_FAILURE() << "cannot start " << exe << ": " << e->message;
    g_error_free(e);
    return false;
  }
  // Set before the wait for the ports: if that fails, the destructor still finds a child to stop.
  pid = child;
  std::string out;
  gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!http_port) {
    int left = static_cast<int>((deadline - g_get_monotonic_time()) / 1000);
    if (left <= 0 || !wait_readable(stdout_fd, left)) {
      ADD_FAILURE() << "kelo-serve did not listen within 30 s; it printed: " << out;
      return false;
    }
    char buf[512];
    ssize_t n = read(stdout_fd, buf, sizeof buf);
    if (n <= 0) {
      ADD_FAILURE() << "kelo-serve ended before it listened; it printed: " << out;
      return false;
    }
    out.append(buf, n);
    // The whole text is searched again after each read, since a line may come in pieces. The loop
    // ends with the HTTP port, which is looked for once the RTSP port is known.
    rtsp_port = port_after(out, "rtsp", host);
    if (rtsp_port)
      http_port = port_after(out, "http", host);
  }
  return true;
}

int
Server::stop()
{
  // Makes a second call harmless, as when the destructor follows an explicit stop(). It also keeps
  // -1 from kill(), which would signal every process it may reach.
  if (pid < 0)
    return -1;
  kill(pid, SIGTERM);
  int status = 0;
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  // WNOHANG returns 0 while the child runs. It is asked every 10 ms for 10 s before SIGKILL, after
  // which the blocking waitpid() collects it.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (g_get_monotonic_time() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      pid = -1;
      return -1;
    }
    g_usleep(10000);
  }
  pid = -1;
  // start() loops while http_port is 0, so the old ports must not be left for another start.
  rtsp_port = http_port = 0;
  if (stdout_fd >= 0)
    ::close(stdout_fd);
  stdout_fd = -1;
  if (WIFSIGNALED(status))
    killed_by = WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Server::~Server()
{
  stop();
  if (!log_path.empty())
    unlink(log_path.c_str());
}

std::string
Server::log() const
{
  std::ifstream in(log_path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string
Server::url(const std::string &path) const
{
  return "rtsp://" + host + ":" + std::to_string(rtsp_port) + path;
}

Resources
resources_of(pid_t pid)
{
  std::string proc = "/proc/" + std::to_string(pid);
  Resources r;
  r.fds = count_dir(proc + "/fd");
  r.threads = count_dir(proc + "/task");
  r.mappings = (int)kelo_test::count_mappings(pid);
  return r;
}

std::string
describe(const Resources &r)
{
  return std::to_string(r.fds) + " descriptors, " + std::to_string(r.mappings) + " mappings, "
         + std::to_string(r.threads) + " threads";
}

namespace {

/* The service's streams; false, failing the test, when it cannot be
 * asked. */
bool
service_streams(GList **out)
{
  // The error decides and not the list, because an empty GList is NULL too. On true the caller
  // frees the list and its objects.
  GError *e = nullptr;
  *out = kelo_stream_get_all(&e);
  if (!e)
    return true;
  ADD_FAILURE() << "cannot list the service's streams: " << e->message;
  g_error_free(e);
  return false;
}

} // namespace

int
service_stream_count()
{
  GList *list;
  if (!service_streams(&list))
    return -1;
  int n = static_cast<int>(g_list_length(list));
  g_list_free_full(list, g_object_unref);
  return n;
}

long long
service_frames_dropped()
{
  GList *list;
  if (!service_streams(&list))
    return -1;
  long long dropped = 0;
  for (GList *l = list; l; l = l->next) {
    KeloMap *info = kelo_stream_get_info(KELO_STREAM(l->data), nullptr);
    if (info) {
      dropped += static_cast<long long>(kelo_map_get_uint64(info, "frames.dropped", 0));
      g_object_unref(info);
    }
  }
  g_list_free_full(list, g_object_unref);
  return dropped;
}

int
connect_loopback(unsigned port, int rcvbuf)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Set before connect(), because TCP settles its window scaling in the handshake.
  if (rcvbuf)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads until the server closes, which "Connection: close" asks for, so the
// end of the body needs no length. A failed connection, a short send or an answer without a full
// HTTP/1.1 head returns the default Response, status 0.
Response
http_request(unsigned port, const std::string &method, const std::string &path,
             const std::vector<std::string> &headers, const std::string &body)
{
  Response r;
  int fd = connect_loopback(port);
  if (fd < 0)
    return r;
  std::string request = method + " " + path + " HTTP/1.1\r\nConnection: close\r\n";
  bool host = false;
  for (const std::string &h : headers) {
    request += h + "\r\n";
    host = host || !g_ascii_strncasecmp(h.c_str(), "Host:", 5);
  }
  if (!host)
    request += "Host: 127.0.0.1\r\n";
  if (!body.empty())
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  std::string in;
  // MSG_NOSIGNAL turns a connection closed by the server into an error here; SIGPIPE would end the
  // test program.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
    gint64 deadline = g_get_monotonic_time() + WAIT_MS * 1000;
    char buf[16384];
    ssize_t n;
    while (g_get_monotonic_time() < deadline && wait_readable(fd, WAIT_MS)
           && (n = read(fd, buf, sizeof buf)) > 0)
      in.append(buf, n);
  }
  ::close(fd);
  std::size_t end = in.find("\r\n\r\n");
  // Fixed positions in the status line: in "HTTP/1.1 404 Not Found" the code is at 9 to 11 and the
  // reason starts at 13.
  if (in.compare(0, 9, "HTTP/1.1 ") || in.size() < 12 || end == std::string::npos)
    return r;
  r.status = std::stoi(in.substr(9, 3));
  std::size_t eol = in.find("\r\n");
  r.reason = eol > 13 ? in.substr(13, eol - 13) : "";
  // The last header's line break is the first half of the blank line at @end, so find() succeeds
  // for each line. A repeated name keeps its last value.
  for (std::size_t at = eol + 2; at < end;) {
    std::size_t line_end = in.find("\r\n", at);
    std::string line = in.substr(at, line_end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char &ch : name)
        ch = static_cast<char>(g_ascii_tolower(ch));
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    at = line_end + 2;
  }
  r.body = in.substr(end + 4);
  return r;
}

Response
http_get(unsigned port, const std::string &path)
{
  return http_request(port, "GET", path);
}

RtspConnection::RtspConnection(unsigned port, int rcvbuf)
{
  fd_ = connect_loopback(port, rcvbuf);
}

RtspConnection::~RtspConnection()
{
  close();
}

void
RtspConnection::close()
{
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

bool
RtspConnection::read_more()
{
  if (fd_ < 0 || !wait_readable(fd_, WAIT_MS))
    return false;
  char buf[16384];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0)
    return false;
  in_.append(buf, n);
  return true;
}

// Takes one response off the front of in_ and leaves what follows for the next call. in_ must
// start at a message, a response or a '$' frame, so each reader erases exactly what it used.
bool
RtspConnection::read_response(Response *out)
{
  for (;;) {
    /* Interleaved data before the response is skipped. */
    while (!in_.empty() && in_[0] == '$') {
      if (in_.size() < 4 && !read_more())
        return false;
      // A frame is '$', the channel, a 16-bit length with the high byte first, then the data: 0x05
      // 0xAC is 1452, so 1456 bytes go. The casts keep bytes from 0x80 up from turning negative
      // where char is signed.
      std::size_t len
          = 4 + ((static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]));
      while (in_.size() < len)
        if (!read_more())
          return false;
      in_.erase(0, len);
    }
    std::size_t end = in_.find("\r\n\r\n");
    if (end != std::string::npos && in_[0] != '$') {
      std::string head = in_.substr(0, end);
      std::size_t body_at = end + 4;
      Response r;
      std::size_t eol = head.find("\r\n");
      std::string status_line = head.substr(0, eol);
      if (status_line.compare(0, 9, "RTSP/1.0 ") || status_line.size() < 12)
        return false;
      r.status = std::stoi(status_line.substr(9, 3));
      r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
      std::size_t at = eol == std::string::npos ? head.size() : eol + 2;
      while (at < head.size()) {
        std::size_t next = head.find("\r\n", at);
        // @head stops before the blank line, so its last header has no line break of its own.
        if (next == std::string::npos)
          next = head.size();
        std::string line = head.substr(at, next - at);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          g_autofree gchar *name = g_ascii_strdown(line.substr(0, colon).c_str(), -1);
          std::size_t v = line.find_first_not_of(' ', colon + 1);
          r.headers[name] = v == std::string::npos ? "" : line.substr(v);
        }
        at = next + 2;
      }
      std::size_t length
          = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      while (in_.size() < body_at + length)
        if (!read_more())
          return false;
      r.body = in_.substr(body_at, length);
      in_.erase(0, body_at + length);
      *out = std::move(r);
      return true;
    }
    if (!read_more())
      return false;
  }
}

// The session, once setup() has stored it, goes with each request. The answer is the next response
// on the connection; its CSeq is not compared.
Response
RtspConnection::request(const std::string &method, const std::string &url,
                        const std::vector<std::string> &headers)
{
  std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_)
                     + "\r\nUser-Agent: kelo-serve-test\r\n";
  if (!session_.empty())
    text += "Session: " + session_ + "\r\n";
  for (const std::string &h : headers)
    text += h + "\r\n";
  text += "\r\n";
  Response r;
  if (fd_ < 0 || send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != (ssize_t)text.size())
    return r;
  read_response(&r);
  return r;
}

bool
RtspConnection::setup(const std::string &url, const std::string &transport, std::string *why)
{
  Response d = request("DESCRIBE", url, { "Accept: application/sdp" });
  if (d.status != 200) {
    *why = "DESCRIBE: " + std::to_string(d.status) + " " + d.reason;
    return false;
  }
  std::string control;
  std::size_t at = d.body.find("a=control:stream=");
  if (at == std::string::npos) {
    *why = "no stream in the SDP: " + d.body;
    return false;
  }
  // Skips the 10 characters of "a=control:", so "a=control:stream=0" gives "stream=0", which is
  // appended to the base URL for SETUP.
  control = d.body.substr(at + 10, d.body.find("\r\n", at) - at - 10);
  base_ = d.headers.count("content-base") ? d.headers["content-base"] : url + "/";
  Response s = request("SETUP", base_ + control, { "Transport: " + transport });
  if (s.status != 200) {
    *why = "SETUP: " + std::to_string(s.status) + " " + s.reason;
    return false;
  }
  // Parameters after the semicolon are not part of the identifier: "AB12;timeout=60" is sent back
  // as "AB12".
  session_ = s.headers["session"].substr(0, s.headers["session"].find(';'));
  return true;
}

bool
RtspConnection::play(const std::string &url, std::string *why, const std::string &transport)
{
  if (!setup(url, transport, why))
    return false;
  Response p = request("PLAY", base_);
  if (p.status != 200) {
    *why = "PLAY: " + std::to_string(p.status) + " " + p.reason;
    return false;
  }
  return true;
}

// Takes frames off in_ until one is of channel 0 and returns it without its 4-byte header. Frames
// of other channels, such as 1 of the default transport, are dropped, and so are responses in
// between.
std::string
RtspConnection::next_rtp()
{
  for (;;) {
    if (in_.empty() && !read_more())
      return {};
    if (in_[0] != '$') {
      Response ignored;
      if (!read_response(&ignored))
        return {};
      continue;
    }
    while (in_.size() < 4)
      if (!read_more())
        return {};
    std::size_t len
        = (static_cast<unsigned char>(in_[2]) << 8) | static_cast<unsigned char>(in_[3]);
    while (in_.size() < 4 + len)
      if (!read_more())
        return {};
    int channel = in_[1];
    std::string packet = in_.substr(4, len);
    in_.erase(0, 4 + len);
    if (channel == 0)
      return packet;
  }
}

int
h264_nal_type(const std::string &rtp)
{
  if (rtp.size() < 14)
    return -1;
  // The fixed RTP header has 12 bytes, and the low four bits of the first byte count the 4-byte
  // sources after it.
  std::size_t header = 12 + 4 * (rtp[0] & 0x0F);
  if (rtp[0] & 0x10) {
    if (rtp.size() < header + 4)
      return -1;
    // The extension has 4 bytes of its own and then its length in 32-bit words: with no sources
    // and a length of 1, the payload starts at 12 + 4 + 4 = 20.
    header += 4
              + 4
                    * ((static_cast<unsigned char>(rtp[header + 2]) << 8)
                       | static_cast<unsigned char>(rtp[header + 3]));
  }
  if (rtp.size() < header + 2)
    return -1;
  int type = rtp[header] & 0x1F;
  if (type == 24 && rtp.size() >= header + 4) /* STAP-A: 2-byte size, then the unit */
    return rtp[header + 3] & 0x1F;
  // The second byte has the start bit on top and the unit's type in the low five bits; later
  // fragments give -1, so a unit counts once.
  if (type == 28) /* FU-A */
    return (rtp[header + 1] & 0x80) ? (rtp[header + 1] & 0x1F) : -1;
  return type;
}

} // namespace serve_test
