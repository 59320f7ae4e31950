/* serve-deferred.cpp: a paused message, held. */
#include "serve-deferred.h"

ServeDeferred::ServeDeferred(SoupServerMessage *msg) : msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg)))
{
  g_signal_connect(msg_, "finished", G_CALLBACK(on_finished), this);
  soup_server_message_pause(msg_);
}

ServeDeferred::~ServeDeferred()
{
  send();
  // The message may outlive this object, and a later "finished" would then write to freed memory.
  g_signal_handlers_disconnect_by_data(msg_, this);
  g_object_unref(msg_);
}

void
ServeDeferred::send()
{
  // Makes a second call harmless, so the destructor can follow an explicit send().
  if (sent_ || gone_)
    return;
  sent_ = true;
  soup_server_message_unpause(msg_);
}

void
ServeDeferred::on_finished(SoupServerMessage *, gpointer self)
{
  static_cast<ServeDeferred *>(self)->gone_ = true;
}
