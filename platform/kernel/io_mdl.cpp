// Memory descriptor lists. User and kernel memory share one address space
// here, so an MDL describes its buffer in place and maps to it.
#include <cstdint>
#include <new>

#include "platform/kernel/io.h"

// Each MDL is a separate allocation owned by the caller, which frees it with IoFreeMdl; nullptr
// means the allocation failed and nothing was attached to the IRP.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, PIRP irp) {
    auto* mdl = new (std::nothrow) MDL{};
    if (!mdl) return nullptr;
    const uintptr_t va = reinterpret_cast<uintptr_t>(virtualAddress);
    mdl->Size = sizeof(MDL);
    // StartVa is the page base and ByteOffset the offset inside that page; if PAGE_SIZE is 0x1000,
    // address 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<uintptr_t>(PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
    mdl->ByteCount = length;
    if (irp) {
        // A primary MDL replaces whatever the IRP held; a secondary one is appended to the end of
        // the Next chain, or becomes the first when the IRP has none yet.
        if (!secondaryBuffer || !irp->MdlAddress) {
            irp->MdlAddress = mdl;
        } else {
            PMDL tail = irp->MdlAddress;
            while (tail->Next) tail = tail->Next;
            tail->Next = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl) { delete mdl; }

void MmBuildMdlForNonPagedPool(PMDL mdl) {
    // The system address is the buffer's own address, and the pool flag makes
    // MmGetSystemAddressForMdlSafe return it as is.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation) {
    // Only the flag is set: no page is touched, and the access mode and operation are not looked
    // at.
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl) { mdl->MdlFlags &= ~MDL_PAGES_LOCKED; }

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
    if (!mdl) return nullptr;
    // The first call for a plain MDL records the buffer's own address as its mapping; later calls,
    // and pool MDLs, return the stored address.
    if (!(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

// The priority is passed on but MmGetSystemAddressForMdlSafe does not use it.
PVOID MmGetSystemAddressForMdl(PMDL mdl) { return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority); }
