// secmodule_clients_bench: many client processes on one soft token.
//
//   secmodule_clients_bench [--smoke] [--clients=1,4,16,64,256] [--seconds=S (6)]
//                           [--repetitions=R] [--plot-data=FILE]
//
// For each number of clients and each load (small calls:
// SM_GetSecModuleStatus; streams: SM_EncryptUpdate of 64 KiB, AES-128-ECB)
// it starts that many processes at once, each with a library module and a
// connection of its own, lets them call for S seconds from a common start
// and collects every call's latency. Printed per row: the aggregate
// throughput, p50 and p99 latency per call, the slowest client's throughput
// over the fastest's, failed calls, and the service's descriptors and
// threads (/proc/<pid>/fd, /proc/<pid>/task) before, at their peak and
// after. Each row is run R times (3): median [lowest-highest]. The window
// is long against the scheduler's time slices: with 256 processes on a few
// CPUs, a 2 s window leaves the slowest client at 0.2-0.4 of the fastest
// by the slices alone, where 6 s gives 0.6-0.9 on the same machine.
//
// Channels: one user holds at most 8 of the token's 16 channels
// (docs/soft-token.md, "Channels belong to their owners"), and the table has
// 16 in all, so 256 clients cannot each hold one under any set of uids.
// This benchmark opens the user's 8 channels itself, logged in, each with a
// working key, and client i builds its module on channel i % 8 with
// SM_ImportDeviceHandle: every client has its own module and its own
// connection to the service (what the service's threading has to carry),
// and up to 32 share a channel. Token commands run one at a time under the
// token's lock whichever channel they name, so sharing one costs the token
// nothing; the streams use ECB, whose chunks do not depend on each other,
// so clients whose requests interleave on one channel's stream each get
// their own ciphertext (checked: every call's output equals the client's
// first).
//
// --smoke: 1 and 4 clients, 0.2 s, one repetition: checks that the paths
// work, says nothing about time. Exit status 1 when a call failed or the
// service's descriptors or threads did not return to their counts.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "results.h"
#include "secmodule/secmodule.h"
#include "support.h"

extern char** environ;

namespace {

using sm::bench::Spread;

constexpr std::size_t kChannels = 8;     // one user's share of the table
constexpr std::size_t kStreamBytes = 65536;
constexpr std::uint32_t kAes128 = 0x100;

std::uint64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// What a client writes to its result file: this header, then one u32
// latency in ns per call.
struct ClientResult {
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
  std::uint32_t firstFailure = 0;
};

// --- The client process ---------------------------------------------------------

int RunClient(std::uint32_t channel, std::uint32_t key, bool stream, std::uint64_t start, double seconds,
              const char* out) {
  ClientResult result;
  std::vector<std::uint32_t> latencies;
  latencies.reserve(stream ? 1u << 14 : 1u << 20);
  std::uint32_t h = 0;
  std::uint16_t rc = SM_ImportDeviceHandle(channel, &h);
  std::vector<std::uint8_t> in(kStreamBytes), first(kStreamBytes), output(kStreamBytes);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 131 + 7);
  if (rc == SM_OK && stream) rc = SM_EncryptInit(h, key, SM_CIPHER_ECB);
  if (rc == SM_OK && stream) rc = SM_EncryptUpdate(h, in.data(), kStreamBytes, first.data());
  if (rc != SM_OK) {
    result.failures = 1;
    result.firstFailure = rc;
  }
  const timespec at{static_cast<time_t>(start / 1000000000u), static_cast<long>(start % 1000000000u)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
  const std::uint64_t end = start + static_cast<std::uint64_t>(seconds * 1e9);
  std::uint32_t value = 0;
  for (std::uint64_t now = NowNs(); rc == SM_OK && now < end;) {
    const std::uint16_t r = stream ? SM_EncryptUpdate(h, in.data(), kStreamBytes, output.data())
                                   : SM_GetSecModuleStatus(h, &value);
    const std::uint64_t done = NowNs();
    latencies.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(done - now, UINT32_MAX)));
    ++result.calls;
    const bool wrong = stream && r == SM_OK && output != first;
    if (r != SM_OK || wrong) {
      if (result.failures++ == 0) result.firstFailure = wrong ? 0xFFFF : r;
    }
    now = done;
  }
  if (h != 0) SM_CloseSecModule(h);
  std::FILE* f = std::fopen(out, "wb");
  if (f == nullptr) return 1;
  std::fwrite(&result, sizeof result, 1, f);
  std::fwrite(latencies.data(), sizeof(std::uint32_t), latencies.size(), f);
  std::fclose(f);
  return 0;
}

// --- The parent -----------------------------------------------------------------

struct Options {
  bool smoke = false;
  std::vector<int> clients = {1, 4, 16, 64, 256};
  double seconds = 6;
  int repetitions = 3;
  std::string plotData;
} g;

std::size_t CountEntries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

struct ServiceCounts {
  std::size_t fds = 0, threads = 0;
};
ServiceCounts Counts(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return {CountEntries(base + "/fd"), CountEntries(base + "/task")};
}

