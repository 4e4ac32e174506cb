/* Stand-in for the stream test until it is written: reports success without a request. */
#include "vrd_test/es_stream.h"

extern "C" int32_t TestVrdStream(void) { return 0; }
