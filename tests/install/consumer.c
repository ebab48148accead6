/* A program outside the project that uses the installed library: the MD5 of
 * "abc" through SM_HashBlock (computed on the host, no token needed) and the
 * name of SM_OK from the installed status table. Exits 0 when both match. */
#include <stdio.h>
#include <string.h>

#include <secmodule/secmodule.h>
#include <secmodule/secmodule_status.h>

int main(void) {
  static const uint8_t kExpected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                        0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  uint8_t digest[16] = {0};
  uint32_t size = 0;
  const uint16_t status = SM_HashBlock(0, (const uint8_t*)"abc", 3, digest, &size);
  if (status != SM_OK || size != 16 || memcmp(digest, kExpected, sizeof digest) != 0) {
    fprintf(stderr, "consumer: SM_HashBlock gave status %u, size %u and a wrong digest\n", status, size);
    return 1;
  }
  if (strcmp(SM_StatusName(SM_OK), "SM_OK") != 0) {
    fprintf(stderr, "consumer: the status table does not name SM_OK\n");
    return 1;
  }
  printf("consumer: md5(abc) ok\n");
  return 0;
}
