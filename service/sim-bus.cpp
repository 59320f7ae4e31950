/* sim-bus.cpp: the stream manager and channel objects on D-Bus. */
#include "sim-bus.h"

#include <gio/gunixfdlist.h>

#include <cmath>
#include <cstring>

#include "kelo-dbus.h"
#include "kelo-error.h"
#include "kelo-vesk.h"
#include "sim-check.h"
#include "sim-encoder.h"
#include "sim-map.h"
#include "sim-pattern.h"

namespace {

// Serves D-Bus calls by passing them on to the streams and to the channels' settings. start()
// registers the stream manager and the object manager with the SimBus as callback data and each
// channel with its own Channel, so a static callback gets its object from its last argument and
// never looks at the path. A request's dictionary is checked against the key table first, then
// turned into a qo::map and acted on. Every channel change, by method or by property, ends in
// update_settings(), which keeps the settings map, the SimChannel, trel_ and the shared view in
// step.
void
return_error(GDBusMethodInvocation *inv, GError *e)
{
  /* The domain has no registered D-Bus name, so GLib sends it as
   * "org.gtk.GDBus.UnmappedGError.Quark._kelo_2derror_2dquark.CodeN". */
  g_dbus_method_invocation_return_gerror(inv, e);
  g_error_free(e);
}

/* Whether a stream of @format can have @r: the encoders take even sides
 * only, and a format without an encoder in this build has no size. */
bool
format_takes(std::uint32_t format, const SimResolution &r)
{
  // 0xFFFFFFFF is what return_resolutions() passes when the filter names no format, so every size
  // gets through. Raw formats pass here too; the even sides NV12 needs are checked by the caller.
  if (format == 0xFFFFFFFF || sim_layout_is_raw(format))
    return true;
  return sim_encoder_available(format) && r.width % 2 == 0 && r.height % 2 == 0;
}

/* The interface named @name of the service's one introspection document. */
GDBusInterfaceInfo *
interface_of(const char *name)
{
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(KELO_DBUS_XML, nullptr);
  // The interface gets its own reference before the node is released, which would otherwise free
  // it. The caller must unref the result, and @name must be an interface the XML declares.
  GDBusInterfaceInfo *i = g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node, name));
  g_dbus_node_info_unref(node);
  return i;
}

} // namespace

SimBus::SimBus(SimConfig &config, SimStreams &streams, SimTrel &trel)
    : config_(config), streams_(streams), trel_(trel)
{
  for (auto &ch : config_.channels) {
    auto c = std::make_unique<Channel>();
    c->bus = this;
    // Points into config_.channels, so that container must not move its elements while the bus
    // lives.
    c->config = &ch;
    // All four settings are filled in at the start, so that the property reads complete before
    // anyone has changed it.
    c->settings["framerate"] = ch.framerate;
    c->settings["crop"]
        = std::array<std::uint32_t, 4>{ ch.crop[0], ch.crop[1], ch.crop[2], ch.crop[3] };
    // The cast matters: update_settings() reads this key back with sim_map_u32(), so the map has
    // to hold an unsigned 32-bit value.
    c->settings["rotation"] = (std::uint32_t)0;
    c->settings["mirror"] = false;
    config_.states->set_view(ch.id, sim_view_of(config_, ch));
    channels_.push_back(std::move(c));
  }
}

// Gives up the name before the objects behind it go. After a start() that failed halfway,
// registrations_ holds just the objects that made it, and without a start() there is nothing to
// undo.
SimBus::~SimBus()
{
  if (owner_id_)
    g_bus_unown_name(owner_id_);
  for (guint id : registrations_)
    g_dbus_connection_unregister_object(connection_, id);
  g_clear_object(&connection_);
}

