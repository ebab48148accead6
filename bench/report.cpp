#include "report.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bulk_rig.h"
#include "link_rig.h"
#include "names.h"
#include "options.h"
#include "rig.h"

namespace sm::bench {
namespace {

// The run whose figures the table and the plot data are made of.
const CollectingReporter* gReporter = nullptr;

const Result* Find(const std::string& name) { return gReporter != nullptr ? gReporter->Find(name) : nullptr; }

std::string Rate(double bytesPerSecond) {
  char s[32];
  std::snprintf(s, sizeof s, "%.1f MB/s", bytesPerSecond / 1e6);
  return s;
}
std::string Micros(double seconds) {
  char s[32];
  std::snprintf(s, sizeof s, "%.2f us", seconds * 1e6);
  return s;
}
std::string Ops(double perSecond) {
  char s[32];
  std::snprintf(s, sizeof s, "%.0f /s", perSecond);
  return s;
}

// A figure and how far it moved: "median (+-x%)", x half its spread.
std::string WithSpread(const std::string& text, const Spread& s) {
  char t[64];
  std::snprintf(t, sizeof t, "%s +-%.0f%%", text.c_str(), 50 * s.Relative());
  return t;
}

// One row. `ratio` carries its range over the repetitions; the verdict is
// "yes"/"no" only when the whole range is on one side of the goal.
void Row(const std::string& figure, const std::string& measured, const std::string& limit, const Ratio& ratio,
         const std::string& goal, const std::string& met) {
  char r[48];
  std::snprintf(r, sizeof r, "%.2f [%.2f-%.2f]", ratio.value, ratio.low, ratio.high);
  std::printf("| %-50s | %-21s | %-42s | %-17s | %-7s | %-5s |\n", figure.c_str(), measured.c_str(), limit.c_str(), r,
              goal.c_str(), met.c_str());
}
void Missing(const std::string& figure, const std::string& why) {
  std::printf("| %-50s | %-21s | %-42s | %-17s | %-7s | %-5s |\n", figure.c_str(), "n/a", why.c_str(), "-", "-", "-");
}

std::string GoalText(const char* op, double goal) {
  char t[16];
  std::snprintf(t, sizeof t, "%s %.2f", op, goal);
  return t;
}

// measured / limit of two rates; goal a minimum (0: none).
void RateRow(const std::string& figure, const std::string& name, const std::string& limitName,
             const std::string& limitLabel, double goal, bool bytes) {
  const Result* m = Find(name);
  const Result* l = Find(limitName);
  if (m == nullptr || l == nullptr) return Missing(figure, "not measured");
  const Spread& ms = bytes ? m->bytesPerSecond : m->itemsPerSecond;
  const Spread& ls = bytes ? l->bytesPerSecond : l->itemsPerSecond;
  if (ls.median <= 0) return Missing(figure, "not measured");
  const Ratio ratio = RatioOf(ms, ls);
  const auto text = [&](double v) { return bytes ? Rate(v) : Ops(v); };
  Row(figure, WithSpread(text(ms.median), ms), limitLabel + " " + WithSpread(text(ls.median), ls), ratio,
      goal > 0 ? GoalText(">=", goal) : "", goal > 0 ? Verdict(ratio, goal) : "-");
}
void ThroughputRow(const std::string& figure, const std::string& name, const std::string& limitName,
                   const std::string& limitLabel, double goal) {
  RateRow(figure, name, limitName, limitLabel, goal, true);
}
void OpsRow(const std::string& figure, const std::string& name, const std::string& limitName,
            const std::string& limitLabel, double goal) {
  RateRow(figure, name, limitName, limitLabel, goal, false);
}

// measured / limit of two times per iteration; goal a maximum (0: none).
void TimeRow(const std::string& figure, const std::string& name, const std::string& limitName,
             const std::string& limitLabel, double goal) {
  const Result* m = Find(name);
  const Result* l = Find(limitName);
  if (m == nullptr || l == nullptr || l->seconds.low <= 0) return Missing(figure, "not measured");
  const Ratio ratio{m->seconds.median / l->seconds.median, m->seconds.low / l->seconds.high,
                    m->seconds.high / l->seconds.low};
  Row(figure, WithSpread(Micros(m->seconds.median), m->seconds),
      limitLabel + " " + WithSpread(Micros(l->seconds.median), l->seconds), ratio,
      goal > 0 ? GoalText("<=", goal) : "", goal > 0 ? Verdict(ratio, goal, true) : "-");
}

// A ratio counted by a paired benchmark; `atMost` for time ratios.
void PairedRow(const std::string& figure, const std::string& name, const std::string& counter, double goal,
               bool atMost) {
  const Result* r = Find(name);
  if (r == nullptr || r->counters.count(counter) == 0) return Missing(figure, "not measured");
  const Spread& s = r->counters.at(counter);
  const Ratio ratio{s.median, s.low, s.high};
  Row(figure, "paired", "in the same rounds", ratio, goal > 0 ? GoalText(atMost ? "<=" : ">=", goal) : "",
      goal > 0 ? Verdict(ratio, goal, atMost) : "-");
}

// A row of one counted value (no spread: counted once, not timed).
void CountRow(const std::string& figure, const std::string& measured, const std::string& limit, double value,
              const std::string& goal, const std::string& met) {
  Row(figure, measured, limit, Ratio{value, value, value}, goal, met);
}

// A counter's median and half its spread, in `unit`, scaled by `scale`.
std::string CounterText(const Result& r, const char* counter, const char* unit, double scale = 1) {
  if (r.counters.count(counter) == 0) return "-";
  const Spread& s = r.counters.at(counter);
  char t[64];
  std::snprintf(t, sizeof t, "%.0f %s +-%.0f", s.median * scale, unit, (s.high - s.low) / 2 * scale);
  return t;
}

// 7: every paired/pkcs11 benchmark: the module's time against its SM_
// calls' (per call at most 1.05, bulk parts at least 0.95 of the rate),
// the module's CPU beyond theirs, and SoftHSM2's time beside it.
void Pkcs11Rows() {
  struct Op {
    std::string name;
    std::size_t bytes;  // 0: a call
  };
  std::vector<Op> ops = {{"C_Sign/RSA_PKCS", 0}, {"C_Sign/SHA256_RSA_PKCS", 0}, {"C_Verify/RSA_PKCS", 0},
                         {"C_Decrypt/RSA_PKCS", 0}};
  for (std::size_t bytes : Pkcs11Parts()) {
    for (const char* call : {"C_EncryptUpdate", "C_DecryptUpdate", "C_DigestUpdate"}) {
      ops.push_back({std::string(call) + "/" + std::to_string(bytes), bytes});
    }
  }
  ops.push_back({"C_GenerateRandom/16", 0});
  ops.push_back({"C_FindObjects", 0});
  for (const Op& op : ops) {
    const std::string name = "paired/pkcs11/" + op.name;
    const std::string figure = "7 pkcs11: " + op.name;
    const Result* r = Find(name);
    if (r == nullptr) {
      Missing(figure, "not measured");
      continue;
    }
    const std::string measured = CounterText(*r, "module_us", "us");
    const std::string cpu = "module CPU beyond SM_: " + CounterText(*r, "module_cpu_beyond_sm_ns", "ns");
    const bool digest = op.name.rfind("C_DigestUpdate", 0) == 0;
    const char* counter = op.bytes != 0 ? "rate_over_sm" : "module_over_sm";
    if (r->counters.count(counter) == 0) {
      // No SM_ call at all: the module's own CPU is the whole figure.
      Row(figure, measured, "no SM_ call; CPU " + CounterText(*r, "module_cpu_ns", "ns"), Ratio{}, "", "-");
      continue;
    }
    const Spread& s = r->counters.at(counter);
    const Ratio ratio{s.median, s.low, s.high};
    const double goal = op.bytes != 0 ? 0.95 : 1.05;
    Row(figure + (digest ? " / EVP_DigestUpdate" : " / SM_ calls"), measured, cpu, ratio,
        GoalText(op.bytes != 0 ? ">=" : "<=", goal), Verdict(ratio, goal, op.bytes == 0));
    if (r->counters.count("module_over_softhsm2") != 0) {
      const Spread& h = r->counters.at("module_over_softhsm2");
      Row("  time / SoftHSM2's (in process, no round trip)", "paired", "in the same rounds",
          Ratio{h.median, h.low, h.high}, "", "-");
    }
  }
}

}  // namespace

void PrintTable(const CollectingReporter& reporter) {
  gReporter = &reporter;
  std::printf("\nratio: median [lowest-highest over the repetitions]; met: yes/no when the whole range is on one\n"
              "side of the goal, noise when the goal lies inside it\n");
  std::printf("| %-50s | %-21s | %-42s | %-17s | %-7s | %-5s |\n", "figure", "measured", "limit (same run)", "ratio",
              "goal", "met");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(52, '-').c_str(), std::string(23, '-').c_str(),
              std::string(44, '-').c_str(), std::string(19, '-').c_str(), std::string(9, '-').c_str(),
              std::string(7, '-').c_str());

