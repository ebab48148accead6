// The scripts of the scripted peer (peer/scripted_peer.cpp), shared by the
// peer and the Win32 tests that drive the library through the test driver.
//
// The peer is the test support's ScriptedDevice in its TCP form. A test
// chooses how it answers with a control request of its own, on its own
// connection to the device, and reads back what the device received; the
// library never sends these codes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sm::wintest {

// Input: a script name below; the log starts afresh. An unknown name fails
// with EINVAL.
inline constexpr std::uint32_t kCodeSelectScript = 0x222FF0;
// Output: every request received since the script was chosen, in the order
// handled, these control requests left out; each one as u32 LE code,
// outLength and inLength, then its input bytes.
inline constexpr std::uint32_t kCodeReadLog = 0x222FF4;
// Pulls the token and puts it back: every connection open now gets the
// removal notice, its pending requests fail with ENODEV (this one too) and
// it is closed; later connections find the token in again.
inline constexpr std::uint32_t kCodeRemoveToken = 0x222FF8;
// Handled by the test driver itself and never forwarded. Input: u32 n. The
// n-th exchange request (0x222050) the device receives from now on, on any
// connection, is not kept pending: the driver forwards it, waits for its
// reply and completes it before returning, so that DeviceIoControl returns
// at once (TRUE with the output, or FALSE with the error). 1 is the next
// exchange, 0 cancels a choice not used yet. Output, if 4 bytes are
// offered: u32, what was left of the previous choice (0 once it was used).
inline constexpr std::uint32_t kCodeCompleteAtOnce = 0x222FFC;
// Handled by the test driver itself and never forwarded. Output: u32, the
// number of removal-event registrations the driver holds now.
inline constexpr std::uint32_t kCodeCountRegistrations = 0x222FEC;

// The scripts. Every one answers the driver requests (registration,
// unregistration, the resets) with success unless it says otherwise.
//
// "token": an open frame (command 0) gets channel kChannel, a close frame
//   (command 1) success, a random frame (command 42) as many bytes as it
//   asks for, RandomByte(k, i) for the k-th random frame since the script
//   was chosen; any other frame success with no data.
// "failing": every exchange fails with EIO.
// "failing-pipe1": every exchange fails with EIO, and so does the reset of
//   pipe 1.
// "reversed": as "token", but the first random frame is answered only after
//   the second has arrived, so the two replies come in reverse order.
// "pkcs11": as "token", and also the queries a PKCS#11 module makes: the
//   version frame (command 3) gets kTokenVersion1 and kTokenVersion2 and a
//   zero word, the module status (4) kModuleStatus, the resource status (5)
//   kFreeWorkingKeys and kFreeRsaKeys; the basic key handles (14) fail with
//   kNoSuchKey and the certificate slots (43) are empty
//   (kEmptyCertificateSlot): a token without keys or certificates.
inline constexpr std::uint16_t kChannel = 7;
inline constexpr std::uint32_t kTokenVersion1 = 0x00020003;  // firmware 2.3
inline constexpr std::uint32_t kTokenVersion2 = 0x5EC0D011;  // the serial number
inline constexpr std::uint32_t kModuleStatus = 3u << 8;      // three PIN tries left
inline constexpr std::uint16_t kFreeWorkingKeys = 5;
inline constexpr std::uint16_t kFreeRsaKeys = 2;
inline constexpr std::uint16_t kNoSuchKey = 0x806A;
inline constexpr std::uint16_t kEmptyCertificateSlot = 0x836A;

constexpr std::uint8_t RandomByte(std::size_t frame, std::size_t i) {
  return static_cast<std::uint8_t>(frame * 31 + i * 7 + 1);
}

}  // namespace sm::wintest
