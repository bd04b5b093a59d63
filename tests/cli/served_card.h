// A card served by `talvox card serve` in another process, for the tests that
// run the command line; stopped on every way out of the test. With a count
// of N the one process serves N cards, on the socket's name with -1 to -N.
// A Unix socket's path holds at most 107 bytes: in a checkout deep enough for
// the test folder to pass that, the sockets go to a short folder of their own
// under /tmp (the state files stay in the test's folder).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace talvox::test {

class ServedCard {
 public:
  // Serves on `dir`/`socketName` with the serve command's `options`; the card
  // keeps its state in `dir`/`socketName`.state, written when it stops.
  ServedCard(const std::string& dir, const std::string& options,
             const std::string& socketName = "card.sock", int count = 1)
      : socket_(SocketPath(dir, socketName, count)), state_(dir + "/" + socketName + ".state"),
        count_(count) {
    std::string pidText;
    if (RunCommand(std::string(TALVOX_CLI_PATH) + " card serve --socket " + Quote(socket_) +
                       " --state " + Quote(state_) + " --count " + std::to_string(count) + " " +
                       options + " >/dev/null 2>&1 & echo $!",
                   &pidText) == 0) {
      pid_ = std::atoi(pidText.c_str());
    }
    for (int i = 0; pid_ > 0 && i < 200 && !std::filesystem::exists(socket(count_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServedCard() {
    Stop();
    if (!shortDir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(shortDir_, ignored);
    }
  }
  // Ends the server and waits until it has saved its state and gone.
  void Stop() {
    if (pid_ <= 0) return;
    RunCommand("kill " + std::to_string(pid_) + " 2>/dev/null", nullptr);
    for (int i = 0; i < 250 && std::filesystem::exists(socket(count_)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = 0;
  }
  bool ready() const { return pid_ > 0 && std::filesystem::exists(socket(count_)); }
  int pid() const { return pid_; }
  const std::string& socket() const { return socket_; }
  const std::string& state() const { return state_; }
  std::string option() const { return " --card " + Quote(socket_); }
  // Card k (1-based) of a server of several.
  std::string socket(int k) const { return count_ == 1 ? socket_ : socket_ + "-" + std::to_string(k); }
  std::string state(int k) const { return count_ == 1 ? state_ : state_ + "-" + std::to_string(k); }
  // --card for every card of the server.
  std::string options() const {
    std::string text;
    for (int k = 1; k <= count_; ++k) text += " --card " + Quote(socket(k));
    return text;
  }

 private:
  static std::string Quote(const std::string& s) { return "'" + s + "'"; }
  std::string SocketPath(const std::string& dir, const std::string& name, int count) {
    const std::string path = dir + "/" + name;
    const size_t suffix = count == 1 ? 0 : 1 + std::to_string(count).size();
    if (path.size() + suffix <= 107) return path;
    char shortDir[] = "/tmp/tvx-XXXXXX";
    if (!mkdtemp(shortDir)) return path;
    shortDir_ = shortDir;
    return shortDir_ + "/" + name;
  }
  std::string shortDir_;  // first: SocketPath sets it while socket_ is made
  std::string socket_;
  std::string state_;
  int count_ = 1;
  int pid_ = 0;
};

}  // namespace talvox::test
