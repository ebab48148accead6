/* Shared by the examples: the PIN is read from a file the user names (its
 * first line), never written into a program or passed on a command line,
 * where other users could see it. */
#ifndef SECMODULE_EXAMPLE_PIN_H
#define SECMODULE_EXAMPLE_PIN_H

#include <stdio.h>
#include <string.h>

/* Reads the first line of `path` into `pin` (room for `size` bytes),
 * without its line end. Returns 0 on success, -1 with a message on stderr. */
static int ReadPinFile(const char* path, char* pin, size_t size) {
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    perror(path);
    return -1;
  }
  if (fgets(pin, (int)size, file) == NULL) {
    fprintf(stderr, "%s: no PIN in the file\n", path);
    fclose(file);
    return -1;
  }
  fclose(file);
  pin[strcspn(pin, "\r\n")] = '\0';
  return 0;
}

/* Overwrites the PIN once it is no longer needed. The volatile pointer
 * keeps the compiler from dropping the stores. */
static void WipePin(char* pin, size_t size) {
  volatile char* p = pin;
  while (size-- > 0) *p++ = 0;
}

#endif /* SECMODULE_EXAMPLE_PIN_H */
