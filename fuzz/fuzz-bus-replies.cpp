/* fuzz-bus-replies.cpp: the library's readers of the video service's D-Bus
 * replies, on replies a peer can send.
 *
 * Each input frames one method return (or error) with the body, the
 * signature and the descriptors it describes, and hands it through the
 * socket pair of fuzz-bus-pair.h to a bus connection, which reads and checks
 * it as it reads the service's replies. The reader the input picks then runs
 * on the received message: the create or attach reply made into a stream's
 * endpoints (the whole set-up, the first info request included), the stream
 * list, the channel object list, the resolutions, a stream profile, a
 * property's map, or, for an error, the conversion into the library's error
 * domain. One more mode gives the conversion names and texts that sd-bus
 * would refuse on the wire.
 *
 * Every reader is checked against an independent reading of the same
 * message, and the process must hold the same descriptors after the reader
 * and what it made are gone as before it ran.
 *
 * Input: byte 0 picks the reader. For the conversion mode, byte 1 picks an
 * error name from a table (bit 7 a NULL name, bit 6 a NULL message), byte 2
 * is the length of a suffix appended to it, the suffix follows, and the rest
 * is the message. Otherwise byte 1 holds flags (bit 0 big-endian, bit 1
 * signature from the input, bit 2 an error reply), bytes 2 and 3 are the reader's
 * parameters, byte 4 the number of descriptors (0 to 7) and one byte per
 * descriptor: its kind in the low nibble, and for a socket whose far end
 * answers the info request, "running" in bit 4 and "buffer.count" above; an error reply then has
 * the name's table index, its suffix length and suffix; a signature from the input has its length
 * and bytes; the rest is the body. */
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz-fds.h"
#include "fuzz-bus-pair.h"
#include "kelo-bus.h"
#include "kelo-channel-private.h"
#include "kelo-error-private.h"
#include "kelo-map-beve.h"
#include "kelo-map-private.h"
#include "kelo-stream-private.h"
#include "qo-bus.h"

namespace {

enum Reader
{
  READ_CREATE_REPLY,
  READ_ALL_STREAMS,
  READ_MANAGED_OBJECTS,
  READ_RESOLUTIONS,
  READ_STREAM_PROFILE,
  READ_PROPERTY,
  READ_ERROR_NAME,
  N_READERS
};

/* The signature each reader expects, used unless the input brings one. */
const char *const reply_signatures[] = {
  "uah", "au", "a{oa{sa{sv}}}", "a(uu)", "a{sv}", "v",
};

/* Error names the conversion has to tell apart; the input appends to them. */
const char *const error_names[] = {
  "org.gtk.GDBus.UnmappedGError.Quark._kelo_2derror_2dquark.Code",
  "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code",
  "org.gtk.GDBus",
  "org.gtk.GDBus.Error.Code",
  "org.gtk.GDBusX.Code",
  "org.gtk.GDBu.Code",
  "org.freedesktop.DBus.Error.",
  "",
};
constexpr std::size_t n_error_names = sizeof error_names / sizeof error_names[0];

/* Keys of a channel list filter; the last is no filter. */
const char *const channel_keys[] = { "view", "warp", "input", "", nullptr };

/* What a descriptor of the reply is. A sequenced-packet socket is what the
 * service sends; its far end either already holds the answer to the info
 * request, holds a reply without the map, or is closed. */
enum DescriptorKind
{
  FD_SOCKET_WITH_INFO,
  FD_SOCKET_WITH_EMPTY_REPLY,
  FD_SOCKET_PEER_CLOSED,
  FD_STREAM_SOCKET,
  FD_PIPE,
  FD_MEMORY,
  N_FD_KINDS
};

class Input
{
public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), left_(size) {}

  std::uint8_t u8()
  {
    if (left_ == 0)
      return 0;
    left_--;
    return *data_++;
  }
  std::string bytes(std::size_t n)
  {
    n = std::min(n, left_);
    std::string s(reinterpret_cast<const char *>(data_), n);
    data_ += n;
    left_ -= n;
    return s;
  }
  const std::uint8_t *rest() const { return data_; }
  std::size_t left() const { return left_; }

private:
  const std::uint8_t *data_;
  std::size_t left_;
};

