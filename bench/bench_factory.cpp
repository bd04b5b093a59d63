// The factory line: `talvox update sample.ekf --all` against 8 and 16 virtual
// cards in boot-ROM mode with the high-speed timing model, served on sockets
// by this program (so that the tool's CPU and memory are the tool's alone).
// The tool runs as a user runs it, in a child process.
//
//   bench_factory        (one iteration each; about half a minute)
//
// Counters per run:
//   wall_s            wall time of the child, from start to exit
//   one_card_device_s the timing model's device-bound time of one card (the
//                     longest of the N; they all do the same work)
//   wall_vs_device    wall_s / one_card_device_s (goal <= 1.10 for 8 cards)
//   cpu_share_pct     the child's user + system CPU / one_card_device_s
//                     (goal <= 5 % for 8 cards)
//   peak_rss_mib      the child's peak resident set (ru_maxrss)
//   memory_goal_mib   8 x (capacity + 4 KiB) + 16 MiB for 8 cards; N x ... for N
//   passed            cards whose job passed (N expected)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "card/card_servers.h"
#include "card/virtual_card.h"

namespace talvox {
namespace {

struct ServedLine {
  std::vector<std::unique_ptr<VirtualCard>> cards;
  std::vector<std::string> sockets;
  std::vector<std::thread> servers;
  std::atomic<bool> stop{false};

  ServedLine(const std::string& dir, int count) {
    std::atomic<int> ready{0};
    for (int k = 0; k < count; ++k) {
      VirtualCardConfig config;
      config.name = "card" + std::to_string(k + 1);
      config.startMode = CardStartMode::BootRom;
      config.timing = CardTimingModel::HighSpeed;
      cards.push_back(std::make_unique<VirtualCard>(config, SystemClock()));
      sockets.push_back(dir + "/c" + std::to_string(k + 1));
      std::filesystem::remove(sockets.back());
    }
    for (int k = 0; k < count; ++k) {
      servers.emplace_back([this, k, &ready] {
        std::string error;
        ServeCardOnSocket(*cards[k], sockets[k], stop, [&ready] { ready.fetch_add(1); }, &error);
      });
    }
    while (ready.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~ServedLine() {
    stop.store(true);
    for (std::thread& t : servers) t.join();
  }
};

void BM_FactoryAll(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string dir = std::filesystem::temp_directory_path().string() + "/talvox-bench-factory-" +
                          std::to_string(getpid());
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    ServedLine line(dir, count);
    std::vector<std::string> args = {TALVOX_CLI_PATH, "update", TALVOX_SAMPLE_EKF, "--all", "--json",
                                     "--log", dir + "/results.jsonl"};
    for (const std::string& socket : line.sockets) {
      args.push_back("--card");
      args.push_back(socket);
    }
    const std::string out = dir + "/out.json";
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      FILE* sink = std::freopen(out.c_str(), "w", stdout);
      (void)sink;
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    double device = 0;
    for (auto& card : line.cards) device = std::max(device, card->modeledDeviceUs() / 1e6);
    std::ifstream in(out);
    std::string text, lastLine;
    while (std::getline(in, text)) lastLine = text;
    const nlohmann::json last = nlohmann::json::parse(lastLine, nullptr, false);
    const int passed = last.is_object() ? last.value("passed", 0) : 0;
    if (passed != count) {
      state.SkipWithError("not every card passed");
      return;
    }
    const double capacity = line.cards.front()->flashCapacity();
    state.SetIterationTime(wall);
    state.counters["cards"] = count;
    state.counters["passed"] = passed;
    state.counters["wall_s"] = wall;
    state.counters["one_card_device_s"] = device;
    state.counters["wall_vs_device"] = wall / device;
    state.counters["cpu_share_pct"] = 100.0 * cpu / device;
    state.counters["peak_rss_mib"] = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
    state.counters["memory_goal_mib"] = (count * (capacity + 4096) + 16.0 * 1048576) / 1048576;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FactoryAll)->Arg(1)->Arg(8)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace talvox

BENCHMARK_MAIN();
