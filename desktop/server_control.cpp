// Start, Stop and the two server threads.
#include "desktop/server_control.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <filesystem>

#include "desktop/setting_vars.hpp"
#include "desktop/std_capture.hpp"
#include "desktop/user_paths.hpp"
#include "quaywire/authorizers/dummy_authorizer.hpp"
#include "quaywire/handlers/ftp_handler.hpp"
#include "quaywire/handlers/handler_factory.hpp"
#include "quaywire/ioloop/ioloop.hpp"
#include "quaywire/log/log_formatter.hpp"
#include "quaywire/servers/threaded_ftp_server.hpp"

namespace brimlet {

// The ports become their decimal text, and an empty directory list leaves the shown entry empty
// rather than failing on front().
SettingVars SettingVars::fromSettings(const Settings& settings) {
  SettingVars vars;
  vars.directories = settings.directoryList;
  vars.shownDirectory = settings.directoryList.empty() ? "" : settings.directoryList.front();
  vars.userNameVar = settings.userName;
  vars.userPasswordVar = settings.userPassword;
  vars.IPv4PortVar = std::to_string(settings.IPv4Port);
  vars.IPv6PortVar = std::to_string(settings.IPv6Port);
  vars.isGBKVar = settings.isGBK;
  vars.isReadOnlyVar = settings.isReadOnly;
  vars.isAutoStartServerVar = settings.isAutoStartServer;
  return vars;
}

// By default the writers go to standard output and standard error; `settings_` is held by
// reference, so the Settings object must outlive this control.
ServerControl::ServerControl(Settings& settings)
    : out([](std::string_view text) { writeStdout(text); }),
      err([](std::string_view text) { writeStderr(text); }),
      settings_(settings) {}

// Quiet stops, which also wait for a thread that is still starting before stopping it.
ServerControl::~ServerControl() {
  stopSlot(v4_, true);
  stopSlot(v6_, true);
}

// Server threads call this too, so `out` is reached from several threads.
void ServerControl::say(std::string_view message) const {
  std::string line(message);
  line += '\n';
  out(line);
}

// The context line is followed by the formatted exception currently being handled, so this is
// meaningful only while a catch block runs.
void ServerControl::report(std::string_view context) const {
  err(std::string(context) + ":\n" + quaywire::format_exception(std::current_exception()) + "\n");
}

void ServerControl::updateSettingVars(SettingVars& vars) {
  // An empty list comes back as the application directory alone, so the list is never empty and
  // front() below always has an entry.
  orderDirectoryList(vars.directories, vars.shownDirectory, settings_.appDirectory);
  vars.shownDirectory = vars.directories.front();
  settings_.directoryList = vars.directories;
  settings_.userName = vars.userNameVar;
  settings_.userPassword = vars.userPasswordVar;
  settings_.isGBK = vars.isGBKVar;
  settings_.isReadOnly = vars.isReadOnlyVar;
  settings_.isAutoStartServer = vars.isAutoStartServerVar;
  // A refused entry is announced, its text is reset to "21" and the setting becomes 21: "70000" or
  // "abc" gives 21, while " 2121 " gives 2121 and keeps its text.
  const auto port = [this](const char* family, std::string& text, int& setting) {
    const PortCheck check = checkPort(family, text);
    if (check.message) {
      say(*check.message);
      text = std::to_string(check.port);
    }
    setting = check.port;
  };
  port("IPv4", vars.IPv4PortVar, settings_.IPv4Port);
  port("IPv6", vars.IPv6PortVar, settings_.IPv6Port);
}

TipsAndLinks ServerControl::refreshAddresses() {
  TipsAndLinks info = addressSource(settings_.IPv4Port, settings_.IPv6Port);
  // Only ever set here and never cleared, so one IPv6 result keeps IPv6 enabled for later Starts.
  if (info.hasIPv6) isSupportdIPv6 = true;
  // The error is reported, but the result is still returned and passed to `addressesChanged`.
  if (!info.error.empty()) err("本机地址列表不可用: " + info.error + "\n");
  if (addressesChanged) addressesChanged(info);
  return info;
}

void ServerControl::setUpAccount() {
  const std::string& home = settings_.directoryList.front();
  const std::string_view perm = settings_.isReadOnly ? permReadOnly : permReadWrite;
  auto authorizer = std::make_shared<quaywire::DummyAuthorizer>();
  // An empty user name means anonymous access to the same home with the same permissions.
  if (!settings_.userName.empty()) {
    authorizer->add_user(settings_.userName, settings_.userPassword, home, perm);
  } else {
    authorizer->add_anonymous(home, perm);
  }
  // Written only here, while no server runs: the sessions read them without a lock.
  quaywire::FTPHandler::authorizer = std::move(authorizer);
  quaywire::FTPHandler::encoding = settings_.isGBK ? "gbk" : "utf8";
}

// The checks run in order: running servers, values copied, directory present, password required
// for a named user. Any exception from saving, listing addresses or setting up the account is
// reported, and no thread is started.
bool ServerControl::startServer(SettingVars& vars) {
  // A server still starting counts as running, so a second press cannot start a second one.
  if (v4_.running || v4_.alive) {
    say("[FTP IPv4]正在运行");
    return false;
  }
  if (v6_.running || v6_.alive) {
    say("[FTP IPv6]正在运行");
    return false;
  }
  updateSettingVars(vars);
  const std::string& directory = settings_.directoryList.front();
  std::error_code ec;
  // The error_code form reports an unreadable or bad path as missing instead of throwing.
  if (!std::filesystem::exists(pathFromUtf8(directory), ec)) {
    say("路径: [ " + directory + " ]异常！请检查路径是否正确或者有没有读取权限。");
    return false;
  }
  if (!settings_.userName.empty() && settings_.userPassword.empty()) {
    say("\n\n!!! 请设置密码再启动服务 !!!");
    return false;
  }
  try {
    settings_.save();
    refreshAddresses();
    setUpAccount();
  } catch (...) {
    report("Exception in startServer");
    return false;
  }
  // Taken now, on this thread: Exit may rewrite the settings while the servers start.
  v4_.host = hostV4;
  v4_.port = settings_.IPv4Port;
  v6_.host = hostV6;
  v6_.port = settings_.IPv6Port;
  // IPv6 starts only when the IPv4 thread started and an IPv6 address has been seen.
  if (startThread(v4_, &ServerControl::serverThreadFunV4) && isSupportdIPv6) {
    startThread(v6_, &ServerControl::serverThreadFunV6);
  }
  std::string summary = "\n";
  summary += "用户名: " + (settings_.userName.empty() ? "匿名访问(anonymous)" : settings_.userName);
  // One asterisk per byte, so a multibyte UTF-8 password shows more stars than characters.
  summary += "\n密码: " + std::string(settings_.userPassword.size(), '*');
  summary += std::string("\n权限: ") + (settings_.isReadOnly ? "只读" : "读写");
  summary += std::string("\n编码: ") + (settings_.isGBK ? "GBK" : "UTF-8");
  summary += "\n目录: " + directory + "\n";
  say(summary);
  return true;
}

bool ServerControl::startThread(ServerSlot& slot, void (ServerControl::*body)()) {
  // The previous thread of this kind has ended (alive is clear): collect it first.
  if (slot.thread.joinable()) slot.thread.join();
  // Set before the thread exists, so a Start or Stop in between already sees it as starting; it is
  // cleared again if the thread cannot be created.
  slot.alive = true;
  try {
    slot.thread = std::thread(body, this);
    return true;
  } catch (...) {
    slot.alive = false;
    say("Error: 无法启动线程");
    return false;
  }
}

void ServerControl::serverThreadFunV4() { serverThreadFun(v4_, "serverThreadFunV4"); }

void ServerControl::serverThreadFunV6() { serverThreadFun(v6_, "serverThreadFunV6"); }

void ServerControl::serverThreadFun(ServerSlot& slot, const char* name) {
  const std::string& host = slot.host;
  const int port = slot.port;
  const std::string tag = std::string("[FTP ") + slot.family + "]";
  say(tag + "开启中...");
  try {
    std::shared_ptr<quaywire::ThreadedFTPServer> server;
    auto handler = quaywire::handler_class<quaywire::FTPHandler>();
    // A colon marks an IPv6 host such as "::", which needs its own socket options before binding.
    if (host.find(':') != std::string::npos) {
      // IPv6 sockets here also take IPv4 unless told not to, and the IPv4 server may hold the
      // same port.
      quaywire::Socket sock = quaywire::Socket::create(AF_INET6);
      sock.setsockopt_int(SOL_SOCKET, SO_REUSEADDR, 1);
      sock.setsockopt_int(IPPROTO_IPV6, IPV6_V6ONLY, 1);
      sock.bind(quaywire::Address{host, port});
      server = quaywire::ThreadedFTPServer::create(std::move(sock), handler,
                                                   quaywire::IOLoop::factory());
    } else {
      server = quaywire::ThreadedFTPServer::create(quaywire::Address{host, port}, handler,
                                                   quaywire::IOLoop::factory());
    }
    {
      std::lock_guard lock(slot.mutex);
      // Published before `running` is set, so a stopSlot that sees `running` finds the server to
      // close.
      slot.server = server;
    }
    say(tag + "开始运行");
    slot.running = true;
    server->serve_forever();
    // serve_forever returns once close_all has been called from stopSlot.
    slot.running = false;
    say("已停止" + tag);
  } catch (...) {
    slot.running = false;
    report(std::string("Exception in thread ") + name);
  }
  // Cleared last, on every path, so the destructor's wait in stopSlot always ends.
  slot.alive = false;
}

void ServerControl::stopSlot(ServerSlot& slot, bool quiet) {
  const std::string tag = std::string("[FTP ") + slot.family + "]";
  if (slot.running) {
    if (!quiet) say(tag + "正在停止...");
    std::shared_ptr<quaywire::ThreadedFTPServer> server;
    {
      std::lock_guard lock(slot.mutex);
      server = slot.server;
    }
    // close_all makes serve_forever return, so the join below can finish.
    if (server) server->close_all();
    if (slot.thread.joinable()) slot.thread.join();
    if (!quiet) say(tag + "服务线程已退出\n");
    return;
  }
  if (!quiet) say("当前没有" + tag + "服务");
  // A thread that failed to start has ended on its own; one still starting is left alone.
  if (!slot.alive && slot.thread.joinable()) slot.thread.join();
  // The recursive call then either stops the now-running server or, when the thread has ended,
  // only joins it.
  if (quiet && slot.thread.joinable()) {
    // Destruction: it is about to serve, so wait for that and stop it.
    while (slot.alive && !slot.running) std::this_thread::yield();
    stopSlot(slot, true);
  }
}

// The IPv6 slot is stopped only while IPv6 is marked supported.
void ServerControl::closeServer() {
  stopSlot(v4_, false);
  if (isSupportdIPv6) stopSlot(v6_, false);
}

}  // namespace brimlet
