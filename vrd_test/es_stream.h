/* The ticket-service stream test, run by the sixth step of the timer-driven sequence. */
#ifndef VRD_TEST_ES_STREAM_H
#define VRD_TEST_ES_STREAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* When every stage passed, the outcome of the ticket-4 check (0 when the service refused that
 * ticket's stream key as expected); otherwise the status of the last stage that failed. */
int32_t TestVrdStream(void);

/* A new 64-byte-aligned heap-0 block holding the first `size` bytes of `source`, or NULL (with a
 * console line) when there is no such block. The caller frees it with KRN_Free on heap 0. */
void *dupToSharedAligned(const void *source, int32_t size);

/* Deletes the title, then each of its tickets. 0 when all are gone; -106 when the service holds no
 * such title (its tickets are then left alone); otherwise the result of the request that failed. */
int32_t removeTitle(uint64_t titleId);

#ifdef __cplusplus
}
#endif

#endif
