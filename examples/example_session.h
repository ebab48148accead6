/* Shared by the examples that call the library: opening the token and
 * logging in with the PIN from a file, and a status's name for messages. */
#ifndef SECMODULE_EXAMPLE_SESSION_H
#define SECMODULE_EXAMPLE_SESSION_H

#include <stdio.h>

#include <secmodule/secmodule.h>
#include <secmodule/secmodule_status.h>

#include "example_pin.h"

/* The name of a status for a message: SM_E_* for the library's codes,
 * SM_SW_* for the token's status words, "unnamed" for any other value. */
static const char* Name(uint16_t status) {
  const char* name = SM_StatusName(status);
  return name != NULL ? name : "unnamed";
}

/* Opens a module on the token (device 0; the two open words are the
 * token's and may be 0) and logs in with the PIN from `pinFile`, which is
 * wiped right after. Returns 0 with *module set, or 1 after a message; the
 * module is closed again when the login fails. */
static int OpenAndLogIn(const char* pinFile, uint32_t* module) {
  char pin[80];
  uint16_t status;
  if (ReadPinFile(pinFile, pin, sizeof pin) != 0) return 1;
  status = SM_OpenSecModule(module, 0, 0);
  if (status == SM_OK) {
    status = SM_Login(*module, pin);
    /* SM_E_PASSWORD: a wrong PIN; SM_SW_BLOCKED: no tries left. */
    if (status != SM_OK) SM_CloseSecModule(*module);
  }
  WipePin(pin, sizeof pin);
  if (status != SM_OK) {
    fprintf(stderr, "opening the token and logging in failed: status 0x%04X (%s)\n", (unsigned)status, Name(status));
    return 1;
  }
  return 0;
}

#endif /* SECMODULE_EXAMPLE_SESSION_H */