// One run of `n` clients: its figures.
struct Run {
  double callsPerSecond = 0;  // aggregate
  double p50Us = 0, p99Us = 0;
  double fairness = 0;  // slowest client's calls / fastest's
  std::uint64_t calls = 0, failures = 0;
  std::uint32_t firstFailure = 0;
  ServiceCounts before, peak, after;
};

Run RunClients(const std::string& self, pid_t service, const std::filesystem::path& dir, int n, bool stream,
               const std::vector<std::uint32_t>& channels, const std::vector<std::uint32_t>& keys) {
  Run run;
  run.before = Counts(service);
  run.peak = run.before;
  // Far enough ahead for every process to be started and set up.
  const std::uint64_t start = NowNs() + 300000000u + static_cast<std::uint64_t>(n) * 4000000u;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const std::size_t c = static_cast<std::size_t>(i) % channels.size();
    std::vector<std::string> args = {self,
                                     "--client",
                                     std::to_string(channels[c]),
                                     std::to_string(keys[c]),
                                     stream ? "stream" : "small",
                                     std::to_string(start),
                                     std::to_string(g.seconds),
                                     (dir / ("client-" + std::to_string(i))).string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start a client");
    }
    pids.push_back(pid);
  }
  // The service's peak, sampled while the clients run.
  for (std::size_t left = pids.size(); left > 0;) {
    const ServiceCounts now = Counts(service);
    run.peak.fds = std::max(run.peak.fds, now.fds);
    run.peak.threads = std::max(run.peak.threads, now.threads);
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done > 0) {
      --left;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++run.failures;
      continue;
    }
    usleep(20000);
  }
  // The service ends a connection's thread when it sees the close: wait
  // (up to 5 s) for its counts to come back.
  for (int i = 0; i < 500; ++i) {
    run.after = Counts(service);
    if (run.after.fds <= run.before.fds && run.after.threads <= run.before.threads) break;
    usleep(10000);
  }
  std::vector<std::uint32_t> all;
  std::uint64_t fastest = 0, slowest = UINT64_MAX;
  for (int i = 0; i < n; ++i) {
    const std::filesystem::path file = dir / ("client-" + std::to_string(i));
    std::ifstream in(file, std::ios::binary);
    ClientResult r;
    if (!in.read(reinterpret_cast<char*>(&r), sizeof r)) {
      ++run.failures;
      continue;
    }
    std::vector<std::uint32_t> lat(r.calls);
    in.read(reinterpret_cast<char*>(lat.data()), static_cast<std::streamsize>(lat.size() * sizeof(std::uint32_t)));
    all.insert(all.end(), lat.begin(), lat.end());
    run.calls += r.calls;
    if (r.failures != 0 && run.firstFailure == 0) run.firstFailure = r.firstFailure;
    run.failures += r.failures;
    fastest = std::max(fastest, r.calls);
    slowest = std::min(slowest, r.calls);
    std::filesystem::remove(file);
  }
  run.callsPerSecond = static_cast<double>(run.calls) / g.seconds;
  run.fairness = fastest > 0 ? static_cast<double>(slowest) / static_cast<double>(fastest) : 0;
  if (!all.empty()) {
    auto at = [&](double q) {
      const std::size_t k = std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())));
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
      return all[k] / 1e3;
    };
    run.p50Us = at(0.50);
    run.p99Us = at(0.99);
  }
  return run;
}

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// "median [low-high]" with `decimals` digits after the point.
std::string Text(const Spread& s, int decimals) {
  char t[112];
  std::snprintf(t, sizeof t, "%.*f [%.*f-%.*f]", decimals, s.median, decimals, s.low, decimals, s.high);
  return t;
}

