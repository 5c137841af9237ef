// Pool fault injection, for the kernel's test control. Not for drivers.
#pragma once

// ExAllocatePoolWithTag fails from its nth call on (0: never).
void RtlpSetPoolFailAfter(unsigned n);
