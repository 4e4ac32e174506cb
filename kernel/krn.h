/* The kernel and crypto calls that the program makes. Each is a stub of kernel/syscall.S or
 * kernel/krnc.S: one trap into the kernel; the result comes back unchanged. */
#ifndef KERNEL_KRN_H
#define KERNEL_KRN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KrnResult;
typedef int32_t ResourceHandle;
typedef int32_t QueueId;
typedef int32_t TimerId;
typedef uint32_t HeapId;
typedef uint32_t QueueMessage;
typedef uint32_t KeyObjectHandle;

/* One element of KRN_Ioctlv's vector array: inputs first, then outputs. */
typedef struct IoVector {
    void *base;
    uint32_t length;
} IoVector;

/* The kernel's record of one request to a registered path, as far as a resource manager reads it. */
typedef struct ResourceRequest {
    uint32_t type;      /* KRN_REQ_* */
    uint32_t arg1;
    uint32_t arg2;
    uint32_t ioctl;     /* ioctl number, for KRN_REQ_IOCTL */
} ResourceRequest;

enum {
    KRN_REQ_OPEN = 1,
    KRN_REQ_CLOSE = 2,
    KRN_REQ_READ = 3,
    KRN_REQ_WRITE = 4,
    KRN_REQ_SEEK = 5,
    KRN_REQ_IOCTL = 6,
    KRN_REQ_IOCTLV = 7,
};

/* Threads and identity */
KrnResult KRN_SetThreadPriority(uint32_t thread, uint32_t priority);
KrnResult KRN_GetProcessId(void);
KrnResult KRN_GetUid(void);
KrnResult KRN_GetGid(void);

/* Message queues and timers */
QueueId KRN_CreateMessageQueue(QueueMessage *storage, uint32_t entries);
KrnResult KRN_ReceiveMessage(QueueId queue, QueueMessage *message, uint32_t flags);
TimerId KRN_CreateTimer(uint32_t delay, uint32_t period, QueueId queue, QueueMessage message);
KrnResult KRN_DestroyTimer(TimerId timer);

/* Heaps */
void *KRN_Alloc(HeapId heap, uint32_t size);
void *KRN_AllocAligned(HeapId heap, uint32_t size, uint32_t alignment);
KrnResult KRN_Free(HeapId heap, void *block);

/* Resources */
KrnResult KRN_RegisterResourceManager(const char *path, QueueId queue);
ResourceHandle KRN_Open(const char *path, uint32_t mode);
KrnResult KRN_Close(ResourceHandle handle);
KrnResult KRN_Read(ResourceHandle handle, void *buffer, uint32_t length);
KrnResult KRN_Write(ResourceHandle handle, const void *buffer, uint32_t length);
KrnResult KRN_Seek(ResourceHandle handle, int32_t offset, uint32_t whence);
KrnResult KRN_Ioctl(ResourceHandle handle, uint32_t command, void *input, uint32_t inputLength,
                    void *output, uint32_t outputLength);
KrnResult KRN_Ioctlv(ResourceHandle handle, uint32_t command, uint32_t inputCount, uint32_t outputCount,
                     IoVector *vectors);
KrnResult KRN_ResourceReply(ResourceRequest *request, KrnResult result);

/* Crypto */
KrnResult KRNC_CreateObject(KeyObjectHandle *handle, uint32_t type, uint32_t subtype);
KrnResult KRNC_DeleteObject(KeyObjectHandle handle);
KrnResult KRNC_ImportSecretKey(KeyObjectHandle handle, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                               uint32_t a5, const uint8_t *key);
KrnResult KRNC_Encrypt(KeyObjectHandle handle, uint8_t *iv, const void *source, uint32_t length,
                       void *destination);
KrnResult KRNC_GenerateHash(void *context, const void *data, uint32_t length, uint32_t mode, uint8_t *digest);
KrnResult KRNC_GenerateRand(void *buffer, uint32_t length);

enum {
    KRNC_HASH_FIRST = 0,
    KRNC_HASH_CONTINUE = 1,
    KRNC_HASH_LAST = 2,
};

#ifdef __cplusplus
}
#endif

#endif
