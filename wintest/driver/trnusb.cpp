// trnusb.sys: a test driver for Wine that stands in for the token's driver.
//
// It creates \Device\trnusb-0 with the link \DosDevices\trnusb-0. Each file
// opened on it is one loopback TCP connection to a peer (the port is the
// REG_DWORD PeerPort under the driver's service key, read at each open),
// opened with the handshake of devsvc/tcp_bridge.h, in which both sides
// prove the REG_BINARY PeerSecret beside it without sending it, then the
// peer's admission reply; no secret, a peer that does not prove it (a
// process that took the port: it gets the driver's nonce and nothing
// else), or a peer that does not admit the connection (the token is out),
// and the open fails.
// Every DeviceIoControl request is kept pending and forwarded to the peer as
// a request message; a worker thread reads the peer's replies and completes
// each request when its reply arrives, in whatever order the peer answers.
// The message formats are those of devsvc/wire_format.h; see README.md for
// the removal notice the peer may send on the same stream.
//
// Registration requests carry the caller's 4-byte handle of an event: the
// driver duplicates it into its own handle table, keeps the registration,
// and sets the event when a removal notice arrives. A registration is the
// device's, not the file's or the process's: it lasts until an
// unregistration names the same event object, through any process's handle
// of it, or until a removal.
//
// Only ntoskrnl.exe, hal.dll and ws2_32.dll are imported: Wine loads a
// driver that imports kernel32.dll or ntdll.dll as an ordinary DLL. Calling
// ws2_32 from a driver works only under Wine (winedevice.exe is a user
// process); a driver for Windows would use Winsock Kernel.
// mingw's wdm.h defines two interlocked intrinsics that intrin.h has
// already declared, which C++ rejects: its copies are renamed here.
#include <intrin.h>
#define InterlockedBitTestAndSet InterlockedBitTestAndSet_wdm
#define InterlockedBitTestAndReset InterlockedBitTestAndReset_wdm
#include <ntifs.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset

#include <cstdint>

#include "devsvc/tcp_bridge.h"
#include "devsvc/wire_format.h"
#include "device_script.h"
#include "peer_script.h"

namespace {

namespace ws {
// The few Winsock declarations the driver needs; winsock2.h cannot be used
// beside the DDK headers.
using Socket = UINT_PTR;
constexpr Socket kInvalidSocket = ~static_cast<Socket>(0);
constexpr int kAfInet = 2;
constexpr int kSockStream = 1;
constexpr int kIpprotoTcp = 6;
constexpr int kTcpNoDelay = 1;
constexpr int kShutdownBoth = 2;

struct WsaData {
  USHORT wVersion;
  USHORT wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  USHORT iMaxSockets;
  USHORT iMaxUdpDg;
  char* lpVendorInfo;
};

struct SockaddrIn {
  short sin_family;
  USHORT sin_port;
  ULONG sin_addr;
  char sin_zero[8];
};
}  // namespace ws

extern "C" {
int __stdcall WSAStartup(USHORT version, ws::WsaData* data);
int __stdcall WSACleanup();
ws::Socket __stdcall socket(int af, int type, int protocol);
int __stdcall connect(ws::Socket s, const void* name, int namelen);
int __stdcall send(ws::Socket s, const char* buf, int len, int flags);
int __stdcall recv(ws::Socket s, char* buf, int len, int flags);
int __stdcall shutdown(ws::Socket s, int how);
int __stdcall closesocket(ws::Socket s);
int __stdcall setsockopt(ws::Socket s, int level, int optname, const char* optval, int optlen);
}

constexpr ULONG kPoolTag = 'usnT';
// A reply with this tag is the peer's removal notice: set every registered
// event and forget the registrations.
using sm::devsvc::kRemovalNoticeTag;
constexpr std::uint32_t kErrnoNoDevice = 19;
constexpr std::uint32_t kErrnoIo = 5;
constexpr std::uint32_t kErrnoInvalid = 22;

// One forwarded request: pending until its reply arrives. `irp` is null once
// the request has been cancelled; the entry stays in the list as a tombstone
// so that its late reply is recognised and dropped. A request completed at
// once has `done` set: its dispatch routine waits on it for the result,
// then completes the IRP and frees the entry itself (such a request has no
// cancel routine).
struct Pending {
  LIST_ENTRY link;
  std::uint32_t tag;
  std::uint32_t code;
  std::uint32_t outLength;
  bool inList;
  PIRP irp;
  // Registration: the driver's duplicate of the caller's event, kept once
  // the peer accepts it.
  HANDLE event;
  HANDLE pid;
  ULONG userHandle;
  KEVENT* done;
  NTSTATUS doneStatus;
  ULONG_PTR doneInformation;
};

// One open file: its connection to the peer and its requests in flight.
struct FileContext {
  ws::Socket socket;
  LIST_ENTRY pending;
  std::uint32_t nextTag;
  bool broken;             // the connection ended or misbehaved: requests fail at once
  bool closing;            // IRP_MJ_CLOSE ended the connection
  KMUTEX sendMutex;        // one request message on the stream at a time
  HANDLE worker;
  std::uint8_t* replyBuffer;  // kMaxLength bytes for the output of one reply
};

// A registered event, device-wide: removal sets them all.
struct Registration {
  LIST_ENTRY link;
  HANDLE event;  // the driver's own handle (OBJ_KERNEL_HANDLE)
  PVOID object;  // the event object, referenced; null if it could not be
  HANDLE pid;    // the registering process and its handle, which name the
  ULONG userHandle;  // registration when the object is not known
};

// The object behind one of the driver's own handles, referenced, or null.
PVOID ReferenceObject(HANDLE handle) {
  PVOID object = nullptr;
  if (!handle || !NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr))) return nullptr;
  return object;
}

