/* Kernel call stubs, in number order (0x78 and 0x79 last). */
#include "stub.h"

#define KRN_CALL(n, name) KRN_STUB(n, name)
#define KRNC_CALL(n, name)
#include "calls.def"
