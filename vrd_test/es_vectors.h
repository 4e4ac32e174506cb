/* The stream test's names for the built-in test vectors. Declarations and sizes come from the
 * generated vrd_vectors.h (the vectors are placed by vrd_test/vectors.S); read-only: the ticket
 * service only ever gets heap copies. */
#ifndef VRD_TEST_ES_VECTORS_H
#define VRD_TEST_ES_VECTORS_H

#include "vrd_vectors.h"

#define VRD_CERT_CHAIN_SENT 3136u                   /* the first four certificates of cert */
#define VRD_TICKET_SIZE VRD_SIZE_ticket2_1          /* each of ticket2_1 to ticket2_4 */
#define VRD_TMD_SIZE VRD_SIZE_vrd_tmd               /* two contents */
#define VRD_STREAM_SIZE VRD_SIZE_vrd_stream_data    /* content 1, cipher and plain */
#define VRD_DATA1_SIZE VRD_SIZE_vrd_data1           /* content 0, cipher and plain (padded) */

#endif