void FreeRegistration(Registration* r) {
  if (r->object) ObDereferenceObject(r->object);
  ZwClose(r->event);
  ExFreePoolWithTag(r, kPoolTag);
}

// Guards every file's `pending`, `nextTag`, `broken` and `closing`, and the
// entries' `irp` and `inList`: one lock for all files, so that a cancel
// routine needs nothing of the file its request was made on.
KSPIN_LOCK gPendingLock;
KSPIN_LOCK gRegistrationLock;
LIST_ENTRY gRegistrations;
UNICODE_STRING gServiceKey;  // the driver's registry path, for the peer port
PDEVICE_OBJECT gDevice;
// Exchange requests still to come before the one completed at once; 0 for
// none. Guarded by gPendingLock.
std::uint32_t gAtOnceCountdown;

UNICODE_STRING Literal(PCWSTR text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

NTSTATUS StatusOfErrno(std::uint32_t error) {
  switch (error) {
    case 0: return STATUS_SUCCESS;
    case kErrnoNoDevice: return STATUS_DEVICE_DOES_NOT_EXIST;
    case kErrnoIo: return STATUS_IO_DEVICE_ERROR;
    case kErrnoInvalid: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;
  }
}

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void FreePending(Pending* p) {
  if (p->event) ZwClose(p->event);
  ExFreePoolWithTag(p, kPoolTag);
}

// Called with gPendingLock held: takes `p` out of the list and returns
// its IRP for the caller to complete, or null when there is none to
// complete (a tombstone, or a cancel routine already on its way, which then
// completes the IRP and frees the entry). `*freeEntry` says whether the
// caller frees `p`.
PIRP TakeLocked(Pending* p, bool* freeEntry) {
  RemoveEntryList(&p->link);
  p->inList = false;
  PIRP irp = p->irp;
  if (irp && !p->done && IoSetCancelRoutine(irp, nullptr) == nullptr) {
    *freeEntry = false;
    return nullptr;
  }
  *freeEntry = true;
  return irp;
}

// Ends a request taken from the list: completes its IRP, or hands the
// result of one completed at once to the dispatch routine waiting for it,
// which then owns the entry. True when the caller frees the entry.
bool Finish(Pending* p, NTSTATUS status, ULONG_PTR information) {
  if (p->done) {
    p->doneStatus = status;
    p->doneInformation = information;
    KeSetEvent(p->done, IO_NO_INCREMENT, FALSE);
    return false;
  }
  Complete(p->irp, status, information);
  return true;
}

// Fails every request in flight on `file` and refuses further ones.
void Break(FileContext* file, NTSTATUS status) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KIRQL irql;
  KeAcquireSpinLock(&gPendingLock, &irql);
  file->broken = true;
  while (!IsListEmpty(&file->pending)) {
    auto* p = CONTAINING_RECORD(file->pending.Flink, Pending, link);
    bool freeEntry = false;
    PIRP irp = TakeLocked(p, &freeEntry);
    if (freeEntry) {
      p->irp = irp;
      InsertTailList(&taken, &p->link);
    }
  }
  KeReleaseSpinLock(&gPendingLock, irql);
  while (!IsListEmpty(&taken)) {
    auto* p = CONTAINING_RECORD(RemoveHeadList(&taken), Pending, link);
    if (p->irp && !Finish(p, status, 0)) continue;
    FreePending(p);
  }
}

