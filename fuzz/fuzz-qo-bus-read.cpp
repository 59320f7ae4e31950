/* fuzz-qo-bus-read.cpp: qo::sd_bus_message_read() on arbitrary message
 * bodies, as a peer on the bus can send them.
 *
 * sd-bus has no public way to turn bytes into a received message, so the
 * target writes a well-framed D-Bus signal (a valid header, the body from
 * the input) into one end of a socket pair and lets a bus connection on the
 * other end read it, exactly as it reads the service's replies. The body's
 * signature is "a{sv}" or, when the input asks for it, a signature taken
 * from the input, so that sd-bus's own checks of header and signature are
 * part of the path. A map that reads is appended to a new message and read
 * back, and the two must encode to the same bytes.
 *
 * Input: byte 0 flags (bit 0 big-endian, bit 1 signature from the input);
 * with bit 1, byte 1 is the signature's length and the signature follows;
 * the rest is the body. */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include "kelo-map-beve.h"
#include "qo-bus.h"

namespace {

struct Pair
{
  sd_bus *client = nullptr;
  sd_bus *server = nullptr;
  int raw = -1; /* the server's socket, written directly */
  std::uint32_t serial = 0;
};

Pair pair;
bool delivered;

/* The message the client received: read the map, then check it against a
 * copy that sd-bus wrote itself. */
int
on_message(sd_bus_message *m, void *, sd_bus_error *)
{
  delivered = true;
  qo::map map;
  if (qo::sd_bus_message_read(m, map) < 0)
    return 1;

  sd_bus_message *copy = nullptr;
  if (sd_bus_message_new_signal(pair.client, &copy, "/a", "a.b", "c") < 0)
    std::abort();
  qo::map again;
  if (qo::sd_bus_message_append(copy, map) < 0 || sd_bus_message_seal(copy, 1, 0) < 0
      || sd_bus_message_rewind(copy, 1) < 0 || qo::sd_bus_message_read(copy, again) < 0)
    std::abort();
  sd_bus_message_unref(copy);

  std::vector<std::uint8_t> first, second;
  if (kelo_beve_encode(map, first) != KELO_BEVE_OK
      || kelo_beve_encode(again, second) != KELO_BEVE_OK || first != second)
    std::abort();
  return 1;
}

void
disconnect()
{
  pair.client = sd_bus_flush_close_unref(pair.client);
  pair.server = sd_bus_close_unref(pair.server);
  pair.raw = -1;
}

/* A direct connection: both ends are driven from this thread until the
 * authentication is done. */
void
connect_pair()
{
  int fds[2];
  sd_id128_t id;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_id128_randomize(&id) < 0
      || sd_bus_new(&pair.client) < 0 || sd_bus_new(&pair.server) < 0
      || sd_bus_set_fd(pair.client, fds[0], fds[0]) < 0
      || sd_bus_set_fd(pair.server, fds[1], fds[1]) < 0 || sd_bus_set_server(pair.server, 1, id) < 0
      || sd_bus_start(pair.server) < 0 || sd_bus_start(pair.client) < 0
      || sd_bus_add_filter(pair.client, nullptr, on_message, nullptr) < 0)
    std::abort();
  for (int i = 0; i < 1000 && sd_bus_is_ready(pair.client) <= 0; i++) {
    if (sd_bus_process(pair.server, nullptr) < 0 || sd_bus_process(pair.client, nullptr) < 0)
      std::abort();
    if (sd_bus_is_ready(pair.client) <= 0)
      sd_bus_wait(pair.client, 1000);
  }
  if (sd_bus_is_ready(pair.client) <= 0)
    std::abort();
  pair.raw = sd_bus_get_fd(pair.server);
}

class Writer
{
public:
  explicit Writer(bool big) : big_(big) {}

  void byte(std::uint8_t b) { out.push_back(b); }
  void align(std::size_t n)
  {
    while (out.size() % n)
      out.push_back(0);
  }
  void u32(std::uint32_t v)
  {
    align(4);
    for (int i = 0; i < 4; i++)
      out.push_back(std::uint8_t(big_ ? v >> (24 - 8 * i) : v >> (8 * i)));
  }
  void put_u32(std::size_t at, std::uint32_t v)
  {
    for (int i = 0; i < 4; i++)
      out[at + i] = std::uint8_t(big_ ? v >> (24 - 8 * i) : v >> (8 * i));
  }
  /* A header field: code, variant signature, value. */
  void string_field(std::uint8_t code, char type, const std::string &s)
  {
    align(8);
    byte(code);
    byte(1);
    byte(std::uint8_t(type));
    byte(0);
    u32(std::uint32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    byte(0);
  }
  void signature_field(const std::string &s)
  {
    align(8);
    byte(8);
    byte(1);
    byte('g');
    byte(0);
    byte(std::uint8_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    byte(0);
  }

  std::vector<std::uint8_t> out;

private:
  bool big_;
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  if (size < 1)
    return 0;
  const bool big = data[0] & 1;
  std::string signature = "a{sv}";
  std::size_t at = 1;
  if (data[0] & 2) {
    if (size < 2)
      return 0;
    std::size_t n = data[1];
    if (size < 2 + n)
      return 0;
    signature.assign(reinterpret_cast<const char *>(data + 2), n);
    at = 2 + n;
  }
  const std::uint8_t *body = data + at;
  const std::size_t body_size = size - at;

  if (!pair.client)
    connect_pair();

  Writer w(big);
  w.byte(big ? 'B' : 'l');
  w.byte(4); /* a signal: nothing is ever sent back */
  w.byte(0);
  w.byte(1);
  w.u32(std::uint32_t(body_size));
  w.u32(++pair.serial ? pair.serial : ++pair.serial);
  std::size_t fields_length_at = w.out.size();
  w.u32(0);
  std::size_t fields_start = w.out.size();
  w.string_field(1, 'o', "/a");
  w.string_field(2, 's', "a.b");
  w.string_field(3, 's', "c");
  if (body_size > 0 || !signature.empty())
    w.signature_field(signature);
  w.put_u32(fields_length_at, std::uint32_t(w.out.size() - fields_start));
  w.align(8);
  w.out.insert(w.out.end(), body, body + body_size);

  const std::uint8_t *p = w.out.data();
  std::size_t left = w.out.size();
  while (left > 0) {
    ssize_t n = send(pair.raw, p, left, MSG_NOSIGNAL);
    if (n <= 0) {
      /* The client gave up on the connection earlier. */
      disconnect();
      return 0;
    }
    p += n;
    left -= std::size_t(n);
  }

  /* Everything is in the client's socket already: process until the
   * message is handled or nothing is left to read. */
  delivered = false;
  for (int i = 0; i < 64 && !delivered; i++) {
    int r = sd_bus_process(pair.client, nullptr);
    if (r < 0)
      break;
    struct pollfd readable = { sd_bus_get_fd(pair.client), POLLIN, 0 };
    if (r == 0 && poll(&readable, 1, 0) != 1)
      break;
  }
  /* A message that sd-bus refused may have closed the connection or left
   * it in any state; the next input gets a fresh one, so that each input
   * runs the same way on its own. */
  if (!delivered || sd_bus_is_open(pair.client) <= 0)
    disconnect();
  return 0;
}
