/* serve-deferred.h: ServeDeferred, an HTTP answer given after its
 * handler has returned.
 *
 * The message is paused until the answer is set, and held until then; a
 * client that leaves meanwhile is noticed, and its answer dropped. Main
 * context only. */
#pragma once

#include <libsoup/soup.h>

class ServeDeferred
{
public:
  explicit ServeDeferred(SoupServerMessage *msg);
  /* Sends what was set on message(), if not yet sent. */
  ~ServeDeferred();
  ServeDeferred(const ServeDeferred &) = delete;
  ServeDeferred &operator=(const ServeDeferred &) = delete;

  /* The message to answer; NULL when its client is gone. */
  SoupServerMessage *message() const { return gone_ ? nullptr : msg_; }
  /* Sends what was set on message(). */
  void send();

private:
  static void on_finished(SoupServerMessage *msg, gpointer self);

  SoupServerMessage *msg_;
  bool gone_ = false;
  bool sent_ = false;
};
