/* kelo-dbus.h: the video service on the system bus: its name, its object
 * paths and interfaces, and the one introspection document that every
 * implementation of the service exports. */
#pragma once

/* Gives the service's bus name, object paths and interface names, and describes the methods in one
   XML string, so that both ends of the bus can agree on them. The names are macros because
   KELO_DBUS_XML splices three of them between raw string literals by adjacent-literal
   concatenation, which a constexpr array could not take part in. A change to one of those
   interface names therefore reaches the introspection data as well. Streams are requested at one
   fixed object, whose create and attach methods answer with an id and an array of descriptors,
   while channels have object paths of their own. */
#define KELO_BUS_NAME "com.norda.Kelo1"
#define KELO_BUS_STREAM_PATH "/com/norda/Kelo1/Stream"
#define KELO_BUS_CHANNELS_PATH "/com/norda/Kelo1/Channels"
/* Ends in a slash so that a channel's own path element can be appended directly. It has to stay
   KELO_BUS_CHANNELS_PATH plus that slash, or the channels would fall outside the object manager's
   tree. */
#define KELO_BUS_CHANNEL_PATH_PREFIX "/com/norda/Kelo1/Channels/"
#define KELO_BUS_STREAM_INTERFACE "com.norda.Kelo1.Stream"
#define KELO_BUS_CHANNEL_INTERFACE "com.norda.Kelo1.Channel"
/* Not declared in KELO_DBUS_XML: this is the standard interface through which a channel's info and
   settings are read and its settings written. */
#define KELO_BUS_PROPERTIES_INTERFACE "org.freedesktop.DBus.Properties"
#define KELO_BUS_OBJECT_MANAGER_INTERFACE "org.freedesktop.DBus.ObjectManager"

/* The stream manager at KELO_BUS_STREAM_PATH, every channel below
 * KELO_BUS_CHANNEL_PATH_PREFIX, and the object manager at
 * KELO_BUS_CHANNELS_PATH. Look an interface up by its name
 * (g_dbus_node_info_lookup_interface()). */
inline constexpr char KELO_DBUS_XML[] = R"xml(<node>
  <interface name=")xml" KELO_BUS_STREAM_INTERFACE R"xml(">
    <method name="GetAllStreams"><arg type="au" name="ids" direction="out"/></method>
    <method name="CreateStream">
      <arg type="a{sv}" name="settings" direction="in"/>
      <arg type="u" name="id" direction="out"/><arg type="ah" name="fds" direction="out"/>
    </method>
    <method name="CreateNoMask">
      <arg type="a{sv}" name="settings" direction="in"/>
      <arg type="u" name="id" direction="out"/><arg type="ah" name="fds" direction="out"/>
    </method>
    <method name="CreateGlobal">
      <arg type="a{sv}" name="settings" direction="in"/>
      <arg type="u" name="id" direction="out"/><arg type="ah" name="fds" direction="out"/>
    </method>
    <method name="StreamAttach">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="id" direction="out"/><arg type="ah" name="fds" direction="out"/>
    </method>
  </interface>
  <interface name=")xml" KELO_BUS_CHANNEL_INTERFACE R"xml(">
    <method name="GetResolutions">
      <arg type="a{sv}" name="filter" direction="in"/>
      <arg type="a(uu)" name="resolutions" direction="out"/>
    </method>
    <method name="GetStreamProfile">
      <arg type="s" name="profile" direction="in"/><arg type="u" name="format" direction="in"/>
      <arg type="a{sv}" name="settings" direction="out"/>
    </method>
    <method name="SetFramerate"><arg type="d" name="framerate" direction="in"/></method>
    <property name="info" type="a{sv}" access="read"/>
    <property name="settings" type="a{sv}" access="readwrite"/>
  </interface>
  <interface name=")xml" KELO_BUS_OBJECT_MANAGER_INTERFACE R"xml(">
    <method name="GetManagedObjects">
      <arg type="a{oa{sa{sv}}}" name="objects" direction="out"/>
    </method>
    <signal name="InterfacesAdded">
      <arg type="o" name="path"/><arg type="a{sa{sv}}" name="interfaces"/>
    </signal>
    <signal name="InterfacesRemoved">
      <arg type="o" name="path"/><arg type="as" name="interfaces"/>
    </signal>
  </interface>
</node>)xml";