void SetRegisteredEvents() {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KIRQL irql;
  KeAcquireSpinLock(&gRegistrationLock, &irql);
  while (!IsListEmpty(&gRegistrations)) InsertTailList(&taken, RemoveHeadList(&gRegistrations));
  KeReleaseSpinLock(&gRegistrationLock, irql);
  while (!IsListEmpty(&taken)) {
    auto* r = CONTAINING_RECORD(RemoveHeadList(&taken), Registration, link);
    ZwSetEvent(r->event, nullptr);
    FreeRegistration(r);
  }
}

// Drops the first registration of the event object `object`; when either
// object is not known, the first one made by (pid, userHandle).
void DropRegistration(PVOID object, HANDLE pid, ULONG userHandle) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KIRQL irql;
  KeAcquireSpinLock(&gRegistrationLock, &irql);
  for (PLIST_ENTRY e = gRegistrations.Flink; e != &gRegistrations;) {
    auto* r = CONTAINING_RECORD(e, Registration, link);
    e = e->Flink;
    const bool match = object && r->object ? r->object == object : r->pid == pid && r->userHandle == userHandle;
    if (match) {
      RemoveEntryList(&r->link);
      InsertTailList(&taken, &r->link);
      break;
    }
  }
  KeReleaseSpinLock(&gRegistrationLock, irql);
  while (!IsListEmpty(&taken)) {
    FreeRegistration(CONTAINING_RECORD(RemoveHeadList(&taken), Registration, link));
  }
}

// The number of registrations held now.
ULONG CountRegistrations() {
  ULONG n = 0;
  KIRQL irql;
  KeAcquireSpinLock(&gRegistrationLock, &irql);
  for (PLIST_ENTRY e = gRegistrations.Flink; e != &gRegistrations; e = e->Flink) ++n;
  KeReleaseSpinLock(&gRegistrationLock, irql);
  return n;
}

bool ReceiveAll(ws::Socket s, std::uint8_t* out, std::uint32_t length) {
  while (length > 0) {
    int n = recv(s, reinterpret_cast<char*>(out), static_cast<int>(length), 0);
    if (n <= 0) return false;
    out += n;
    length -= static_cast<std::uint32_t>(n);
  }
  return true;
}

bool SendAll(ws::Socket s, const std::uint8_t* data, std::uint32_t length) {
  while (length > 0) {
    int n = send(s, reinterpret_cast<const char*>(data), static_cast<int>(length), 0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::uint32_t>(n);
  }
  return true;
}

void* OutputBuffer(PIRP irp, ULONG code) {
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: return irp->AssociatedIrp.SystemBuffer;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      return irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
    default: return irp->UserBuffer;
  }
}

// Handles one reply. False when the connection must be treated as broken
// (a tag that matches no request in flight, or more output than offered).
bool Deliver(FileContext* file, const sm::devsvc::ReplyHeader& reply, const std::uint8_t* output) {
  Pending* found = nullptr;
  PIRP irp = nullptr;
  bool freeEntry = false;
  KIRQL irql;
  KeAcquireSpinLock(&gPendingLock, &irql);
  for (PLIST_ENTRY e = file->pending.Flink; e != &file->pending; e = e->Flink) {
    auto* p = CONTAINING_RECORD(e, Pending, link);
    if (p->tag == reply.tag) {
      found = p;
      break;
    }
  }
  if (found && reply.outLength <= found->outLength) irp = TakeLocked(found, &freeEntry);
  KeReleaseSpinLock(&gPendingLock, irql);
  if (!found || reply.outLength > found->outLength) return false;
  if (!freeEntry) return true;  // the cancel routine completes it

  NTSTATUS status = StatusOfErrno(reply.error);
  if (irp) {
    if (found->code == sm::devsvc::kIoctlRegister && NT_SUCCESS(status)) {
      auto* r = static_cast<Registration*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Registration), kPoolTag));
      if (r) {
        r->event = found->event;
        r->object = ReferenceObject(found->event);
        r->pid = found->pid;
        r->userHandle = found->userHandle;
        found->event = nullptr;
        KeAcquireSpinLock(&gRegistrationLock, &irql);
        InsertTailList(&gRegistrations, &r->link);
        KeReleaseSpinLock(&gRegistrationLock, irql);
      } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
    ULONG_PTR copied = 0;
    if (NT_SUCCESS(status) && reply.outLength > 0) {
      void* out = OutputBuffer(irp, found->code);
      if (out) {
        RtlCopyMemory(out, output, reply.outLength);
        copied = reply.outLength;
      } else {
        status = STATUS_INSUFFICIENT_RESOURCES;
      }
    }
    if (!Finish(found, status, copied)) return true;
  }
  FreePending(found);
  return true;
}