  // 1. Per call: time ratios, the goals maxima. Both limits have one
  // request in flight, as a single call has.
  TimeRow("1 per call: SM_GetSecModuleStatus", "overhead/SM_GetSecModuleStatus", "baseline/raw_ping_pong",
          "raw ping-pong", 1.15);
  TimeRow("  same frame, hand-framed, one in flight", "baseline/hand_framed_ping_pong", "baseline/raw_ping_pong",
          "raw ping-pong", 0);
  TimeRow("  library alone: SM_ call / hand-framed", "overhead/SM_GetSecModuleStatus",
          "baseline/hand_framed_ping_pong", "hand-framed", 1.05);
  if (const Result* call = Find("overhead/SM_GetSecModuleStatus");
      call != nullptr && call->counters.count("switches_per_iter") != 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", call->counters.at("switches_per_iter").median);
    CountRow("  context switches per call (calling thread)", text, "one wait for the reply: 1",
             call->counters.at("switches_per_iter").median, "", "-");
  }

  // 1p, 2p. The same ratios from the paired benchmarks: each repetition's
  // ratio is of figures measured side by side, so their range is the run's
  // own noise rather than the machine's drift between two benchmarks.
  PairedRow("1p per call, paired: SM_ call / raw ping-pong", "paired/per_call", "library_over_raw", 1.15, true);
  PairedRow("  SM_ call / hand-framed", "paired/per_call", "library_over_hand", 1.05, true);
  PairedRow("  hand-framed / raw ping-pong", "paired/per_call", "hand_over_raw", 0, true);
  for (const BulkUser& u : kBulkUsers) {
    PairedRow(std::string("2p bulk, paired: ") + u.name + " / hand-framed", PairedName(u.name), "library_over_hand",
              0.95, false);
    PairedRow("  / raw 2-in-flight stream", PairedName(u.name), "library_over_raw", 0.85, false);
    PairedRow("  token alone: hand-framed / raw", PairedName(u.name), "hand_over_raw", 0, false);
  }