// Registers the stream manager, the object manager and then the channels, stopping at the first
// failure; what was registered by then stays until the destructor. The name is asked for last, so
// that a client that sees it appear finds the objects in place. TRUE means only that the name was
// asked for: the outcome comes through @on_name.
bool
SimBus::start(GDBusConnection *connection, std::function<void(bool)> on_name, GError **error)
{
  connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
  on_name_ = std::move(on_name);

  static const GDBusInterfaceVTable stream_vt = { on_stream_call, nullptr, nullptr, {} };
  static const GDBusInterfaceVTable channel_vt
      = { on_channel_call, on_channel_get, on_channel_set, {} };
  static const GDBusInterfaceVTable manager_vt = { on_manager_call, nullptr, nullptr, {} };

  GDBusInterfaceInfo *si = interface_of(KELO_BUS_STREAM_INTERFACE);
  GDBusInterfaceInfo *ci = interface_of(KELO_BUS_CHANNEL_INTERFACE);
  GDBusInterfaceInfo *mi = interface_of(KELO_BUS_OBJECT_MANAGER_INTERFACE);
  bool ok = true;
  guint id = g_dbus_connection_register_object(connection_, KELO_BUS_STREAM_PATH, si, &stream_vt,
                                               this, nullptr, error);
  ok = id != 0;
  if (ok)
    registrations_.push_back(id);
  if (ok) {
    id = g_dbus_connection_register_object(connection_, KELO_BUS_CHANNELS_PATH, mi, &manager_vt,
                                           this, nullptr, error);
    ok = id != 0;
    if (ok)
      registrations_.push_back(id);
  }
  for (auto &c : channels_) {
    if (!ok)
      break;
    id = g_dbus_connection_register_object(connection_, c->config->path().c_str(), ci, &channel_vt,
                                           c.get(), nullptr, error);
    ok = id != 0;
    if (ok)
      registrations_.push_back(id);
  }
  // A registration holds its own reference to its interface, so ours are dropped on success and
  // failure alike.
  g_dbus_interface_info_unref(si);
  g_dbus_interface_info_unref(ci);
  g_dbus_interface_info_unref(mi);
  if (!ok)
    return false;

  // With DO_NOT_QUEUE a name that is already taken is reported as lost, instead of leaving this
  // process in line for it.
  owner_id_ = g_bus_own_name_on_connection(
      connection_, KELO_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection *, const char *, gpointer self) {
        static_cast<SimBus *>(self)->on_name_(true);
      },
      [](GDBusConnection *, const char *, gpointer self) {
        static_cast<SimBus *>(self)->on_name_(false);
      },
      this, nullptr);
  return true;
}

// Answers the stream manager's methods. GetAllStreams reads no dictionary and is dealt with first;
// the others share one path: check, convert, attach or create, then reply with the stream's id and
// its descriptors.
void
SimBus::on_stream_call(GDBusConnection *, const char *sender, const char *, const char *,
                       const char *method, GVariant *params, GDBusMethodInvocation *inv,
                       gpointer data)
{
  auto *self = static_cast<SimBus *>(data);
  if (!std::strcmp(method, "GetAllStreams")) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("au"));
    for (std::uint32_t id : self->streams_.ids())
      g_variant_builder_add(&b, "u", id);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(au)", &b));
    return;
  }

  g_autoptr(GVariant) dict = g_variant_get_child_value(params, 0);
  std::uint32_t id = 0;
  std::vector<KeloFd> fds;
  GError *e = nullptr;
  gboolean snapshot = FALSE;
  // Read ahead of the check because it decides which keys the check accepts. A key that is missing
  // or not a boolean leaves FALSE, and the dictionary is then judged as a plain stream request.
  g_variant_lookup(dict, "snapshot", "b", &snapshot);
  unsigned use = kelo_settings::STREAM | (snapshot ? kelo_settings::SNAPSHOT : 0u);
  if (!sim_check_request(self->config_, dict, use, method, &e)) {
    g_debug("%s from %s refused: %s", method, sender, e->message);
    return_error(inv, e);
    return;
  }
  qo::map settings;
  sim_map_from_variant(dict, &settings);
  bool ok;
  if (!std::strcmp(method, "StreamAttach"))
    ok = self->streams_.attach(settings, &id, &fds, &e);
  else {
    // Any method other than the two named here makes an ordinary stream.
    SimCreate how = !std::strcmp(method, "CreateGlobal")   ? SimCreate::GLOBAL
                    : !std::strcmp(method, "CreateNoMask") ? SimCreate::NO_MASK
                                                           : SimCreate::STREAM;
    ok = self->streams_.create(settings, how, &id, &fds, &e);
  }
  if (!ok) {
    g_debug("%s from %s refused: %s", method, sender, e->message);
    return_error(inv, e);
    return;
  }
  g_autoptr(GUnixFDList) list = g_unix_fd_list_new();
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ah"));
  for (auto &fd : fds) {
    // The reply carries indexes into the list, not descriptor numbers: three descriptors give the
    // handles 0, 1 and 2, in the order of @fds.
    int index = g_unix_fd_list_append(list, fd.get(), &e);
    if (index < 0) {
      // On success g_variant_new() uses up the builder; on this way out it has to be cleared by
      // hand.
      g_variant_builder_clear(&b);
      return_error(inv, e);
      return;
    }
    g_variant_builder_add(&b, "h", index);
  }
  /* The list holds duplicates; ours close with @fds. */
  g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(uah)", id, &b),
                                                          list);
}

