/* The built-in test vectors, read-only: the two sets and the certificate chain, each as the
   generator laid it out (every vector on a 64-byte boundary, zero bytes between). The files come
   from the build's vectors directory through the include path; vrd_vectors.inc names the vectors
   inside the sets and vrd_vectors.h declares them for C and C++. */
#ifdef VRD_VECTORS_DIR
    .section .rodata.vectors, "a"

    .balign 64
    .global es_stream_vrd_data
    .type es_stream_vrd_data, %object
es_stream_vrd_data:
    .incbin "es_stream_vrd_data.bin"
    .size es_stream_vrd_data, . - es_stream_vrd_data

    .balign 64
    .global es_stream_data
    .type es_stream_data, %object
es_stream_data:
    .incbin "es_stream_data.bin"
    .size es_stream_data, . - es_stream_data

    .balign 64
    .global cert
    .type cert, %object
cert:
    .incbin "cert.bin"
    .size cert, . - cert

#include "vrd_vectors.inc"
#endif
