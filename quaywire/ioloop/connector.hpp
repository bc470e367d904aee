// The outgoing channel: watched for writing from the start, so that the end of a non-blocking
// connect is reported.
#pragma once

#include <memory>

#include "quaywire/ioloop/async_chat.hpp"

namespace quaywire {

class Connector : public AsyncChat {
 public:
  static std::shared_ptr<Connector> create(detail::IOLoopBase* ioloop = nullptr);

  using AsyncChat::add_channel;
  // Always WRITE.
  void add_channel(channel_map* map, unsigned events) override;

 protected:
  explicit Connector(detail::IOLoopBase* ioloop = nullptr);
};

}  // namespace quaywire
