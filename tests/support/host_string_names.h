/* Forced in front of the host build of runtime/string.cpp and runtime/aeabi_mem.cpp: the image's
 * memory and string functions take names of their own (vrd_memcpy ...), so that they neither clash
 * with the host's C library nor are taken for it by the compiler. */
#define memcpy vrd_memcpy
#define memmove vrd_memmove
#define memset vrd_memset
#define memcmp vrd_memcmp
#define strlen vrd_strlen
#define strcmp vrd_strcmp
#define strncmp vrd_strncmp
#define strncpy vrd_strncpy