  // 2c. Non-volatile writes against the commits their promise needs: one
  // durable commit (the store's kind, on its disk) per two chunks in flight.
  PairedRow("2c SM_WriteNonVolatile / durable-commit bound", "paired/nv_commit_bound", "library_over_bound", 0.9,
            false);
  PairedRow("  token alone: hand-framed / durable-commit bound", "paired/nv_commit_bound", "hand_over_bound", 0.9,
            false);
  TimeRow("  one durable commit / one fdatasync", "baseline/durable_commit", "baseline/fdatasync", "fdatasync", 0);

  // 2. Each bulk user against its own frames by hand and the raw stream.
  const std::string stream = RawStreamName(gOptions.bulkBytes, 2);
  for (const BulkUser& u : kBulkUsers) {
    ThroughputRow(std::string("2 bulk: ") + u.name + " / hand-framed", BulkName(u.name), TokenStreamName(u.name),
                  "hand-framed", 0.95);
    ThroughputRow("  / raw 2-in-flight stream", BulkName(u.name), stream, "raw 2-in-flight", 0.85);
    ThroughputRow("  token alone: hand-framed / raw", TokenStreamName(u.name), stream, "raw 2-in-flight", 0);
  }
  ThroughputRow("  raw stream, one in flight", RawStreamName(gOptions.bulkBytes, 1), stream, "raw 2-in-flight", 0);

  // 3. Pipelining under the link models.
  for (const LinkModel& model : LinkModels()) {
    const std::string figure = "3 link " + model.name + ": one transfer";
    ThroughputRow(figure + " / calls", LinkName(model, LinkMode::kOneTransfer), LinkName(model, LinkMode::kChunkCalls),
                  "2032-byte calls", 1.9);
    ThroughputRow(figure + " / link bound", LinkName(model, LinkMode::kOneTransfer),
                  LinkName(model, LinkMode::kHandFramed), "hand-framed 2-in-flight", 0.95);
    if (model.bytesPerSecond == 0) {
      PairedRow("3p   paired, every run: one transfer / link bound", PairedLinkName(model), "one_over_bound", 0.95,
                false);
      PairedRow("3p   paired, every run: one transfer / calls", PairedLinkName(model), "one_over_calls", 1.9, false);
    }
    if (const Result* hand = Find(LinkName(model, LinkMode::kHandFramed))) {
      const double nominal = model.BoundBytesPerSecond();
      Row("  link bound measured / nominal", WithSpread(Rate(hand->bytesPerSecond.median), hand->bytesPerSecond),
          "nominal " + Rate(nominal),
          Ratio{hand->bytesPerSecond.median / nominal, hand->bytesPerSecond.low / nominal,
                hand->bytesPerSecond.high / nominal},
          "", "-");
    }
  }

