// Calls a function of the plug-in the way a 32-bit Windows host does, and reports what the callee
// did to the caller's stack and registers. A cdecl callee returns with the stack pointer where
// the caller left it (the caller removes the arguments) and keeps EBX, ESI, EDI and EBP; a
// stdcall callee would remove the arguments itself, a register convention would read garbage.
#pragma once

#include <cstdint>
#include <initializer_list>

struct ProbeResult {
    std::int32_t value;          // EAX on return
    std::int32_t bytesRemoved;   // how far the callee moved the stack pointer up: 0 for cdecl
    bool         registersKept;  // EBX, ESI and EDI as before the call
};

// Pushes args, the last first, calls fn and inspects the machine state on return.
ProbeResult ProbeCall(const void* fn, std::initializer_list<std::int32_t> args);

template <typename T>
std::int32_t Arg(T* pointer) {
    return static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}