using fuzz::check_fds;
using fuzz::open_fds;

/* FUZZ_TRACE=1 tells what each reader made of its input. */
const bool trace = getenv("FUZZ_TRACE") != nullptr;

void
trace_result(const char *reader, const GError *error)
{
  if (trace)
    fprintf(stderr, "%s: %s\n", reader, error ? error->message : "read");
}

void
require(bool condition, const char *what)
{
  if (!condition) {
    fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

/* A descriptor the library keeps must be its own: 3 or above, and closed
 * on exec. */
void
check_kept(int fd)
{
  require(fd >= 3, "kept descriptor below 3");
  int flags = fcntl(fd, F_GETFD);
  require(flags >= 0 && (flags & FD_CLOEXEC), "kept descriptor not close-on-exec");
}

/* What kelo_error_from_bus() must make of a D-Bus error: the service's code
 * when GLib's D-Bus layer spelled one that fits in a gint, else
 * KELO_ERROR_DBUS. */
void
check_conversion(const char *name, const char *message, const GError *error)
{
  require(error && error->domain == KELO_ERROR, "conversion outside the library's domain");
  const std::string n = name ? name : "";
  const std::string text = message ? message : "";
  int code = KELO_ERROR_DBUS;
  std::string expected = text;
  if (n.size() > 12 && n.compare(0, 13, "org.gtk.GDBus") == 0) {
    const std::string last = n.substr(n.rfind('.'));
    bool parsed = false;
    if (last.compare(0, 5, ".Code") == 0) {
      std::size_t i = 5;
      while (i < last.size() && strchr(" \t\n\v\f\r", last[i]))
        i++;
      bool negative = false;
      if (i < last.size() && (last[i] == '+' || last[i] == '-'))
        negative = last[i++] == '-';
      long long value = 0;
      std::size_t digits = 0;
      for (; i < last.size() && last[i] >= '0' && last[i] <= '9'; i++, digits++) {
        value = value * 10 + (last[i] - '0');
        if (value > 1LL << 32)
          break;
      }
      if (negative)
        value = -value;
      if (digits > 0 && value >= INT_MIN && value <= INT_MAX
          && (i == last.size() || !isdigit(last[i]))) {
        parsed = true;
        code = int(value);
      }
    }
    if (!parsed)
      expected = "Failed parsing: " + text;
  }
  require(error->code == code, "converted code");
  require(expected == error->message, "converted text");
}

/* The peers of the descriptors an input sends, closed when it ends. */
struct Peers
{
  std::vector<int> fds;
  std::vector<vesk_t *> endpoints;

  Peers() = default;
  Peers(const Peers &) = delete;
  Peers &operator=(const Peers &) = delete;
  ~Peers()
  {
    for (vesk_t *endpoint : endpoints)
      vesk_destroy(endpoint);
    for (int fd : fds)
      close(fd);
  }
};

/* Makes a descriptor of the kind @code names to attach to the reply; its
 * peer, if any, goes into @peers. -1 when the system refuses. */
int
make_descriptor(std::uint8_t code, Peers &peers)
{
  int pair[2];
  const int kind = (code & 0x0f) % N_FD_KINDS;
  switch (kind) {
    case FD_SOCKET_WITH_INFO:
    case FD_SOCKET_WITH_EMPTY_REPLY:
    case FD_SOCKET_PEER_CLOSED: {
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
        return -1;
      if (kind == FD_SOCKET_PEER_CLOSED) {
        close(pair[1]);
        return pair[0];
      }
      vesk_t *peer = vesk_connect_socket(pair[1], TRUE, 1000, 0, nullptr);
      if (!peer) {
        close(pair[0]);
        close(pair[1]);
        return -1;
      }
      peers.endpoints.push_back(peer);
      const guint32 type = KELO_MSG_GET_INFO | KELO_MSG_FLAG_REPLY;
      if (kind == FD_SOCKET_WITH_INFO) {
        g_autoptr(KeloMap) info = kelo_map_new();
        kelo_map_set_boolean(info, "running", (code >> 4) & 1);
        kelo_map_set_uint32(info, "buffer.count", code >> 5);
        kelo_vesk_send_map(peer, type, info, nullptr);
      } else {
        vesk_message_t header = {};
        header.type = type;
        vesk_send_message(peer, &header, nullptr, 0, nullptr);
      }
      return pair[0];
    }
    case FD_STREAM_SOCKET:
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        return -1;
      peers.fds.push_back(pair[1]);
      return pair[0];
    case FD_PIPE:
      if (pipe2(pair, O_CLOEXEC) < 0)
        return -1;
      peers.fds.push_back(pair[1]);
      return pair[0];
    default:
      return memfd_create("fuzz-bus-replies", MFD_CLOEXEC);
  }
}

/* The current input's reader and its parameters, for the handler. */
struct Run
{
  int reader = 0;
  bool error_reply = false;
  std::uint8_t param_a = 0;
  std::uint8_t param_b = 0;
  bool probe = false;
} run;

void
read_create_reply(sd_bus_message *m)
{
  /* An unattached object, as kelo_stream_attach() holds it; the strategy
   * decides whether a second data socket is read. */
  KeloStream *stream = kelo_stream_get(0, nullptr);
  const guint32 intent = run.param_a;
  stream->strategy = run.param_b & 7;
  stream->creator = (run.param_b >> 3) & 1;
  g_autoptr(KeloMap) options = kelo_map_new();
  /* Every far end holds its answer or is closed; the time-out only bounds a
   * fault of this target. */
  kelo_map_set_int32(options, "socket.timeout_ms", 100);
  kelo_map_set_boolean(options, "socket.blocking", (run.param_b >> 4) & 1);

  GError *error = nullptr;
  gboolean ok = kelo_stream_connect(stream, options, intent, m, &error);
  trace_result("create reply", error);
  require(ok == (error == nullptr), "result and error disagree");
  if (ok) {
    guint32 id = 0;
    require(sd_bus_message_rewind(m, 1) >= 0
                && sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT32, &id) > 0,
            "connected without an id");
    require(stream->id == id, "stream id is not the reply's");
    require(stream->intent == intent, "intent not kept");
    const bool data = intent & (KELO_INTENT_CONSUME | KELO_INTENT_PRODUCE);
    require(stream->control != nullptr, "no control endpoint");
    require((stream->data0 != nullptr) == data, "data endpoint against the intent");
    require(stream->datapath == stream->data0, "data path is not the first data endpoint");
    require((stream->events != nullptr)
                == ((intent & (KELO_INTENT_MONITOR | KELO_STREAM_INTENT_EVENTFD)) != 0),
            "event endpoint against the intent");
    require((stream->epoll_fd >= 0) == (stream->data1 != nullptr), "epoll without two sockets");
    for (vesk_t *endpoint : { stream->control, stream->data0, stream->data1, stream->events })
      if (endpoint)
        check_kept(vesk_get_socket_fd(endpoint));
    if (stream->epoll_fd >= 0)
      check_kept(stream->epoll_fd);
  } else {
    require(error->domain == KELO_ERROR || error->domain == VESK_ERROR, "error domain");
    g_error_free(error);
  }
  g_object_unref(stream);
}

void
read_all_streams(sd_bus_message *m)
{
  GError *error = nullptr;
  GList *streams = kelo_stream_read_all(m, &error);
  trace_result("stream list", error);
  if (error) {
    require(!streams && error->domain == KELO_ERROR && error->code == KELO_ERROR_DBUS,
            "stream list error");
    g_error_free(error);
    return;
  }
  /* A well-formed array must come out whole and in order. */
  const guint32 *ids = nullptr;
  std::size_t size = 0;
  if (sd_bus_message_rewind(m, 1) >= 0 && sd_bus_message_enter_container(m, 'a', "u") > 0
      && sd_bus_message_read_array(m, 'u', reinterpret_cast<const void **>(&ids), &size) >= 0) {
    std::size_t i = 0;
    for (GList *l = streams; l; l = l->next, i++)
      require(i < size / 4 && kelo_stream_get_id(KELO_STREAM(l->data)) == ids[i],
              "stream list is not the reply's");
    require(i == size / 4, "stream list cut short");
  }
  g_list_free_full(streams, g_object_unref);
}

void
read_managed_objects(sd_bus_message *m)
{
  const char *key = channel_keys[run.param_a % G_N_ELEMENTS(channel_keys)];
  const std::string prefix = std::string(KELO_BUS_CHANNEL_PATH_PREFIX) + (key ? key : "");
  GError *error = nullptr;
  auto found = [&](const char *path, guint id) {
    require(path && g_variant_is_object_path(path), "not an object path");
    require(strncmp(path, prefix.c_str(), prefix.size()) == 0, "path outside the prefix");
    if (key) {
      require(id == KELO_CHANNEL_ID_UNKNOWN, "a keyed channel with a number");
      return;
    }
    guint scanned = 0;
    require(sscanf(path, KELO_BUS_CHANNEL_PATH_PREFIX "%u", &scanned) == 1 && scanned == id,
            "channel number is not the path's");
    /* A known number costs no request: the channel is made at once. */
    KeloChannel *channel = kelo_channel_new_from_path(path, id, nullptr);
    require(channel && channel->id == id && strcmp(channel->path, path) == 0,
            "channel from its path");
    g_object_unref(channel);
  };
  const gboolean ok = kelo_channel_read_objects(m, key, found, &error);
  trace_result("object list", error);
  if (!ok) {
    require(error && error->domain == KELO_ERROR && error->code == KELO_ERROR_DBUS,
            "object list error");
    g_error_free(error);
  } else {
    require(!error, "error set on success");
  }
}

void
read_resolutions(sd_bus_message *m)
{
  GError *error = nullptr;
  KeloResolutionSet *set = kelo_channel_read_resolutions(m, &error);
  trace_result("resolutions", error);
  require((set == nullptr) == (error != nullptr), "result and error disagree");
  if (!set) {
    require(error->domain == KELO_ERROR && error->code == KELO_ERROR_DBUS, "resolutions error");
    g_error_free(error);
    return;
  }
  /* The pairs an independent reading gets, in the same order. */
  gsize count = 0;
  if (sd_bus_message_rewind(m, 1) >= 0 && sd_bus_message_enter_container(m, 'a', "(uu)") > 0) {
    guint32 width = 0, height = 0;
    while (sd_bus_message_read(m, "(uu)", &width, &height) > 0) {
      require(count < set->count && set->resolutions[count].width == width
                  && set->resolutions[count].height == height,
              "resolutions are not the reply's");
      count++;
    }
  }
  require(count == set->count, "resolution count");
  g_free(set);
}

/* The map a reader made must be what qo::sd_bus_message_read() makes of the
 * same value, entry for entry. */
void
check_map(sd_bus_message *m, KeloMap *map, bool in_variant)
{
  qo::map expected;
  require(sd_bus_message_rewind(m, 1) >= 0
              && (!in_variant || sd_bus_message_enter_container(m, 'v', "a{sv}") > 0)
              && qo::sd_bus_message_read(m, expected) >= 0,
          "a map read that an independent reading refuses");
  std::vector<std::uint8_t> ours, theirs;
  require(kelo_beve_encode(kelo_map_qo(map), ours) == kelo_beve_encode(expected, theirs)
              && ours == theirs,
          "map is not the reply's");
}

void
read_map(sd_bus_message *m, bool property)
{
  GError *error = nullptr;
  KeloMap *map
      = property ? kelo_bus_read_property(m, &error) : kelo_channel_read_stream_profile(m, &error);
  trace_result(property ? "property" : "stream profile", error);
  require((map == nullptr) == (error != nullptr), "result and error disagree");
  if (!map) {
    require(error->domain == KELO_ERROR && error->code == KELO_ERROR_DBUS, "map error");
    g_error_free(error);
    return;
  }
  require(KELO_IS_MAP(map), "not a map");
  check_map(m, map, property);
  g_object_unref(map);
}

/* An error reply, converted as a failed call converts it. */
void
convert_error_reply(sd_bus_message *m)
{
  const sd_bus_error *received = sd_bus_message_get_error(m);
  require(received && received->name, "an error reply without its error");
  KeloBusError copy;
  sd_bus_error_copy(&copy, received);
  GError *error = nullptr;
  kelo_error_from_bus(&copy, &error);
  if (trace)
    fprintf(stderr, "error reply %s: %d %s\n", copy.name, error->code, error->message);
  check_conversion(copy.name, copy.message, error);
  g_error_free(error);
}

void
on_message(sd_bus_message *m)
{
  const std::vector<int> before = open_fds();
  if (run.probe)
    return;
  if (run.error_reply) {
    convert_error_reply(m);
  } else {
    switch (run.reader) {
      case READ_CREATE_REPLY:
        read_create_reply(m);
        break;
      case READ_ALL_STREAMS:
        read_all_streams(m);
        break;
      case READ_MANAGED_OBJECTS:
        read_managed_objects(m);
        break;
      case READ_RESOLUTIONS:
        read_resolutions(m);
        break;
      default:
        read_map(m, run.reader == READ_PROPERTY);
        break;
    }
  }
  check_fds(before);
}

fuzz::BusPair pair(on_message);

std::string
error_name(Input &in)
{
  std::string name = error_names[in.u8() % n_error_names];
  std::size_t n = in.u8();
  return name + in.bytes(n);
}

/* Names and texts straight into the conversion, including what sd-bus
 * would never let through. */
void
convert_direct(Input &in)
{
  const std::uint8_t choice = in.u8();
  std::string name = error_names[choice % n_error_names];
  name += in.bytes(in.u8());
  const std::string message = in.bytes(in.left());
  const char *name_p = choice & 0x80 ? nullptr : name.c_str();
  const char *message_p = choice & 0x40 ? nullptr : message.c_str();
  sd_bus_error bus_error = { name_p, message_p, 0 };
  kelo_error_from_bus(&bus_error, nullptr);
  GError *error = nullptr;
  kelo_error_from_bus(&bus_error, &error);
  check_conversion(name_p, message_p, error);
  g_error_free(error);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
  Input in(data, size);
  if (size < 1)
    return 0;
  /* The default main context, which a monitoring stream's source joins,
   * keeps a descriptor of its own from its first use on. */
  static GMainContext *main_context = g_main_context_default();
  (void)main_context;
  run = Run();
  run.reader = in.u8() % N_READERS;
  if (run.reader == READ_ERROR_NAME) {
    convert_direct(in);
    return 0;
  }

  const std::uint8_t flags = in.u8();
  const bool big = flags & 1;
  run.error_reply = flags & 4;
  run.param_a = in.u8();
  run.param_b = in.u8();

  Peers peers;
  std::vector<int> fds;
  const std::size_t n_fds = in.u8() & 7;
  for (std::size_t i = 0; i < n_fds; i++) {
    int fd = make_descriptor(in.u8(), peers);
    if (fd >= 0)
      fds.push_back(fd);
  }

  std::string name;
  if (run.error_reply)
    name = error_name(in);
  std::string signature = run.error_reply ? "s" : reply_signatures[run.reader];
  if (flags & 2)
    signature = in.bytes(in.u8());

  auto frame = [&](std::size_t n_fds) {
    fuzz::MessageWriter w(big);
    w.begin(run.error_reply ? fuzz::MESSAGE_ERROR : fuzz::MESSAGE_METHOD_RETURN,
            std::uint32_t(in.left()), pair.next_serial());
    w.u32_field(fuzz::FIELD_REPLY_SERIAL, 1);
    if (run.error_reply)
      w.string_field(fuzz::FIELD_ERROR_NAME, 's', name);
    if (n_fds > 0)
      w.u32_field(fuzz::FIELD_UNIX_FDS, std::uint32_t(n_fds));
    if (in.left() > 0 || !signature.empty())
      w.signature_field(signature);
    w.finish(in.rest(), in.left());
    return w.out;
  };

  /* sd-bus 252 loses the descriptors it received with a message it then
   * refuses, and their array. So a message with descriptors first goes
   * without them, unread: only one that sd-bus takes is sent again with
   * its descriptors, which sd-bus checks no further on arrival. */
  bool accepted = true;
  if (!fds.empty()) {
    run.probe = true;
    accepted = pair.deliver(frame(0), nullptr, 0);
    run.probe = false;
  }
  if (accepted)
    pair.deliver(frame(fds.size()), fds.data(), fds.size());
  for (int fd : fds)
    close(fd);
  return 0;
}
