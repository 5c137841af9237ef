// Cost of a request through the platform: an 8-byte buffered device-control
// round trip and a 512 KiB direct-I/O write, through a trivial driver, with a
// plain 512 KiB memcpy beside them for scale.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/wdm.h"
#include "platform/user/win32.h"

namespace {

// With METHOD_BUFFERED, the 8 bytes pass through AssociatedIrp.SystemBuffer in both directions.
constexpr ULONG BENCH_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr size_t BLOCK = 512 * 1024;

// BenchDevice lives in the device extension that IoCreateDevice allocates with
// sizeof(BenchDevice).
struct BenchDevice {
    PDEVICE_OBJECT lower;
    uint8_t* buffer;  // what a card driver's common buffer would be
};

// Complete records status and information, then completes the IRP with no priority boost. It
// returns status so that Dispatch can return its result directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Entry installs Dispatch for every major function, so any request not handled here falls to the
// default case and is refused with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    auto* x = static_cast<BenchDevice*>(d->DeviceExtension);
    switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL: {
        auto* words = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
        // Only the first word is written. Information 8 copies both words back, so the second word
        // returns as it was sent, 5.
        words[0] = 0;  // as the card driver answers a command
        return Complete(irp, STATUS_SUCCESS, 8);
    }
    case IRP_MJ_WRITE: {
        const ULONG n = sl->Parameters.Write.Length;
        // Because the device uses direct I/O, the caller's data arrives as an MDL that is mapped
        // here. A zero-length write skips the mapping, and the copy assumes n is at most BLOCK.
        if (n) std::memcpy(x->buffer, MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), n);
        return Complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_PNP:
        // The remove request is passed down first, then AddDevice's work is undone in reverse. The
        // buffer is freed before IoDeleteDevice because x lives inside the device's extension.
        if (sl->MinorFunction == IRP_MN_REMOVE_DEVICE) {
            IoSkipCurrentIrpStackLocation(irp);
            const NTSTATUS s = IoCallDriver(x->lower, irp);
            UNICODE_STRING link;
            RtlInitUnicodeString(&link, u"\\DosDevices\\BENCH0");
            IoDeleteSymbolicLink(&link);
            IoDetachDevice(x->lower);
            ExFreePool(x->buffer);
            IoDeleteDevice(d);
            return s;
        }
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(x->lower, irp);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, u"\\Device\\Bench0");
    RtlInitUnicodeString(&link, u"\\DosDevices\\BENCH0");
    PDEVICE_OBJECT d;
    NTSTATUS s = IoCreateDevice(driver, sizeof(BenchDevice), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &d);
    if (!NT_SUCCESS(s)) return s;
    // DO_DIRECT_IO makes each write arrive with irp->MdlAddress, which the IRP_MJ_WRITE case maps.
    d->Flags |= DO_DIRECT_IO;
    auto* x = static_cast<BenchDevice*>(d->DeviceExtension);
    x->buffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, BLOCK, 0x68636E42));
    x->lower = IoAttachDeviceToDeviceStack(d, pdo);
    IoCreateSymbolicLink(&link, &name);
    // The initializing flag is cleared last, once the buffer, the attachment and the link are all
    // in place.
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (auto& f : driver->MajorFunction) f = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

struct Booted {
    HANDLE device;
    Booted() {
        KernelConfig config;
        config.drivers.push_back({"ROOT\\BENCH", Entry, "bench", true});
        KernelStart(config);
        // The device is opened through the symbolic link that AddDevice created, and with no
        // sharing.
        device = CreateFileA("\\\\.\\BENCH0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    ~Booted() { KernelStop(); }
};

void BM_BufferedIoctl8(benchmark::State& state) {
    Booted k;
    uint32_t words[2] = {0, 5};
    DWORD returned;
    for (auto _ : state) {
        // A failure marks the run as errored, but the loop keeps going.
        if (!DeviceIoControl(k.device, BENCH_ECHO, words, 8, words, 8, &returned, nullptr)) state.SkipWithError("failed");
        benchmark::DoNotOptimize(words);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferedIoctl8);

void BM_DirectWrite512K(benchmark::State& state) {
    Booted k;
    std::vector<uint8_t> block(BLOCK, 0x47);
    DWORD written;
    for (auto _ : state) {
        if (!WriteFile(k.device, block.data(), BLOCK, &written, nullptr)) state.SkipWithError("failed");
    }
    // Throughput is counted as one full BLOCK per iteration.
    state.SetBytesProcessed(state.iterations() * BLOCK);
}
BENCHMARK(BM_DirectWrite512K);

void BM_Memcpy512K(benchmark::State& state) {
    std::vector<uint8_t> from(BLOCK, 0x47), to(BLOCK);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), BLOCK);
        // ClobberMemory makes the copy into to count as observed, so the memcpy cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BLOCK);
}
BENCHMARK(BM_Memcpy512K);

}  // namespace

BENCHMARK_MAIN();