// The worker of one file: reads replies until the connection ends.
VOID NTAPI ReplyWorker(PVOID context) {
  auto* file = static_cast<FileContext*>(context);
  for (;;) {
    sm::devsvc::ReplyHeader::Bytes bytes;
    if (!ReceiveAll(file->socket, bytes.data(), bytes.size())) break;
    sm::devsvc::ReplyHeader reply = sm::devsvc::DecodeReplyHeader(bytes);
    if (reply.outLength > sm::devsvc::kMaxLength) break;
    if (!ReceiveAll(file->socket, file->replyBuffer, reply.outLength)) break;
    if (reply.tag == kRemovalNoticeTag) {
      SetRegisteredEvents();
      continue;
    }
    bool delivered = Deliver(file, reply, file->replyBuffer);
    // The output may be plaintext or key material.
    RtlSecureZeroMemory(file->replyBuffer, reply.outLength);
    if (!delivered) break;
  }
  // Nothing more will be answered on this connection.
  shutdown(file->socket, ws::kShutdownBoth);
  KIRQL irql;
  KeAcquireSpinLock(&gPendingLock, &irql);
  bool closing = file->closing;
  KeReleaseSpinLock(&gPendingLock, irql);
  Break(file, closing ? STATUS_CANCELLED : STATUS_DEVICE_DOES_NOT_EXIST);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID NTAPI CancelPending(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  // Only the entry is touched here, never its file: the file may be closing.
  auto* p = static_cast<Pending*>(irp->Tail.Overlay.DriverContext[0]);
  KIRQL irql;
  KeAcquireSpinLock(&gPendingLock, &irql);
  p->irp = nullptr;  // a tombstone while it stays in the list
  bool freeEntry = !p->inList;
  KeReleaseSpinLock(&gPendingLock, irql);
  if (freeEntry) FreePending(p);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Reads the value `name` of type `type` and exactly `size` bytes from the
// driver's service key into `out`.
bool ReadServiceValue(PCWSTR name, ULONG type, void* out, ULONG size) {
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &gServiceKey, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return false;
  UNICODE_STRING valueName = Literal(name);
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sm::devsvc::kSecretSize];
  } value;
  ULONG length = 0;
  NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, &value, sizeof value, &length);
  ZwClose(key);
  const bool ok = NT_SUCCESS(status) && value.info.Type == type && value.info.DataLength == size;
  if (ok) RtlCopyMemory(out, value.info.Data, size);
  RtlSecureZeroMemory(&value, sizeof value);
  return ok;
}

// A nonce for the handshake. The kernel of Wine 8.0 offers no random source
// a driver can call (ksecdd's BCryptGenRandom is a stub), so the nonce is
// HMAC-SHA256 keyed with the secret over a value no open repeats: a count
// of the opens since the driver loaded, the system time, the interrupt time
// and the cycle counter. Without the secret nobody can tell it from random
// bytes or predict the next one, which is all the handshake needs of it:
// that nobody can obtain the service's proof for it in advance.
void NewNonce(const std::uint8_t secret[sm::devsvc::kSecretSize], std::uint8_t nonce[sm::devsvc::kNonceSize]) {
  static volatile LONG opens = 0;
  struct {
    LONG open;
    LARGE_INTEGER systemTime;
    ULONGLONG interruptTime;
    unsigned long long cycles;
  } unique{};
  unique.open = InterlockedIncrement(&opens);
  KeQuerySystemTime(&unique.systemTime);
  unique.interruptTime = KeQueryInterruptTime();
  unique.cycles = __rdtsc();
  static constexpr char kLabel[] = "trnusb nonce";
  sm::devsvc::HmacSha256 mac(secret, sm::devsvc::kSecretSize);
  mac.Update(reinterpret_cast<const std::uint8_t*>(kLabel), sizeof kLabel);
  mac.Update(reinterpret_cast<const std::uint8_t*>(&unique), sizeof unique);
  mac.Final(nonce);
}

