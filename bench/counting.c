/* Counts heap allocations and large copies made on the calling thread while
 * a counting window is open.
 *
 * The benchmark executable defines malloc, calloc, realloc, memcpy and
 * memmove itself and exports them (ENABLE_EXPORTS), so every library loaded
 * into the process, libsecmodule.so included, calls these through its PLT.
 * Each forwards to glibc's own implementation; only the bookkeeping is
 * added, and outside a window it is one thread-local load. The file is
 * built without builtins for the same reason as the pointers below.
 */
#include "counting.h"

#include <stddef.h>
#include <stdint.h>

#ifdef SECMODULE_BENCH_NO_INTERPOSE

void sm_count_begin(const void* source, size_t source_length, const void* dest, size_t dest_length) {
  (void)source, (void)source_length, (void)dest, (void)dest_length;
}

struct sm_count_result sm_count_end(void) {
  struct sm_count_result none = {0, 0, 0, 0, 0, 0, 0, 0};
  return none;
}

#else

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __memcpy_chk(void* dst, const void* src, size_t n, size_t dstlen);
extern void* __memmove_chk(void* dst, const void* src, size_t n, size_t dstlen);

/* Called through volatile pointers, so that no compiler can see that a
 * checked copy with an unbounded destination is memcpy and turn the
 * forwarding call back into a call of the interposer itself. */
static void* (*volatile real_malloc)(size_t) = __libc_malloc;
static void* (*volatile real_calloc)(size_t, size_t) = __libc_calloc;
static void* (*volatile real_realloc)(void*, size_t) = __libc_realloc;
static void* (*volatile real_memcpy)(void*, const void*, size_t, size_t) = __memcpy_chk;
static void* (*volatile real_memmove)(void*, const void*, size_t, size_t) = __memmove_chk;

static _Thread_local int active;
static _Thread_local struct sm_count_result counts;
static _Thread_local const uint8_t* source_lo;
static _Thread_local const uint8_t* source_hi;
static _Thread_local const uint8_t* dest_lo;
static _Thread_local const uint8_t* dest_hi;

void sm_count_begin(const void* source, size_t source_length, const void* dest, size_t dest_length) {
  struct sm_count_result zero = {1, 0, 0, 0, 0, 0, 0, 0};
  counts = zero;
  source_lo = (const uint8_t*)source;
  source_hi = source_lo + (source != NULL ? source_length : 0);
  dest_lo = (const uint8_t*)dest;
  dest_hi = dest_lo + (dest != NULL ? dest_length : 0);
  active = 1;
}

struct sm_count_result sm_count_end(void) {
  active = 0;
  return counts;
}

static void note_copy(void* dst, const void* src, size_t n) {
  const uint8_t* d = (const uint8_t*)dst;
  const uint8_t* s = (const uint8_t*)src;
  if (n < SM_COUNT_MIN_COPY) return;
  if (s >= source_lo && s < source_hi) {
    counts.copies_in += 1;
    counts.bytes_in += n;
  } else if (d >= dest_lo && d < dest_hi) {
    counts.copies_out += 1;
    counts.bytes_out += n;
  } else {
    counts.other_copies += 1;
    counts.other_bytes += n;
  }
}

void* malloc(size_t size) {
  if (active) counts.allocations += 1;
  return real_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (active) counts.allocations += 1;
  return real_calloc(count, size);
}

void* realloc(void* p, size_t size) {
  if (active) counts.allocations += 1;
  return real_realloc(p, size);
}

void* memcpy(void* dst, const void* src, size_t n) {
  if (active) note_copy(dst, src, n);
  return real_memcpy(dst, src, n, (size_t)-1);
}

void* memmove(void* dst, const void* src, size_t n) {
  if (active) note_copy(dst, src, n);
  return real_memmove(dst, src, n, (size_t)-1);
}

#endif
