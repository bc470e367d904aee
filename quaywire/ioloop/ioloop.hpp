// The loop classes and the best one for this platform, IOLoop.
#pragma once

#include "quaywire/ioloop/epoll_poller.hpp"
#include "quaywire/ioloop/errors.hpp"
#include "quaywire/ioloop/poll_poller.hpp"
#include "quaywire/ioloop/scheduler.hpp"
#include "quaywire/ioloop/select_poller.hpp"
#include "quaywire/ioloop/signals.hpp"
#include "quaywire/ioloop/timer.hpp"

namespace quaywire {

#ifdef __linux__
using IOLoop = Epoll;
#else
using IOLoop = Poll;
#endif

}  // namespace quaywire