// Built anew for each read, so "framerate" follows update_settings(). The first resolution in the
// list is the one reported, so the list must not be empty.
qo::map
SimBus::channel_info(const Channel &c) const
{
  const SimChannel &ch = *c.config;
  qo::map m;
  m["id"] = ch.id;
  m["source"] = ch.source;
  m["type"] = std::string(ch.kind_name());
  m["number"] = ch.number;
  m["name"] = ch.name;
  const SimResolution &full = ch.resolutions.front();
  m["resolution"] = std::array<std::uint32_t, 2>{ full.width, full.height };
  m["framerate.max"] = ch.max_framerate;
  m["framerate"] = ch.framerate;
  m["resolution.count"] = (std::uint32_t)ch.resolutions.size();
  return m;
}

// Merges @update into the channel's settings, all or nothing: both checks come before the first
// change, so a bad framerate next to a good crop leaves both as they were. Keys absent from
// @update keep their values.
bool
SimBus::update_settings(Channel &c, const qo::map &update, GError **error)
{
  SimChannel &ch = *c.config;
  /* The settings-key table has checked the type and range already. */
  std::optional<std::array<std::uint32_t, 4>> crop = sim_map_quad(update, "crop");
  if (crop) {
    std::string why;
    if (!sim_check_crop(ch, *crop, &why)) {
      g_set_error_literal(error, kelo_vesk_error_quark(), KELO_ERROR_INVALID_ARGUMENT, why.c_str());
      return false;
    }
  }
  std::optional<double> fps;
  if (update.count("framerate")) {
    fps = sim_map_double(update, "framerate");
    std::string why;
    if (!fps || !sim_check_framerate(ch, *fps, false, &why)) {
      g_set_error_literal(error, kelo_vesk_error_quark(), KELO_ERROR_INVALID_ARGUMENT, why.c_str());
      return false;
    }
  }
  // "identity" is passed over, so it never shows up when the settings are read back.
  for (const auto &[k, v] : update)
    if (k != "identity")
      c.settings[k] = v;
  // Crop and framerate live in the SimChannel as well as in the map. Both copies must change
  // together, since channel_info() reads the SimChannel and the settings property reads the map.
  if (crop) {
    for (int i = 0; i < 4; i++)
      ch.crop[i] = (*crop)[i];
    trel_.set_crop(ch.id, ch.crop);
  }
  if (fps) {
    ch.framerate = *fps;
    trel_.set_framerate(ch.id, *fps);
  }
  /* Streams draw through the new view from their next frame. */
  SimView view = sim_view_of(config_, ch);
  // Taken from the merged map and not from @update, so that a change of crop alone keeps the
  // rotation and mirroring set earlier.
  view.rotation = sim_map_u32(c.settings, "rotation").value_or(0);
  view.mirror = sim_map_bool(c.settings, "mirror").value_or(false);
  config_.states->set_view(ch.id, view);
  return true;
}