// The client's side of the handshake (devsvc/tcp_bridge.h): the hello, the
// service's challenge, which must prove the secret before anything more is
// sent, the answer, then the peer's admission reply with error 0. The
// secret and the proofs leave the stack wiped.
bool Handshake(ws::Socket s) {
  std::uint8_t secret[sm::devsvc::kSecretSize];
  if (!ReadServiceValue(L"PeerSecret", REG_BINARY, secret, sizeof secret)) return false;
  std::uint8_t nonce[sm::devsvc::kNonceSize], hello[sm::devsvc::kHelloSize];
  std::uint8_t challenge[sm::devsvc::kChallengeSize], answer[sm::devsvc::kAnswerSize];
  NewNonce(secret, nonce);
  sm::devsvc::MakeHello(nonce, sm::devsvc::kRoleDevice, hello);
  const bool proved = SendAll(s, hello, sizeof hello) && ReceiveAll(s, challenge, sizeof challenge) &&
                      sm::devsvc::AnswerChallenge(secret, hello, challenge, answer);
  RtlSecureZeroMemory(secret, sizeof secret);
  const bool answered = proved && SendAll(s, answer, sizeof answer);
  RtlSecureZeroMemory(answer, sizeof answer);
  RtlSecureZeroMemory(challenge, sizeof challenge);
  sm::devsvc::ReplyHeader::Bytes bytes;
  if (!answered || !ReceiveAll(s, bytes.data(), bytes.size())) return false;
  const sm::devsvc::ReplyHeader admission = sm::devsvc::DecodeReplyHeader(bytes);
  return admission.tag == sm::devsvc::kAdmissionTag && admission.error == 0 && admission.outLength == 0;
}

