// Server control: turns the window's values into the running IPv4 and IPv6 servers and back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/address_list.hpp"
#include "desktop/settings.hpp"

namespace quaywire {
class ThreadedFTPServer;
}

namespace brimlet {

// The window's values as Start and Exit read them (and write some back: the ordered directory
// list and a port entry reset to "21").
struct SettingVars {
  std::vector<std::string> directories;  // the entries of directoryCombobox
  std::string shownDirectory;            // the entry it shows
  std::string userNameVar;
  std::string userPasswordVar;
  std::string IPv4PortVar;
  std::string IPv6PortVar;
  bool isGBKVar = true;
  bool isReadOnlyVar = true;
  bool isAutoStartServerVar = false;

  static SettingVars fromSettings(const Settings& settings);
};

// Start and Stop belong to one thread (the window's); the server threads report through the
// writers, which must be callable from any thread.
class ServerControl {
 public:
  static constexpr std::string_view permReadOnly = "elr";
  static constexpr std::string_view permReadWrite = "elradfmwMT";

  using Writer = std::function<void(std::string_view)>;

  explicit ServerControl(Settings& settings);
  // Stops whatever still runs, without messages.
  ~ServerControl();
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  // Set before the first Start. `out` receives each message with its line break (standard
  // output), `err` the error reports (standard error).
  Writer out;
  Writer err;
  // The host's addresses for the given ports; the window refills its tips pane and copy menu
  // from each fresh result through `addressesChanged`.
  std::function<TipsAndLinks(int IPv4Port, int IPv6Port)> addressSource = getTipsAnd_IP_Info;
  std::function<void(const TipsAndLinks&)> addressesChanged;
  // The listening hosts: every address of each family unless narrowed (tests use loopback).
  std::string hostV4 = "0.0.0.0";
  std::string hostV6 = "::";

  // Copies the values into the settings: the shown directory first, the ports checked.
  void updateSettingVars(SettingVars& vars);
  // The Start button. True when the checks passed and the server threads were started. An
  // error after the checks (the settings cannot be saved, the home is no directory) ends Start
  // with its report on `err`.
  bool startServer(SettingVars& vars);
  // The Stop button: waits until the server threads have ended.
  void closeServer();
  // Lists the host's addresses for the current ports; sets isSupportdIPv6 when one is IPv6.
  TipsAndLinks refreshAddresses();

  bool isIPv4ThreadRunning() const { return v4_.running; }
  bool isIPv6ThreadRunning() const { return v6_.running; }
  // A server thread is starting or serving.
  bool isAnyServerAlive() const { return v4_.alive || v6_.alive; }

  std::atomic<bool> isSupportdIPv6{false};

 private:
  struct ServerSlot {
    explicit ServerSlot(const char* f) : family(f) {}
    const char* family;  // "IPv4" or "IPv6"
    std::string host;    // where to listen, set before the thread starts
    int port = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> alive{false};  // started and not yet ended
    std::thread thread;
    mutable std::mutex mutex;
    std::shared_ptr<quaywire::ThreadedFTPServer> server;  // guarded by mutex
  };

  void say(std::string_view message) const;
  void report(std::string_view context) const;  // inside a catch block
  bool startThread(ServerSlot& slot, void (ServerControl::*body)());
  void serverThreadFunV4();
  void serverThreadFunV6();
  void serverThreadFun(ServerSlot& slot, const char* name);
  void stopSlot(ServerSlot& slot, bool quiet);
  void setUpAccount();

  Settings& settings_;
  ServerSlot v4_{"IPv4"};
  ServerSlot v6_{"IPv6"};
};

}  // namespace brimlet
