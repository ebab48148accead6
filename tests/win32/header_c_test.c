/* The public header from C99, linked through libsecmodule.dll.a: the
 * declarations, the packed records and the stdcall convention as a C
 * application sees them. Exits 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "secmodule/secmodule.h"
#include "secmodule/secmodule_status.h"

/* The application's own callback, in the convention the header names. */
static void SM_CALL OnProgress(uint32_t userData) { (void)userData; }

int main(void) {
  int faults = 0;
  uint8_t digest[16];
  uint32_t digestSize = 0;
  uint32_t handle = 0xFFFFFFFFu;
  SM_ProgressCallback callback = OnProgress;
  static const uint8_t md5abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                     0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};

  if (sizeof(SecModuleVersion) != 18 || sizeof(RsaPublicKeyBlob) != 260 || sizeof(RsaPrivateKeyBlob) != 708) {
    puts("record sizes differ from the header's");
    ++faults;
  }
  if (SM_HashBlock(0, (const uint8_t*)"abc", 3, digest, &digestSize) != SM_OK || digestSize != 16 ||
      memcmp(digest, md5abc, 16) != 0) {
    puts("SM_HashBlock");
    ++faults;
  }
  if (SM_GetBindingInfo(0, 0) != SM_E_NO_BINDING) {
    puts("SM_GetBindingInfo");
    ++faults;
  }
  if (SM_SetProcessMsg(0, callback, 1) != SM_E_NOT_OPEN) {
    puts("SM_SetProcessMsg");
    ++faults;
  }
  if (SM_ImportDeviceHandle(0, NULL) != SM_E_OPEN_FAILED || handle != 0xFFFFFFFFu) {
    puts("SM_ImportDeviceHandle with a null handle pointer");
    ++faults;
  }
  if (SM_StatusName(SM_E_NOT_OPEN) == NULL) {
    puts("SM_StatusName");
    ++faults;
  }
  return faults == 0 ? 0 : 1;
}
