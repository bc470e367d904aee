// Test doubles around the session: an interpreter that records its hooks and dispatched
// commands, and a data channel that only tells the session when it closes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quaywire/handlers/ftp_handler.hpp"

namespace quaywire::test {

// Records every hook and dispatched command in public fields. Tests read these after driving the
// session.
class RecordingHandler : public FTPHandler {
 public:
  static std::shared_ptr<RecordingHandler> create(Socket sock, std::shared_ptr<FTPServer> server,
                                                  detail::IOLoopBase* ioloop = nullptr) {
    // The constructors are protected, so create builds the handler with new and passes it and the
    // socket to setup.
    return setup(std::shared_ptr<RecordingHandler>(new RecordingHandler(std::move(server), ioloop)),
                 std::move(sock));
  }

  struct Call {
    std::string cmd, arg;
    std::optional<std::string> value;
  };
  std::vector<Call> calls;
  int connects = 0;
  int disconnects = 0;
  std::vector<std::string> logins, logouts;
  std::vector<std::pair<std::string, std::string>> failed_logins;

  void process_command(const std::string& cmd, const std::string& arg,
                       const std::optional<std::string>& value) override {
    // Each call is recorded first, then handled by the real handler, so replies are unchanged.
    calls.push_back({cmd, arg, value});
    FTPHandler::process_command(cmd, arg, value);
  }
  // Counters rather than flags, so a test can see a hook fire more than once.
  void on_connect() override { ++connects; }
  void on_disconnect() override { ++disconnects; }
  void on_login(const std::string& user) override { logins.push_back(user); }
  void on_logout(const std::string& user) override { logouts.push_back(user); }
  void on_login_failed(const std::string& user, const std::string& pass) override {
    failed_logins.emplace_back(user, pass);
  }

 protected:
  using FTPHandler::FTPHandler;
};

// Stands in for the data channel: closing it calls the session's _on_dtp_close() once.
class FakeDataChannel : public DataChannel {
 public:
  FakeDataChannel(std::weak_ptr<FTPHandler> session, bool in_progress)
      : session_(std::move(session)), in_progress_(in_progress) {}

  // The closed flag makes close idempotent, so _on_dtp_close runs at most once. If the session is
  // gone, the weak_ptr lock fails and nothing is called.
  void close() override {
    if (closed) return;
    closed = true;
    if (auto s = session_.lock()) s->_on_dtp_close();
  }
  // Fixed at construction, so a test can pick either answer for code that asks whether a transfer
  // is running.
  bool transfer_in_progress() const override { return in_progress_; }
  void add_repr_info(ReprInfo& info) const override {
    // Reports a fixed 42 under "bytes-trans" so status output can be checked exactly.
    info.emplace_back("bytes-trans", std::int64_t{42});
  }

  bool closed = false;

 private:
  std::weak_ptr<FTPHandler> session_;
  bool in_progress_;
};

}  // namespace quaywire::test
