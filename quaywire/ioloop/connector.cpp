// The outgoing channel.
#include "quaywire/ioloop/connector.hpp"

#include "quaywire/ioloop/ioloop_base.hpp"

namespace quaywire {

Connector::Connector(detail::IOLoopBase* ioloop) : AsyncChat(ioloop) {}

std::shared_ptr<Connector> Connector::create(detail::IOLoopBase* ioloop) {
  return std::shared_ptr<Connector>(new Connector(ioloop));
}

void Connector::add_channel(channel_map* map, unsigned) {
  // The mask passed in is ignored: WRITE is watched from the start, so completion of a
  // non-blocking connect is reported as writability.
  AsyncChat::add_channel(map, ioloop->WRITE);
}

}  // namespace quaywire
