// The listening channel: binds an address of any family, listens, accepts.
#pragma once

#include <memory>

#include "quaywire/ioloop/async_chat.hpp"

namespace quaywire {

// Base of the listening server and of the passive data listener. A subclass replaces
// handle_accepted() and creates its channel on the new socket there.
class Acceptor : public AsyncChat {
 public:
  static std::shared_ptr<Acceptor> create(detail::IOLoopBase* ioloop = nullptr);

  using AsyncChat::add_channel;
  // Always READ.
  void add_channel(channel_map* map, unsigned events) override;
  // Resolves `addr` (host "" is the wildcard) and binds the first result that binds, with
  // SO_REUSEADDR. Returns the family. No IPV6_V6ONLY is set.
  virtual int bind_af_unspecified(const Address& addr);
  void listen(int num) override;
  // Nothing accepted or ECONNABORTED: debug line only; other failures throw.
  void handle_accept() override;
  // Default: closes `sock` and logs "unhandled accepted event" as a warning.
  void handle_accepted(Socket sock, Address addr) override;

 protected:
  explicit Acceptor(detail::IOLoopBase* ioloop = nullptr);
};

}  // namespace quaywire