namespace {

/* GetResolutions: the channel's resolutions that a stream of the filter's
 * format can have and that pass its bounds. Filter keys: "format",
 * "subformat", "min.width", "min.height", "max.width", "max.height",
 * "aspect.ratio" ("16:9"). */
void
return_resolutions(const SimConfig &config, const SimChannel &ch, GVariant *params,
                   GDBusMethodInvocation *inv)
{
  g_autoptr(GVariant) dict = g_variant_get_child_value(params, 0);
  GError *e = nullptr;
  if (!sim_check_request(config, dict, kelo_settings::RESOLUTIONS, "GetResolutions", &e)) {
    return_error(inv, e);
    return;
  }
  qo::map f;
  sim_map_from_variant(dict, &f);
  std::uint32_t format = sim_map_u32(f, "format").value_or(0xFFFFFFFF);
  const std::string *sub = sim_map_string(f, "subformat");
  // A bound that is not given becomes the widest possible, 0 or 0xFFFFFFFF, so the loop needs no
  // special case for it.
  std::uint32_t min_w = sim_map_u32(f, "min.width").value_or(0);
  std::uint32_t min_h = sim_map_u32(f, "min.height").value_or(0);
  std::uint32_t max_w = sim_map_u32(f, "max.width").value_or(0xFFFFFFFF);
  std::uint32_t max_h = sim_map_u32(f, "max.height").value_or(0xFFFFFFFF);
  unsigned aw = 0, ah = 0;
  // Zero is refused on either side of the colon, which lets aw == 0 mean further down that no
  // ratio was asked for.
  if (const std::string *ar = sim_map_string(f, "aspect.ratio"))
    if (std::sscanf(ar->c_str(), "%u:%u", &aw, &ah) != 2 || !aw || !ah) {
      return_error(inv, g_error_new(kelo_vesk_error_quark(), KELO_ERROR_INVALID_ARGUMENT,
                                    "Invalid aspect.ratio '%s'", ar->c_str()));
      return;
    }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(uu)"));
  for (const auto &r : ch.resolutions) {
    if (!format_takes(format, r) || r.width < min_w || r.height < min_h || r.width > max_w
        || r.height > max_h)
      continue;
    // Compares by cross products, in 64 bits so they cannot overflow. For 16:9, 1920x1080 gives
    // 17280 on both sides and stays, while 1366x768 gives 12294 against 12288 and is dropped.
    if (aw && (std::uint64_t)r.width * ah != (std::uint64_t)r.height * aw)
      continue;
    if (sub && *sub == "NV12" && (r.width % 2 || r.height % 2))
      continue;
    g_variant_builder_add(&b, "(uu)", r.width, r.height);
  }
  g_dbus_method_invocation_return_value(inv, g_variant_new("(a(uu))", &b));
}

/* GetStreamProfile: the settings of a stream made from the named profile
 * in a format, on this channel. */
void
return_stream_profile(const SimConfig &config, const SimChannel &ch, GVariant *params,
                      GDBusMethodInvocation *inv)
{
  const char *name;
  guint32 format;
  // "&s" borrows the name from @params, so it is valid only as long as @params is.
  g_variant_get(params, "(&su)", &name, &format);
  const SimProfile *p = nullptr;
  // The loop runs to the end, so of two profiles with the same name the last one counts.
  for (const auto &x : config.profiles)
    if (x.name == name)
      p = &x;
  if (!p) {
    return_error(inv, g_error_new(kelo_vesk_error_quark(), KELO_ERROR_INVALID_ARGUMENT,
                                  "Unknown stream profile '%s'", name));
    return;
  }
  // Without a format the profile is described in format 3, the one reported below with subformat
  // NV12.
  if (format == 0xFFFFFFFF)
    format = 3;
  SimEncodeConfig enc;
  std::string why;
  enc.format = format;
  enc.width = p->resolution.width;
  enc.height = p->resolution.height;
  // The channel's limit wins over the profile: a 60 fps profile on a channel that reaches 30 is
  // reported with 30.
  enc.framerate = std::min(p->framerate, ch.max_framerate);
  bool encoded = sim_encoder_available(format);
  // Refuses a format that is neither raw nor encodable here, and one whose encoder settings do not
  // work out for this size and rate. Raw formats skip the normalising, which works on enc in
  // place.
  if ((!sim_layout_is_raw(format) && !encoded)
      || (encoded && !sim_encode_config_normalise(&enc, &why))) {
    return_error(inv, g_error_new(kelo_vesk_error_quark(), KELO_ERROR_INVALID_ARGUMENT,
                                  "Format %u has no profile on this device", format));
    return;
  }
  qo::map m;
  m["profile"] = p->name;
  m["format"] = format;
  if (format == 3)
    m["subformat"] = std::string("NV12");
  m["resolution"] = std::array<std::uint32_t, 2>{ p->resolution.width, p->resolution.height };
  m["framerate"] = std::min(p->framerate, ch.max_framerate);
  m["buffer.count"] = p->buffer_count;
  m["channel"] = ch.id;
  /* What a stream made from the profile encodes with. */
  if (encoded)
    sim_encode_config_to_map(enc, &m);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{sv})", sim_map_to_variant(m)));
}

} // namespace

