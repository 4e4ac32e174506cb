/* The ticket-service stream test, run by the sixth step of the timer-driven sequence. */
#ifndef VRD_TEST_ES_STREAM_H
#define VRD_TEST_ES_STREAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when every stage passed, otherwise the status of the stage that failed. */
int32_t TestVrdStream(void);

#ifdef __cplusplus
}
#endif

#endif
