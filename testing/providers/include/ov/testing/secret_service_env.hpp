#pragma once
// A real Secret Service for tests: a private D-Bus session bus and a gnome-keyring daemon
// unlocked with a throw-away password, both started by the test and stopped at its end.
// Nothing of the user's own session is used.
//
//     class MyTest : public ov_testing::SecretServiceTest {};
//     TEST_F(MyTest, X) { start_keyring(); auto keys = store("app.orvane.test"); ... }
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "ov/core/sys/process.hpp"
#include "ov/providers/keychain.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov_testing {

class SecretServiceTest : public ::testing::Test {
 public:
  using Child = ov_core::sys::Child;
  using ProcessSpec = ov_core::sys::ProcessSpec;
  using Env = std::vector<std::pair<std::string, std::string>>;

 protected:
  void SetUp() override {
    for (auto name : {"home", "data", "cache", "run"}) std::filesystem::create_directory(dir_ / name);
    ::chmod((dir_ / "run").c_str(), 0700);
    bus_address_ = "unix:path=" + (dir_ / "bus").string();

    // A bus of our own with no activatable services, so that a missing Secret
    // Service stays missing instead of being started on demand.
    std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                        "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     << "<busconfig><type>session</type><listen>" << bus_address_
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>\n";
    ProcessSpec bus;
    bus.program = "dbus-daemon";
    bus.args = {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"};
    bus.capture_stdout = false;
    auto started = Child::spawn(bus);
    ASSERT_TRUE(started) << started.error();
    bus_.emplace(std::move(*started));
    ASSERT_TRUE(wait_until([&] { return bus_call({"org.freedesktop.DBus.GetId"}).has_value(); }))
        << "the session bus did not come up";
  }

  void TearDown() override {
    for (auto* child : {&keyring_, &bus_}) {
      if (!*child) continue;
      (*child)->kill(SIGTERM);
      (void)(*child)->wait();
      child->reset();
    }
  }

  void start_keyring() {
    ProcessSpec keyring;
    keyring.program = "gnome-keyring-daemon";
    keyring.args = {"--foreground", "--unlock", "--components=secrets"};
    keyring.env = session_env();
    keyring.env.insert(keyring.env.end(), {{"HOME", (dir_ / "home").string()},
                                           {"XDG_DATA_HOME", (dir_ / "data").string()},
                                           {"XDG_CACHE_HOME", (dir_ / "cache").string()},
                                           {"DISPLAY", ""}});
    keyring.stdin_pipe = true;
    keyring.capture_stdout = false;
    auto started = Child::spawn(keyring);
    ASSERT_TRUE(started) << started.error();
    keyring_.emplace(std::move(*started));
    // The password of the new "login" keyring; it must not be empty.
    ASSERT_TRUE(keyring_->write_stdin("throw-away-test-password"));
    keyring_->close_stdin();
    ASSERT_TRUE(wait_until([&] {
      auto reply = bus_call({"org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
      return reply && reply->find("boolean true") != std::string::npos;
    })) << "gnome-keyring did not take the Secret Service name: "
        << keyring_->stderr_bytes();
  }

  Env session_env() const { return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"XDG_RUNTIME_DIR", (dir_ / "run").string()}}; }

  ov_providers::keychain::SecretServiceKeyStore store(std::string service = "app.orvane.provider-keys.test") const {
    return ov_providers::keychain::SecretServiceKeyStore(
        ov_providers::keychain::SecretToolOptions{.service = std::move(service), .env = session_env()});
  }

  // A method call on the bus daemon; its printed reply, or nothing on failure.
  std::optional<std::string> bus_call(std::vector<std::string> method_and_args) const {
    ProcessSpec send;
    send.program = "dbus-send";
    send.args = {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus"};
    send.args.insert(send.args.end(), method_and_args.begin(), method_and_args.end());
    send.env = session_env();
    send.timeout = std::chrono::seconds(5);
    auto r = ov_core::sys::run(send);
    if (!r || !r->success()) return std::nullopt;
    return r->stdout_bytes;
  }

  // Readiness, not speed: polls for up to 20 seconds.
  static bool wait_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 400; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ov_testing::TempDir dir_;
  std::string bus_address_;
  std::optional<Child> bus_;
  std::optional<Child> keyring_;
};


}  // namespace ov_testing