// Each channel object is registered with its own Channel, so @data already says which channel is
// meant.
void
SimBus::on_channel_call(GDBusConnection *, const char *, const char *, const char *,
                        const char *method, GVariant *params, GDBusMethodInvocation *inv,
                        gpointer data)
{
  auto *c = static_cast<Channel *>(data);
  if (!std::strcmp(method, "GetResolutions")) {
    return_resolutions(c->bus->config_, *c->config, params, inv);
    return;
  }
  if (!std::strcmp(method, "GetStreamProfile")) {
    return_stream_profile(c->bus->config_, *c->config, params, inv);
    return;
  }
  if (!std::strcmp(method, "SetFramerate")) {
    double fps;
    g_variant_get(params, "(d)", &fps);
    // A map of one key takes the same way as a write to the settings property, so the range check,
    // trel_ and the view are not handled twice.
    qo::map u;
    u["framerate"] = fps;
    GError *e = nullptr;
    if (!c->bus->update_settings(*c, u, &e))
      return_error(inv, e);
    else
      g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "Unknown method");
}

// Both properties are put together at the time of the read, so they show the latest update.
GVariant *
SimBus::on_channel_get(GDBusConnection *, const char *, const char *, const char *,
                       const char *property, GError **error, gpointer data)
{
  auto *c = static_cast<Channel *>(data);
  if (!std::strcmp(property, "info"))
    return sim_map_to_variant(c->bus->channel_info(*c));
  if (!std::strcmp(property, "settings"))
    return sim_map_to_variant(c->settings);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return nullptr;
}

// A write changes only the keys it carries and leaves the rest. The key table is checked before
// update_settings(), which relies on types and ranges being right already.
gboolean
SimBus::on_channel_set(GDBusConnection *, const char *, const char *, const char *,
                       const char *property, GVariant *value, GError **error, gpointer data)
{
  auto *c = static_cast<Channel *>(data);
  if (std::strcmp(property, "settings")) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s is read-only", property);
    return FALSE;
  }
  if (!sim_check_request(c->bus->config_, value, kelo_settings::CHANNEL, "settings", error))
    return FALSE;
  qo::map update;
  sim_map_from_variant(value, &update);
  return c->bus->update_settings(*c, update, error);
}

void
SimBus::on_manager_call(GDBusConnection *, const char *, const char *, const char *,
                        const char *method, GVariant *, GDBusMethodInvocation *inv, gpointer data)
{
  auto *self = static_cast<SimBus *>(data);
  if (std::strcmp(method, "GetManagedObjects")) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "Unknown method");
    return;
  }
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
  for (auto &c : self->channels_) {
    // Built from the inside out: adding a builder to its parent uses it up, so both are set up
    // afresh for each channel.
    GVariantBuilder ifaces, props;
    g_variant_builder_init(&ifaces, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "info", sim_map_to_variant(self->channel_info(*c)));
    g_variant_builder_add(&props, "{sv}", "settings", sim_map_to_variant(c->settings));
    g_variant_builder_add(&ifaces, "{sa{sv}}", KELO_BUS_CHANNEL_INTERFACE, &props);
    g_variant_builder_add(&objects, "{oa{sa{sv}}}", c->config->path().c_str(), &ifaces);
  }
  g_dbus_method_invocation_return_value(inv, g_variant_new("(a{oa{sa{sv}}})", &objects));
}