ws::Socket ConnectToPeer() {
  ULONG port = 0;
  if (!ReadServiceValue(L"PeerPort", REG_DWORD, &port, sizeof port) || port == 0 || port > 0xFFFF) {
    return ws::kInvalidSocket;
  }
  ws::Socket s = socket(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  if (s == ws::kInvalidSocket) return s;
  int one = 1;
  setsockopt(s, ws::kIpprotoTcp, ws::kTcpNoDelay, reinterpret_cast<const char*>(&one), sizeof one);
  ws::SockaddrIn address{};
  address.sin_family = ws::kAfInet;
  address.sin_port = static_cast<USHORT>((port >> 8) | ((port & 0xFF) << 8));
  address.sin_addr = 0x0100007F;  // 127.0.0.1 in network byte order
  if (connect(s, &address, sizeof address) != 0 || !Handshake(s)) {
    closesocket(s);
    return ws::kInvalidSocket;
  }
  return s;
}

NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
  auto* file = static_cast<FileContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FileContext), kPoolTag));
  if (!file) {
    Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(file, sizeof *file);
  file->replyBuffer = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, sm::devsvc::kMaxLength, kPoolTag));
  file->socket = file->replyBuffer ? ConnectToPeer() : ws::kInvalidSocket;
  NTSTATUS status = STATUS_NO_SUCH_DEVICE;
  if (file->socket != ws::kInvalidSocket) {
    InitializeListHead(&file->pending);
    KeInitializeMutex(&file->sendMutex, 0);
    file->nextTag = 1;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    status = PsCreateSystemThread(&file->worker, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ReplyWorker, file);
    if (!NT_SUCCESS(status)) closesocket(file->socket);
  }
  if (!NT_SUCCESS(status)) {
    if (file->replyBuffer) ExFreePoolWithTag(file->replyBuffer, kPoolTag);
    ExFreePoolWithTag(file, kPoolTag);
    Complete(irp, status, 0);
    return status;
  }
  IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext = file;
  Complete(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

// Wine sends no IRP_MJ_CLEANUP: the connection and the worker end here. The
// registrations made through the file stay: they are the device's.
NTSTATUS NTAPI DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  auto* file = static_cast<FileContext*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext);
  if (file) {
    KIRQL irql;
    KeAcquireSpinLock(&gPendingLock, &irql);
    file->closing = true;
    KeReleaseSpinLock(&gPendingLock, irql);
    shutdown(file->socket, ws::kShutdownBoth);
    ZwWaitForSingleObject(file->worker, FALSE, nullptr);
    ZwClose(file->worker);
    closesocket(file->socket);
    ExFreePoolWithTag(file->replyBuffer, kPoolTag);
    ExFreePoolWithTag(file, kPoolTag);
  }
  Complete(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

// A registration or unregistration: the caller's handle of its event.
NTSTATUS PrepareRegistration(PIRP irp, const PIO_STACK_LOCATION stack, Pending* p) {
  if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(&p->userHandle, irp->AssociatedIrp.SystemBuffer, sizeof(ULONG));
  // IoGetRequestorProcessId is a stub that ends winedevice.exe under Wine.
  p->pid = PsGetProcessId(IoGetRequestorProcess(irp));
  // ObReferenceObjectByHandle on a caller's handle fails under Wine; a
  // duplicate in the driver's own table serves ZwSetEvent as well, and
  // names the object for an unregistration.
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  CLIENT_ID client{};
  client.UniqueProcess = p->pid;
  HANDLE process;
  NTSTATUS status = ZwOpenProcess(&process, PROCESS_DUP_HANDLE, &attributes, &client);
  if (NT_SUCCESS(status)) {
    status = ZwDuplicateObject(process, ULongToHandle(p->userHandle), NtCurrentProcess(), &p->event,
                               EVENT_MODIFY_STATE | SYNCHRONIZE, OBJ_KERNEL_HANDLE, 0);
    ZwClose(process);
  }
  if (!NT_SUCCESS(status)) p->event = nullptr;
  if (p->code == sm::devsvc::kIoctlUnregister) {
    // Any process's handle of the registered object undoes the registration.
    PVOID object = ReferenceObject(p->event);
    DropRegistration(object, p->pid, p->userHandle);
    if (object) ObDereferenceObject(object);
    return STATUS_SUCCESS;
  }
  return status;
}

// The test's choice of an exchange request to complete at once.
NTSTATUS ChooseAtOnce(PIRP irp, const PIO_STACK_LOCATION stack) {
  if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
  ULONG n;
  RtlCopyMemory(&n, irp->AssociatedIrp.SystemBuffer, sizeof n);
  KIRQL irql;
  KeAcquireSpinLock(&gPendingLock, &irql);
  const ULONG left = gAtOnceCountdown;
  gAtOnceCountdown = n;
  KeReleaseSpinLock(&gPendingLock, irql);
  ULONG_PTR information = 0;
  if (stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(ULONG)) {
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &left, sizeof left);
    information = sizeof left;
  }
  Complete(irp, STATUS_SUCCESS, information);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* file = static_cast<FileContext*>(stack->FileObject->FsContext);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  if (code == sm::wintest::kCodeCompleteAtOnce) {
    const NTSTATUS status = ChooseAtOnce(irp, stack);
    if (!NT_SUCCESS(status)) Complete(irp, status, 0);
    return status;
  }
  if (code == sm::wintest::kCodeCountRegistrations) {
    if (outLength < sizeof(ULONG)) {
      Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return STATUS_BUFFER_TOO_SMALL;
    }
    const ULONG n = CountRegistrations();
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &n, sizeof n);
    Complete(irp, STATUS_SUCCESS, sizeof n);
    return STATUS_SUCCESS;
  }
  if (!file) {
    // Its open failed, but Wine 8 handed the caller a handle all the same:
    // every request fails as the open did.
    Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    return STATUS_NO_SUCH_DEVICE;
  }
  if (inLength > sm::devsvc::kMaxLength || outLength > sm::devsvc::kMaxLength) {
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  auto* p = static_cast<Pending*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Pending), kPoolTag));
  if (!p) {
    Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(p, sizeof *p);
  KEVENT done;
  bool atOnce = false;
  if (code == sm::devsvc::kIoctlExchange) {
    KIRQL irql;
    KeAcquireSpinLock(&gPendingLock, &irql);
    atOnce = gAtOnceCountdown > 0 && --gAtOnceCountdown == 0;
    KeReleaseSpinLock(&gPendingLock, irql);
  }
  if (atOnce) {
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    p->done = &done;
  }
  p->code = code;
  p->outLength = outLength;
  p->irp = irp;
  NTSTATUS status = STATUS_SUCCESS;
  if (code == sm::devsvc::kIoctlRegister || code == sm::devsvc::kIoctlUnregister) {
    status = PrepareRegistration(irp, stack, p);
  }
  // The whole message is built before the request is queued: with
  // METHOD_BUFFERED the output overwrites the input in SystemBuffer.
  std::uint32_t messageLength = sm::devsvc::RequestHeader::kSize + inLength;
  auto* message = NT_SUCCESS(status)
                      ? static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, messageLength, kPoolTag))
                      : nullptr;
  if (NT_SUCCESS(status) && !message) status = STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    FreePending(p);
    Complete(irp, status, 0);
    return status;
  }

  if (!atOnce) IoMarkIrpPending(irp);
  irp->Tail.Overlay.DriverContext[0] = p;
  bool refused = false;
  bool cancelled = false;
  KIRQL irql;
  KeAcquireSpinLock(&gPendingLock, &irql);
  if (file->broken) {
    refused = true;
  } else {
    p->tag = file->nextTag++;
    if (file->nextTag == kRemovalNoticeTag) file->nextTag = 1;
    InsertTailList(&file->pending, &p->link);
    p->inList = true;
    if (!atOnce) IoSetCancelRoutine(irp, CancelPending);
    if (!atOnce && irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      RemoveEntryList(&p->link);
      p->inList = false;
      cancelled = true;
    }
  }
  KeReleaseSpinLock(&gPendingLock, irql);
  if (refused || cancelled) {
    ExFreePoolWithTag(message, kPoolTag);
    FreePending(p);
    const NTSTATUS failed = cancelled ? STATUS_CANCELLED : STATUS_DEVICE_DOES_NOT_EXIST;
    Complete(irp, failed, 0);
    return atOnce ? failed : STATUS_PENDING;
  }

  sm::devsvc::RequestHeader header{p->tag, code, inLength, outLength};
  sm::devsvc::Encode(header, std::span<std::uint8_t, sm::devsvc::RequestHeader::kSize>(message, sm::devsvc::RequestHeader::kSize));
  if (inLength > 0) RtlCopyMemory(message + sm::devsvc::RequestHeader::kSize, irp->AssociatedIrp.SystemBuffer, inLength);
  KeWaitForSingleObject(&file->sendMutex, Executive, KernelMode, FALSE, nullptr);
  bool sent = SendAll(file->socket, message, messageLength);
  KeReleaseMutex(&file->sendMutex, FALSE);
  // The input may be a PIN or key material.
  RtlSecureZeroMemory(message, messageLength);
  ExFreePoolWithTag(message, kPoolTag);
  if (!sent) {
    // The worker sees the end of the connection and fails what is pending,
    // this request included.
    shutdown(file->socket, ws::kShutdownBoth);
  }
  if (!atOnce) return STATUS_PENDING;
  // Completed before returning: the worker (or the end of the connection)
  // hands over the result, and the IRP never goes pending.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS result = p->doneStatus;
  const ULONG_PTR information = p->doneInformation;
  FreePending(p);
  Complete(irp, result, information);
  return result;
}


