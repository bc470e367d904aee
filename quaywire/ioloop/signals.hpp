// SIGINT and SIGTERM as interrupt requests of the serving loop.
#pragma once

namespace quaywire {

// Installs handlers for SIGINT and SIGTERM and ignores SIGPIPE. The calling thread becomes the
// interrupt thread: a loop() run by it wakes on either signal and throws KeyboardInterrupt
// between two passes (loops of other threads are not disturbed). Call from the thread that
// will serve, before serving. Calling again moves the interrupt thread.
void install_signal_handlers();

// The number of a caught signal not yet turned into an interrupt, or 0. Any thread.
int pending_interrupt() noexcept;

namespace detail {

// The descriptor that the handlers write to, or -1 before install_signal_handlers().
int interrupt_fd() noexcept;
// True in the thread that called install_signal_handlers().
bool is_interrupt_thread() noexcept;
// Returns and clears the pending signal number (0 when none); drains interrupt_fd().
int take_interrupt() noexcept;
// Sets SIGPIPE to ignored unless the program installed its own handler.
void ignore_sigpipe() noexcept;

}  // namespace detail
}  // namespace quaywire
