// The kernel's verifier: rule violations by drivers (and by the kernel's own
// callers) are reported here with the rule's name.
#pragma once

// Reports a violated rule, e.g. VfReport("IRP_COMPLETED_TWICE", "irp 0x... ").
// What happens next (abort, or record for a test that expects it) is set by
// the verifier's test control.
void VfReport(const char* rule, const char* detail);
