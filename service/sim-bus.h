/* sim-bus.h: the D-Bus face of kelo-sim: the name "com.norda.Kelo1", the
 * stream manager and the channel objects below their object manager. */
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <gio/gio.h>

#include "qo-map.h"
#include "sim-config.h"
#include "sim-stream.h"
#include "sim-trel.h"

class SimBus
{
public:
  SimBus(SimConfig &config, SimStreams &streams, SimTrel &trel);
  ~SimBus();
  SimBus(const SimBus &) = delete;
  SimBus &operator=(const SimBus &) = delete;

  /* Exports every object on @connection and asks for the name; @on_name
   * runs with TRUE once the name is owned, FALSE when it is lost or cannot
   * be had. */
  bool start(GDBusConnection *connection, std::function<void(bool)> on_name, GError **error);

  struct Channel
  {
    SimBus *bus;
    SimChannel *config;
    qo::map settings;
  };

private:
  static void on_stream_call(GDBusConnection *, const char *sender, const char *path,
                             const char *iface, const char *method, GVariant *params,
                             GDBusMethodInvocation *inv, gpointer self);
  static void on_channel_call(GDBusConnection *, const char *sender, const char *path,
                              const char *iface, const char *method, GVariant *params,
                              GDBusMethodInvocation *inv, gpointer channel);
  static GVariant *on_channel_get(GDBusConnection *, const char *sender, const char *path,
                                  const char *iface, const char *property, GError **error,
                                  gpointer channel);
  static gboolean on_channel_set(GDBusConnection *, const char *sender, const char *path,
                                 const char *iface, const char *property, GVariant *value,
                                 GError **error, gpointer channel);
  static void on_manager_call(GDBusConnection *, const char *sender, const char *path,
                              const char *iface, const char *method, GVariant *params,
                              GDBusMethodInvocation *inv, gpointer self);

  qo::map channel_info(const Channel &c) const;
  bool update_settings(Channel &c, const qo::map &update, GError **error);

  SimConfig &config_;
  SimStreams &streams_;
  SimTrel &trel_;
  GDBusConnection *connection_ = nullptr;
  std::vector<guint> registrations_;
  guint owner_id_ = 0;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::function<void(bool)> on_name_;
};
