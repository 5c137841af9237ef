// Driver objects: what the PnP manager and the boot code create for a driver
// before its DriverEntry runs, every dispatch entry failing until it sets one.
#include <string>
#include <vector>

#include "platform/kernel/io_internal.h"

namespace {

// This is the default for every major function: it completes the request with zero Information and
// returns the same status it set.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The driver object, its extension and the WCHAR storage that both name strings point into share
// one allocation, freed together by IopDeleteDriver.
struct DriverBody {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
    std::vector<WCHAR> name;
    std::vector<WCHAR> service;
};

// Each byte is widened to one WCHAR, and the NUL is stored but not counted: "abc" gives Length 6
// and MaximumLength 8.
void SetUnicode(UNICODE_STRING& u, std::vector<WCHAR>& storage, const std::string& s) {
    storage.assign(s.begin(), s.end());
    storage.push_back(0);
    u.Buffer = storage.data();
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = static_cast<USHORT>(u.Length + sizeof(WCHAR));
}

}  // namespace

PDRIVER_OBJECT IopCreateDriver(const std::string& name, const std::string& serviceKey) {
    auto* body = new DriverBody{};
    PDRIVER_OBJECT d = &body->driver;
    d->Type = 4;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = &body->extension;
    body->extension.DriverObject = d;
    SetUnicode(d->DriverName, body->name, name);
    SetUnicode(body->extension.ServiceKeyName, body->service, serviceKey);
    // Every slot points to InvalidDeviceRequest until DriverEntry overwrites it.
    for (auto& f : d->MajorFunction) f = InvalidDeviceRequest;
    return d;
}

void IopDeleteDriver(PDRIVER_OBJECT driver) {
    if (!driver) return;
    // This is valid only for driver objects made by IopCreateDriver, since it recovers the
    // enclosing DriverBody.
    delete CONTAINING_RECORD(driver, DriverBody, driver);
}
