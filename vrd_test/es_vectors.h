/* The built-in test vectors that the stream test reads (placed by vrd_test/vectors.S), with the
 * sizes the test copies and compares. Read-only: the ticket service only ever gets heap copies. */
#ifndef VRD_TEST_ES_VECTORS_H
#define VRD_TEST_ES_VECTORS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const uint8_t cert[];
extern const uint8_t ticket2_1[];
extern const uint8_t ticket2_2[];
extern const uint8_t ticket2_3[];
extern const uint8_t ticket2_4[];
extern const uint8_t vrd_tmd[];
extern const uint8_t vrd_stream_data[];
extern const uint8_t vrd_stream_data_raw[];
extern const uint8_t vrd_data1[];
extern const uint8_t vrd_data1_raw[];

#ifdef __cplusplus
}
#endif

#define VRD_CERT_CHAIN_SENT 3136u      /* the first four certificates of cert */
#define VRD_TICKET_SIZE 676u           /* each of ticket2_1 to ticket2_4 */
#define VRD_TMD_SIZE 556u              /* vrd_tmd: two contents */
#define VRD_STREAM_SIZE 131072u        /* vrd_stream_data and vrd_stream_data_raw (content 1) */
#define VRD_DATA1_SIZE 5984u           /* vrd_data1 and vrd_data1_raw (content 0, padded) */

/* Byte totals of the two vector sets, printed by the set-up. */
#define VRD_TOTAL_STREAM_DATA 284537
#define VRD_TOTAL_STREAM_VRD_DATA 415645

#endif