std::vector<int> ParseList(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p != '\0';) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0) out.push_back(static_cast<int>(v));
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "--client") == 0) {
    return RunClient(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                     static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                     std::strcmp(argv[4], "stream") == 0, std::strtoull(argv[5], nullptr, 10),
                     std::strtod(argv[6], nullptr), argv[7]);
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--smoke") == 0) {
      g.smoke = true;
    } else if (std::strncmp(a, "--clients=", 10) == 0) {
      g.clients = ParseList(a + 10);
    } else if (std::strncmp(a, "--seconds=", 10) == 0) {
      g.seconds = std::max(0.05, std::strtod(a + 10, nullptr));
    } else if (std::strncmp(a, "--repetitions=", 14) == 0) {
      g.repetitions = std::max(1, std::atoi(a + 14));
    } else if (std::strncmp(a, "--plot-data=", 12) == 0) {
      g.plotData = a + 12;
    } else {
      std::fprintf(stderr, "secmodule_clients_bench: unknown argument %s\n", a);
      return 2;
    }
  }
  if (g.smoke) {
    g.clients = {1, 4};
    g.seconds = 0.2;
    g.repetitions = 1;
  }
  bool failed = false;
  try {
    sm::bench::PrivateDir root("secmodule-clients");
    sm::bench::SoftToken token(SECMODULE_BENCH_SMTOKEND, root.path());
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The user's eight channels, logged in, each with a working key.
    std::vector<std::uint32_t> modules, channels, keys;
    for (std::size_t i = 0; i < kChannels; ++i) {
      std::uint32_t h = 0, channel = 0, key = 0;
      std::uint16_t rc = SM_OpenSecModule(&h, 0, 0);
      if (rc == SM_OK) rc = SM_Login(h, sm::bench::SoftToken::kPin);
      if (rc == SM_OK) rc = SM_GenerateKey(h, kAes128, &key);
      if (rc == SM_OK) rc = SM_GetDeviceHandle(h, &channel);
      if (rc != SM_OK) throw std::runtime_error("opening channel " + std::to_string(i) + ": " + std::to_string(rc));
      modules.push_back(h);
      channels.push_back(channel);
      keys.push_back(key);
    }
    std::printf("%s\n%s (before)\n", sm::bench::MachineLine().c_str(), sm::bench::LoadLine().c_str());
    std::printf("%d repetition(s) of %.1f s per row: median [lowest-highest]; clients share the user's %zu channels\n",
                g.repetitions, g.seconds, kChannels);
    std::printf("| %-7s | %7s | %-30s | %-26s | %-26s | %-18s | %6s | %-20s | %-20s |\n", "load", "clients",
                "aggregate", "p50 per call", "p99 per call", "slowest / fastest", "failed",
                "service fd before/peak/after", "threads before/peak/after");
    std::FILE* plot = g.plotData.empty() ? nullptr : std::fopen(g.plotData.c_str(), "w");
    if (plot != nullptr) {
      std::fprintf(plot,
                   "# clients  small_calls_per_s [median low high]  small_p99_us [median low high]"
                   "  stream_MBps [median low high]  stream_p99_us [median low high]\n");
    }
    for (int n : g.clients) {
      Spread figures[2][2];
      for (int kind = 0; kind < 2; ++kind) {
        const bool stream = kind == 1;
        std::vector<double> rate, p50, p99, fair;
        std::uint64_t failures = 0;
        std::uint32_t firstFailure = 0;
        Run last;
        bool leaked = false;
        for (int r = 0; r < g.repetitions; ++r) {
          last = RunClients(self, token.pid(), root.path(), n, stream, channels, keys);
          const double scale = stream ? kStreamBytes / 1e6 : 1;
          rate.push_back(last.callsPerSecond * scale);
          p50.push_back(last.p50Us);
          p99.push_back(last.p99Us);
          fair.push_back(last.fairness);
          failures += last.failures;
          if (firstFailure == 0) firstFailure = last.firstFailure;
          leaked |= last.after.fds > last.before.fds || last.after.threads > last.before.threads;
        }
        const Spread r = SpreadOf(rate), a = SpreadOf(p50), b = SpreadOf(p99), f = SpreadOf(fair);
        figures[kind][0] = r;
        figures[kind][1] = b;
        char fds[64], threads[64], failText[32];
        std::snprintf(fds, sizeof fds, "%zu/%zu/%zu", last.before.fds, last.peak.fds, last.after.fds);
        std::snprintf(threads, sizeof threads, "%zu/%zu/%zu", last.before.threads, last.peak.threads,
                      last.after.threads);
        std::snprintf(failText, sizeof failText, "%llu", static_cast<unsigned long long>(failures));
        std::printf("| %-7s | %7d | %-30s | %-26s | %-26s | %-18s | %6s | %-28s | %-25s |\n",
                    stream ? "64 KiB" : "small", n,
                    (Text(r, stream ? 1 : 0) + (stream ? " MB/s" : " /s")).c_str(),
                    (Text(a, 1) + " us").c_str(), (Text(b, 1) + " us").c_str(), Text(f, 2).c_str(),
                    failText, fds, threads);
        if (failures != 0) {
          std::fprintf(stderr, "secmodule_clients_bench: %llu failed call(s), the first returned %u\n",
                       static_cast<unsigned long long>(failures), firstFailure);
          failed = true;
        }
        if (leaked) {
          std::fprintf(stderr, "secmodule_clients_bench: the service kept descriptors or threads (%s, %s)\n", fds,
                       threads);
          failed = true;
        }
        std::fflush(stdout);
      }
      if (plot != nullptr) {
        std::fprintf(plot, "%d", n);
        for (auto& kind : figures) {
          for (const Spread& s : kind) std::fprintf(plot, "  %.3f %.3f %.3f", s.median, s.low, s.high);
        }
        std::fprintf(plot, "\n");
      }
    }
    if (plot != nullptr) std::fclose(plot);
    std::printf("%s (after)\n", sm::bench::LoadLine().c_str());
    for (std::uint32_t h : modules) SM_CloseSecModule(h);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secmodule_clients_bench: %s\n", e.what());
    return 1;
  }
  return failed ? 1 : 0;
}