VOID NTAPI DriverUnload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link = Literal(L"\\DosDevices\\trnusb-0");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(driver->DeviceObject);
  WSACleanup();
  ExFreePoolWithTag(gServiceKey.Buffer, kPoolTag);
}

NTSTATUS NTAPI DispatchUnsupported(PDEVICE_OBJECT, PIRP irp) {
  Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  KeInitializeSpinLock(&gPendingLock);
  KeInitializeSpinLock(&gRegistrationLock);
  InitializeListHead(&gRegistrations);
  gServiceKey.Length = registryPath->Length;
  gServiceKey.MaximumLength = registryPath->Length;
  gServiceKey.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, registryPath->Length, kPoolTag));
  if (!gServiceKey.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  RtlCopyMemory(gServiceKey.Buffer, registryPath->Buffer, registryPath->Length);

  ws::WsaData wsa;
  if (WSAStartup(0x0202, &wsa) != 0) {
    ExFreePoolWithTag(gServiceKey.Buffer, kPoolTag);
    return STATUS_UNSUCCESSFUL;
  }
  UNICODE_STRING name = Literal(L"\\Device\\trnusb-0");
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &gDevice);
  if (NT_SUCCESS(status)) {
    UNICODE_STRING link = Literal(L"\\DosDevices\\trnusb-0");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) IoDeleteDevice(gDevice);
  }
  if (!NT_SUCCESS(status)) {
    WSACleanup();
    ExFreePoolWithTag(gServiceKey.Buffer, kPoolTag);
    return status;
  }
  for (auto& dispatch : driver->MajorFunction) dispatch = DispatchUnsupported;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}
