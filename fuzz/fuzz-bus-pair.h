/* fuzz-bus-pair.h: hands arbitrary D-Bus messages to a bus connection, the
 * way the service's messages reach the library.
 *
 * sd-bus has no public way to turn bytes into a received message, so a
 * target keeps a direct connection over a socket pair (both ends
 * authenticated in this thread), writes a message it framed itself into the
 * server's socket, descriptors attached, and lets the client connection read
 * it as it reads the service's replies; a filter hands it to the target. A
 * message that sd-bus refuses costs the connection, and the next one gets a
 * fresh connection, so that each input runs the same way on its own. */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include "kelo-fd-pass.h"

namespace fuzz {

/* Header field codes and message types of the D-Bus wire format. */
enum : std::uint8_t
{
  FIELD_PATH = 1,
  FIELD_INTERFACE = 2,
  FIELD_MEMBER = 3,
  FIELD_ERROR_NAME = 4,
  FIELD_REPLY_SERIAL = 5,
  FIELD_SIGNATURE = 8,
  FIELD_UNIX_FDS = 9,
};
enum : std::uint8_t
{
  MESSAGE_METHOD_RETURN = 2,
  MESSAGE_ERROR = 3,
  MESSAGE_SIGNAL = 4,
};

/* Writes a message in either byte order. */
class MessageWriter
{
public:
  explicit MessageWriter(bool big) : big_(big) {}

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

  /* The fixed header; the field array and the body follow. */
  void begin(std::uint8_t type, std::uint32_t body_size, std::uint32_t serial)
  {
    byte(big_ ? 'B' : 'l');
    byte(type);
    byte(0);
    byte(1);
    u32(body_size);
    u32(serial);
    fields_length_at_ = out.size();
    u32(0);
    fields_start_ = out.size();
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
  void u32_field(std::uint8_t code, std::uint32_t v)
  {
    align(8);
    byte(code);
    byte(1);
    byte('u');
    byte(0);
    u32(v);
  }
  void signature_field(const std::string &s)
  {
    align(8);
    byte(FIELD_SIGNATURE);
    byte(1);
    byte('g');
    byte(0);
    byte(std::uint8_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
    byte(0);
  }
  /* Ends the field array and appends the body. */
  void finish(const std::uint8_t *body, std::size_t body_size)
  {
    put_u32(fields_length_at_, std::uint32_t(out.size() - fields_start_));
    align(8);
    out.insert(out.end(), body, body + body_size);
  }

  std::vector<std::uint8_t> out;

private:
  bool big_;
  std::size_t fields_length_at_ = 0;
  std::size_t fields_start_ = 0;
};

/* A direct connection whose client end receives what the server end's
 * socket is given. @Handler is called with each message the client reads. */
class BusPair
{
public:
  using Handler = void (*)(sd_bus_message *m);

  explicit BusPair(Handler handler) : handler_(handler) {}

  sd_bus *client()
  {
    if (!client_)
      connect();
    return client_;
  }

  std::uint32_t next_serial() { return ++serial_ ? serial_ : ++serial_; }

  /* Writes @bytes, with @fds attached to the first piece, and processes the
   * client until the handler has seen a message or nothing is left to read.
   * Returns whether the handler ran. The descriptors stay the caller's. */
  bool deliver(const std::vector<std::uint8_t> &bytes, const int *fds, std::size_t n_fds)
  {
    client();
    const std::uint8_t *p = bytes.data();
    std::size_t left = bytes.size();
    bool first = true;
    while (left > 0) {
      std::span<const int> attached;
      if (first)
        attached = std::span(fds, n_fds);
      ssize_t n = kelo_fd_send(raw_, p, left, attached);
      if (n <= 0) {
        /* The client gave up on the connection earlier. */
        disconnect();
        return false;
      }
      first = false;
      p += n;
      left -= std::size_t(n);
    }

    /* Everything is in the client's socket already: process until the
     * message is handled or nothing is left to read. */
    delivered_ = false;
    for (int i = 0; i < 64 && !delivered_; i++) {
      int r = sd_bus_process(client_, nullptr);
      if (r < 0)
        break;
      struct pollfd readable = { sd_bus_get_fd(client_), POLLIN, 0 };
      if (r == 0 && poll(&readable, 1, 0) != 1)
        break;
    }
    /* A message that sd-bus refused may have closed the connection or left
     * it in any state. */
    const bool delivered = delivered_;
    if (!delivered || sd_bus_is_open(client_) <= 0)
      disconnect();
    return delivered;
  }

  void disconnect()
  {
    client_ = sd_bus_flush_close_unref(client_);
    server_ = sd_bus_close_unref(server_);
    raw_ = -1;
  }

private:
  static int on_message(sd_bus_message *m, void *userdata, sd_bus_error *)
  {
    auto *self = static_cast<BusPair *>(userdata);
    self->delivered_ = true;
    self->handler_(m);
    return 1;
  }

  /* Both ends are driven from this thread until the authentication is done;
   * descriptor passing is negotiated, as on the system bus. */
  void connect()
  {
    int fds[2];
    sd_id128_t id;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 || sd_id128_randomize(&id) < 0
        || sd_bus_new(&client_) < 0 || sd_bus_new(&server_) < 0
        || sd_bus_set_fd(client_, fds[0], fds[0]) < 0 || sd_bus_set_fd(server_, fds[1], fds[1]) < 0
        || sd_bus_set_server(server_, 1, id) < 0 || sd_bus_start(server_) < 0
        || sd_bus_start(client_) < 0 || sd_bus_add_filter(client_, nullptr, on_message, this) < 0)
      std::abort();
    for (int i = 0; i < 1000 && sd_bus_is_ready(client_) <= 0; i++) {
      if (sd_bus_process(server_, nullptr) < 0 || sd_bus_process(client_, nullptr) < 0)
        std::abort();
      if (sd_bus_is_ready(client_) <= 0)
        sd_bus_wait(client_, 1000);
    }
    if (sd_bus_is_ready(client_) <= 0)
      std::abort();
    raw_ = sd_bus_get_fd(server_);
  }

  Handler handler_;
  sd_bus *client_ = nullptr;
  sd_bus *server_ = nullptr;
  int raw_ = -1; /* the server's socket, written directly */
  std::uint32_t serial_ = 0;
  bool delivered_ = false;
};

} // namespace fuzz
