/* Host stand-in for the chip vendor's MI system kit: physically contiguous
 * memory ("MMZ") with stable fake physical addresses. Every physical address
 * handed out maps to exactly one virtual address and back.
 *
 * The kit is linked statically into each program and its functions are
 * exported from the program's dynamic symbol table, so the framework
 * libraries and libsivento bind them at load time. */
#ifndef MI_SYS_H_
#define MI_SYS_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t MI_S32;
typedef uint32_t MI_U32;
typedef uint64_t MI_PHY;
typedef uint8_t MI_BOOL;

#define MI_SUCCESS 0
/* Error codes, as unsigned 32-bit values. */
#define MI_ERR_SYS_ILLEGAL_PARAM ((MI_S32)0xA0022003u)
#define MI_ERR_SYS_NOMEM ((MI_S32)0xA002200Cu)
#define MI_ERR_SYS_NOT_MAPPED ((MI_S32)0xA0022010u)

/* Allocates `size` bytes (size > 0) of contiguous memory; writes its physical
 * address. The block is zero-filled. `heapName` may be NULL. */
MI_S32 MI_SYS_MMA_Alloc(const char* heapName, MI_U32 size, MI_PHY* phyAddr);
/* Frees a block by the physical address MI_SYS_MMA_Alloc gave. */
MI_S32 MI_SYS_MMA_Free(MI_PHY phyAddr);
/* Maps [phyAddr, phyAddr + size) into user space; the range must lie inside
 * one allocation. Each successful call must be matched by one Munmap. */
MI_S32 MI_SYS_Mmap(MI_PHY phyAddr, MI_U32 size, void** virtAddr, MI_BOOL cached);
/* Ends a mapping made by MI_SYS_Mmap with the same address and size.
 * Returns MI_ERR_SYS_NOT_MAPPED for anything else; never touches memory. */
MI_S32 MI_SYS_Munmap(void* virtAddr, MI_U32 size);
/* Flushes the CPU cache of a mapped range (a range check on the host). */
MI_S32 MI_SYS_FlushInvCache(void* virtAddr, MI_U32 size);

/* Host-only translation helpers of the emulator. Both end the process with
 * a fatal log naming the address when [addr, addr + size) does not lie
 * wholly inside one live allocation; nothing is dereferenced. */
void* MI_SYS_EmuPhyToVirt(MI_PHY phyAddr, MI_U32 size);
MI_PHY MI_SYS_EmuVirtToPhy(const void* virtAddr, MI_U32 size);
/* Non-fatal form: 1 when the range lies inside one live allocation and the
 * two addresses describe the same bytes, else 0. */
int MI_SYS_EmuRangeValid(MI_PHY phyAddr, const void* virtAddr, MI_U32 size);

#ifdef __cplusplus
}
#endif

#endif /* MI_SYS_H_ */