  // 4. RSA against OpenSSL in this process.
  OpsRow("4 RSA: SM_PrivateKeyCalc", "rsa/SM_PrivateKeyCalc", "rsa/openssl_private_1024", "OpenSSL", 0.75);
  OpsRow("  token alone: hand-framed private / OpenSSL", "rsa/hand_framed_private", "rsa/openssl_private_1024",
         "OpenSSL", 0);
  OpsRow("  library alone: SM_PrivateKeyCalc / hand-framed", "rsa/SM_PrivateKeyCalc", "rsa/hand_framed_private",
         "hand-framed", 0);
  // 4p. The same side by side with its bound: OpenSSL's private operation
  // plus one raw ping-pong of the calculation's frame sizes.
  PairedRow("4p RSA paired: SM_PrivateKeyCalc / OpenSSL+ping", "paired/rsa_private", "library_over_bound",
            0.9, false);
  PairedRow("  token alone: hand-framed / OpenSSL+ping", "paired/rsa_private", "hand_over_bound", 0, false);
  PairedRow("  library alone: SM_PrivateKeyCalc / hand-framed", "paired/rsa_private", "library_over_hand", 0, false);
  if (const Result* paired = Find("paired/rsa_private");
      paired != nullptr && paired->counters.count("openssl_us") != 0 && paired->counters.count("ping_pong_us") != 0) {
    const Spread& ossl = paired->counters.at("openssl_us");
    const Spread& ping = paired->counters.at("ping_pong_us");
    // Per operation, in microseconds; the ratio is OpenSSL's share of the bound.
    const double share = ossl.median / (ossl.median + ping.median);
    Row("  the bound: OpenSSL private, its share", WithSpread(Micros(ossl.median * 1e-6), ossl),
        "+ ping-pong " + WithSpread(Micros(ping.median * 1e-6), ping), Ratio{share, share, share}, "", "-");
  }
  OpsRow("4 RSA: SM_PublicKeyCalc", "rsa/SM_PublicKeyCalc", "rsa/openssl_public_1024", "OpenSSL", 0);
  OpsRow("  library alone: SM_PublicKeyCalc / hand-framed", "rsa/SM_PublicKeyCalc", "rsa/hand_framed_public",
         "hand-framed", 0);

  // 5. Allocations and copies per bulk run (counted once, the limits 0 and 1).
  for (const BulkUser& u : kBulkUsers) {
    const Result* r = Find(BulkName(u.name));
    if (r == nullptr || r->counters.count("allocs_per_run") == 0) {
      Missing(std::string("5 allocations per run: ") + u.name, "not measured");
      continue;
    }
    const double allocs = r->counters.at("allocs_per_run").median;
    CountRow(std::string("5 allocations per run: ") + u.name, std::to_string(static_cast<long>(allocs)), "0", allocs,
             "0", allocs == 0 ? "yes" : "no");
    // Not a time: a bulk run that allocates is a fault, in the smoke run too.
    if (allocs != 0) {
      std::fprintf(stderr, "secmodule_bench: %s allocated %.0f time(s) in one bulk run\n", u.name, allocs);
      gFailed = true;
    }
    const double copies = r->counters.at("transport_copy_per_chunk").median;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f chunks", copies);
    CountRow(std::string("  transport copies per chunk: ") + u.name, text,
             u.receives ? "socket buffer to slot: 1" : "none", copies, "", "-");
  }

  // 6. Scale: each thread count against one thread.
  for (int threads : {1, 2, 4, 8}) {
    ThroughputRow("6 scale: " + std::to_string(threads) + " thread(s), own modules", ScaleName(threads), ScaleName(1),
                  "1 thread", 0);
  }

  // 7. The PKCS#11 module against the SM_ calls it makes, paired.
  Pkcs11Rows();

  // SoftHSM2 for the matching operations: secmodule / SoftHSM2.
  ThroughputRow("SoftHSM2: AES-CBC 2032-byte updates", "match/SM_EncryptUpdate_2032", "match/softhsm2_aes_cbc_2032",
                "SoftHSM2", 0);
  OpsRow("SoftHSM2: RSA-1024 raw private", "rsa/SM_PrivateKeyCalc", "match/softhsm2_rsa_private_1024", "SoftHSM2", 0);
  OpsRow("SoftHSM2: RSA-1024 raw public", "rsa/SM_PublicKeyCalc", "match/softhsm2_rsa_public_1024", "SoftHSM2", 0);
  OpsRow("SoftHSM2: 16 random bytes", "match/SM_GenRandom_16", "match/softhsm2_random_16", "SoftHSM2", 0);
  std::fflush(stdout);
}

void WritePlotData(const CollectingReporter& reporter, const std::string& path) {
  gReporter = &reporter;
  std::ofstream out(path);
  out << "# bytes  library_two_in_flight  library_one_in_flight  raw_two_in_flight  raw_one_in_flight  (MB/s)\n";
  for (std::size_t chunks : SweepChunks()) {
    out << chunks * kChunk;
    for (const char* kind : {"library_two_in_flight", "library_one_in_flight", "raw_two_in_flight", "raw_one_in_flight"}) {
      const Result* r = Find(SweepName(kind, chunks));
      out << ' ' << (r != nullptr ? r->bytesPerSecond.median / 1e6 : 0.0);
    }
    out << '\n';
  }
}

}  // namespace sm::bench
