/* The public headers as a C89 program sees them (built with -std=c90
 * -pedantic -Werror): both compile, and the named values agree with each
 * other and with the names SM_StatusName gives. Exits 0 when every check
 * holds, else prints each one that fails. */
#include <stdio.h>
#include <string.h>

#include "secmodule/secmodule.h"
#include "secmodule/secmodule_status.h"

static int faults = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    printf("FAILED: %s\n", what);
    ++faults;
  }
}

static void CheckName(uint16_t code, const char* name) {
  const char* got = SM_StatusName(code);
  if (got == NULL || strcmp(got, name) != 0) {
    printf("FAILED: SM_StatusName(0x%04X) is %s, not %s\n", (unsigned)code, got != NULL ? got : "NULL", name);
    ++faults;
  }
  if (SM_StatusMessage(code) == NULL) {
    printf("FAILED: SM_StatusMessage(0x%04X) is NULL\n", (unsigned)code);
    ++faults;
  }
}

int main(void) {
  /* Every algorithm identifier is its form bits OR its family bits. */
  static const struct {
    uint32_t id, form, family;
  } algorithms[] = {
      {SM_ALG_DES2_CLEAR, SM_FORM_CLEAR, SM_FAMILY_DES2},
      {SM_ALG_DES2_WORKING_KEY, SM_FORM_WORKING_KEY, SM_FAMILY_DES2},
      {SM_ALG_DES2_RSA, SM_FORM_RSA, SM_FAMILY_DES2},
      {SM_ALG_DES2_KEK, SM_FORM_KEK, SM_FAMILY_DES2},
      {SM_ALG_DES3_CLEAR, SM_FORM_CLEAR, SM_FAMILY_DES3},
      {SM_ALG_DES3_WORKING_KEY, SM_FORM_WORKING_KEY, SM_FAMILY_DES3},
      {SM_ALG_DES3_RSA, SM_FORM_RSA, SM_FAMILY_DES3},
      {SM_ALG_DES3_KEK, SM_FORM_KEK, SM_FAMILY_DES3},
      {SM_ALG_AES128_CLEAR, SM_FORM_CLEAR, SM_FAMILY_AES128},
      {SM_ALG_AES128_WORKING_KEY, SM_FORM_WORKING_KEY, SM_FAMILY_AES128},
      {SM_ALG_AES128_RSA, SM_FORM_RSA, SM_FAMILY_AES128},
      {SM_ALG_AES128_KEK, SM_FORM_KEK, SM_FAMILY_AES128},
  };
  size_t i;
  for (i = 0; i < sizeof algorithms / sizeof algorithms[0]; ++i) {
    if (algorithms[i].id != (algorithms[i].form | algorithms[i].family)) {
      printf("FAILED: algorithm 0x%lX is not its form 0x%lX | family 0x%lX\n", (unsigned long)algorithms[i].id,
             (unsigned long)algorithms[i].form, (unsigned long)algorithms[i].family);
      ++faults;
    }
  }

  /* The bytes SW1 SW2 read as a little-endian word. */
  Check(SM_SW(0x6A, 0x84) == 0x846A && SM_SW_NO_SPACE == SM_SW(0x6A, 0x84), "SM_SW(6A, 84) is 0x846A");
  Check(SM_SW_WRONG_SECRET(2) == 0xC263 && SM_SW_IS_WRONG_SECRET(0xC263) && SM_SW_TRIES_LEFT(0xC263) == 2,
        "63 C2 is a wrong secret with 2 tries left");
  Check(!SM_SW_IS_WRONG_SECRET(0x63C2) && !SM_SW_IS_WRONG_SECRET(SM_E_PASSWORD), "63 C2 byte-swapped is not");

  /* Status 9 has one name; the old one is an alias of it. */
  Check(SM_E_PASSWORD == 9 && SM_E_NULL_ARGUMENT == SM_E_PASSWORD, "status 9");
  CheckName(SM_E_NULL_ARGUMENT, "SM_E_PASSWORD");

  CheckName(SM_OK, "SM_OK");
  CheckName(SM_E_NO_PUBLIC_KEY, "SM_E_NO_PUBLIC_KEY");
  CheckName(SM_SW_SECURITY_NOT_SATISFIED, "SM_SW_SECURITY_NOT_SATISFIED");
  CheckName(SM_SW_NO_SPACE, "SM_SW_NO_SPACE");
  CheckName(SM_SW_INTERNAL, "SM_SW_INTERNAL");
  CheckName(SM_SW_WRONG_SECRET(0), "SM_SW_WRONG_SECRET");
  CheckName(SM_SW_WRONG_SECRET(15), "SM_SW_WRONG_SECRET");
  Check(SM_IsLibraryStatus(SM_E_STOPPED) && !SM_IsLibraryStatus(SM_SW_WRONG_LENGTH), "SM_IsLibraryStatus");
  Check(SM_StatusName(0x6982) == NULL && SM_StatusMessage(0x6982) == NULL, "69 82 byte-swapped has no name");

  Check(strcmp(SM_DEVICE_DIR_VARIABLE, "SECMODULE_DEVICE_DIR") == 0, "the device directory's variable");
  Check(strcmp(SM_DEFAULT_DEVICE_DIR, "/run/secmodule") == 0, "the default device directory");
  return faults == 0 ? 0 : 1;
}
