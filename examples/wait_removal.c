/* wait_removal: wait until the token is pulled out.
 *
 *   wait_removal
 *
 * Opens the token and hands the library an eventfd as the module's remove
 * event: when the token goes, the library writes 1 to it, once. The program
 * blocks in read() on it, so it uses no CPU while it waits, then shows that
 * the module no longer reaches the token. (On Windows the remove event is
 * the HANDLE of an event made with CreateEvent, and the wait is
 * WaitForSingleObject.) No PIN is needed. */
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <secmodule/secmodule.h>
#include <secmodule/secmodule_status.h>

int main(void) {
  uint32_t module = 0;
  uint64_t count = 0;
  SecModuleVersion version;
  uint16_t status;
  int removed;
  const int event = eventfd(0, EFD_CLOEXEC);
  if (event < 0) {
    perror("eventfd");
    return 1;
  }
  status = SM_OpenSecModule(&module, 0, 0);
  if (status != SM_OK) {
    fprintf(stderr, "SM_OpenSecModule failed: %s\n", SM_StatusName(status) ? SM_StatusName(status) : "unnamed");
    close(event);
    return 1;
  }
  SM_SetRemoveEvent(module, (uint32_t)event);

  /* One line, flushed, so that whoever waits for this program knows the
   * event is in place. */
  printf("waiting for the token's removal\n");
  fflush(stdout);
  if (read(event, &count, sizeof count) != (ssize_t)sizeof count) {
    perror("read");
    return 1;
  }
  printf("the token was removed\n");

  /* The module stays valid as a handle but is no longer open. */
  status = SM_GetSecModuleVer(module, &version);
  printf("SM_GetSecModuleVer now returns %s\n", SM_StatusName(status) ? SM_StatusName(status) : "unnamed");
  removed = status == SM_E_NOT_OPEN;

  SM_UnsetRemoveEvent(module, (uint32_t)event);
  SM_CloseSecModule(module);
  close(event); /* the library never closes it */
  return removed ? 0 : 1;
}
