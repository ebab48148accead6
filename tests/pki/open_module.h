// A module opened through the exports on a scripted device, in a private
// device directory, with helpers to read the exchange frames it sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "secmodule/secmodule.h"
#include "support/scripted_device.h"
#include "support/temp_device_dir.h"

namespace sm::test {

inline std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

class OpenModuleTest : public testing::Test {
 protected:
  // Not a small number, so that it cannot be mistaken for another field.
  static constexpr std::uint16_t kChannel = 0x1234;

  void SetUp() override {
    device_.Push(Reply::Ok(Frame(0, 2, {kChannel & 0xFF, kChannel >> 8})));
    ASSERT_EQ(SM_OpenSecModule(&handle_, 0, 0), SM_OK);
    opened_ = device_.RequestCount();
  }
  void TearDown() override { SM_CloseSecModule(handle_); }

  // The requests made since the module was opened.
  std::vector<Request> RequestsSinceOpen() const {
    std::vector<Request> all = device_.Requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(opened_), all.end()};
  }
  // The one exchange request made since the module was opened (a test
  // failure when there is not exactly one).
  Request OnlyExchange() const {
    std::vector<Request> exchanges;
    for (const Request& r : RequestsSinceOpen()) {
      if (r.code == kCodeExchange) exchanges.push_back(r);
    }
    EXPECT_EQ(exchanges.size(), 1u);
    return exchanges.empty() ? Request{} : exchanges.front();
  }
  // True when the requests since opening include the channel reset with
  // which every failed exchange is followed.
  bool Recovered() const {
    for (const Request& r : RequestsSinceOpen()) {
      if (r.code == kCodeResetChannel) return true;
    }
    return false;
  }
  // A second module on channel 0: it exists but is not open.
  std::uint32_t NotOpenModule() {
    std::uint32_t handle = 0;
    EXPECT_EQ(SM_ImportDeviceHandle(0, &handle), SM_OK);
    notOpen_ = handle;
    return handle;
  }

  TempDeviceDir dir_;
  ScriptedDevice device_{dir_.path()};
  std::uint32_t handle_ = 0;
  std::size_t opened_ = 0;

 private:
  struct Closer {
    std::uint32_t& handle;
    ~Closer() { SM_CloseSecModule(handle); }
  };
  std::uint32_t notOpen_ = 0;
  Closer closeNotOpen_{notOpen_};
};

}  // namespace sm::test
