// One ServerControl on loopback for the desktop tests: its messages and error reports in one
// queue, its settings in a scratch directory with a shared folder, and the machine's addresses
// taken from `addresses` (tests change it to show other hosts).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/address_list.hpp"
#include "desktop/log_queue.hpp"
#include "desktop/server_control.hpp"
#include "desktop/settings.hpp"
#include "tests/desktop/temp_dir.hpp"

namespace brimlet::testing {

class ControlFixture : public ::testing::Test {
 protected:
  ControlFixture()
      : shared(temp / "shared"),
        settings((temp / "brimlet").string(), temp / "config"),
        control(settings) {
    std::filesystem::create_directory(shared);
    control.out = [this](std::string_view text) { output.put(text); };
    control.err = [this](std::string_view text) { output.put(text); };
    control.hostV4 = "127.0.0.1";
    control.hostV6 = "::1";
    control.addressSource = [this](int v4, int v6) {
      return buildTipsAndLinks(addresses, v4, v6);
    };
  }

  TempDir temp;
  std::filesystem::path shared;
  Settings settings;
  LogQueue output;
  std::vector<std::string> addresses = {"192.168.1.10"};
  ServerControl control;
};

}  // namespace brimlet::testing
