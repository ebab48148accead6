/* Allocation and copy counting for the calling thread (see counting.c). */
#ifndef SECMODULE_BENCH_COUNTING_H
#define SECMODULE_BENCH_COUNTING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies shorter than this are headers and words, not chunk data. */
#define SM_COUNT_MIN_COPY 256

struct sm_count_result {
  int counted;         /* 0 in sanitizer builds, whose runtime owns malloc and memcpy */
  size_t allocations;  /* malloc, calloc, realloc (operator new goes through malloc) */
  size_t copies_in;    /* copies whose source lies in the caller's source buffer */
  size_t bytes_in;
  size_t copies_out;   /* copies whose destination lies in the caller's destination */
  size_t bytes_out;
  size_t other_copies; /* every other copy of SM_COUNT_MIN_COPY bytes or more */
  size_t other_bytes;
};

/* Opens a window on this thread; either range may be null. */
void sm_count_begin(const void* source, size_t source_length, const void* dest, size_t dest_length);
/* Closes it and returns what happened inside. */
struct sm_count_result sm_count_end(void);

#ifdef __cplusplus
}
#endif

#endif
