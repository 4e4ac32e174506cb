/* Crypto call stubs, in number order. */
#include "stub.h"

#define KRN_CALL(n, name)
#define KRNC_CALL(n, name) KRN_STUB(n, name)
#include "calls.def"
