// The model of lifecycle_model.h on Linux: sm_probe processes ended with
// SIGKILL, against the scripted device in this process.
// SM_MODEL_SEQUENCES sets the number of sequences (default 300),
// SM_MODEL_FIRST_SEED the first seed (default 1).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lifecycle_model.h"
#include "platform/linux/object_files.h"
#include "probe_client.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace {

using sm::test::Frame;
using sm::test::Probe;
using sm::test::Reply;
using sm::test::Request;
using sm::test::ScriptedDevice;
namespace model = sm::test::model;

class PosixProbe : public model::ProbeProcess {
 public:
  void Send(const std::string& command) override { probe_.Send(command); }
  std::string Receive() override { return probe_.Receive(); }
  void Kill() override { probe_.Kill(); }

 private:
  Probe probe_;
};

class PosixPlatform : public model::ModelPlatform {
 public:
  PosixPlatform() {
    device_.SetHandler([this](const Request& r) -> std::optional<Reply> {
      if (r.code != sm::test::kCodeExchange || r.input.size() < 2 || (r.input[0] | r.input[1] << 8) != 0) {
        return std::nullopt;
      }
      const unsigned channel = nextChannel_++;
      return Reply::Ok(Frame(0, 2, {static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(channel >> 8)}));
    });
  }

  std::unique_ptr<model::ProbeProcess> StartProbe() override { return std::make_unique<PosixProbe>(); }
  bool inserted() const override { return device_.inserted(); }
  void Remove() override { device_.Remove(); }
  void Insert() override { device_.Insert(); }
  std::size_t Registrations() override { return device_.RegisteredEvents().size(); }
  const char* name() const override { return "the removal event"; }

  std::uint64_t CountedIn() override {
    sm::platform::linux_backend::SharedSegment segment;
    std::uint64_t held = 0;
    if (segment.Open(dir_.path(), "TARNO012", 260) != 0 ||
        sm::platform::linux_backend::CountHeldSlots(segment.fd(), sm::platform::linux_backend::kCounterFirstSlot,
                                            sm::platform::linux_backend::kCounterSlotCount, held) != 0) {
      return ~std::uint64_t{0};
    }
    return held;
  }

  // The kernel drops a killed process's locks a moment after waitpid has
  // reported it (the last references to its files go after the process is
  // reaped), so the count is looked at until it agrees with the model.
  // Gives up after a bounded number of looks; the check then fails.
  void Settle(std::size_t openModules) override {
    for (int i = 0; i < 100000 && CountedIn() != openModules; ++i) std::this_thread::yield();
    ASSERT_EQ(CountedIn(), openModules) << "the killed process's modules stop counting";
  }

 private:
  sm::test::TempDeviceDir dir_;
  ScriptedDevice device_{dir_.path()};
  unsigned nextChannel_ = 7;
};

TEST(LifecycleModelTest, RandomSequencesAcrossProcessesLoseNoNoticeAndLeaveNoRegistration) {
  const unsigned sequences = model::EnvOr("SM_MODEL_SEQUENCES", 300);
  const unsigned first = model::EnvOr("SM_MODEL_FIRST_SEED", 1);
  // One device per sequence, as each sequence starts from nothing.
  model::Figures figures;
  for (unsigned seed = first; seed < first + sequences && !HasFatalFailure(); ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    PosixPlatform platform;
    model::Model(platform, figures, seed).Run();
  }
  figures.Print("linux");
  model::CheckFigures(figures, sequences);
}

}  // namespace
