#include "tests/windows/call_probe.h"

static_assert(sizeof(void*) == 4, "the probe speaks the 32-bit x86 calling sequence");

namespace {

struct MachineState {
    std::int32_t removed;  // ESP after the call minus ESP before it
    std::int32_t ebx;
    std::int32_t esi;
    std::int32_t edi;
};

constexpr std::int32_t EBX_MARK = 0x0EB0EB0E;
constexpr std::int32_t ESI_MARK = 0x051051E5;

}  // namespace

// ProbeCallRaw(fn, args, count, state), cdecl, written out in full (no compiler prologue). EDI
// holds the stack pointer that a cdecl callee returns with; EDI is callee-saved, so it survives a
// well-behaved callee. EBX and ESI carry marks that the callee must hand back unchanged. EBP, also
// callee-saved, frames this function: a callee that lost it would crash the epilogue.
extern "C" __attribute__((naked)) std::int32_t ProbeCallRaw(const void*, const std::int32_t*,
                                                            std::int32_t, MachineState*) {
    asm(R"(
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  16(%ebp), %ecx
    movl  12(%ebp), %edx
1:
    testl %ecx, %ecx
    jz    2f
    decl  %ecx
    pushl (%edx,%ecx,4)
    jmp   1b
2:
    movl  %esp, %edi
    movl  $0x0EB0EB0E, %ebx
    movl  $0x051051E5, %esi
    call  *8(%ebp)
    movl  20(%ebp), %ecx
    movl  %esp, %edx
    subl  %edi, %edx
    movl  %edx, 0(%ecx)
    movl  %ebx, 4(%ecx)
    movl  %esi, 8(%ecx)
    leal  -12(%ebp), %edx
    subl  %edi, %edx
    movl  %edx, 12(%ecx)
    leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret
)");
}

ProbeResult ProbeCall(const void* fn, std::initializer_list<std::int32_t> args) {
    MachineState       state{};
    const std::int32_t count = static_cast<std::int32_t>(args.size());
    const std::int32_t value = ProbeCallRaw(fn, args.begin(), count, &state);
    // state.edi: distance from this frame's saved registers down to the pushed arguments; it is
    // 4 * count exactly when the callee gave EDI back.
    const bool kept = state.ebx == EBX_MARK && state.esi == ESI_MARK && state.edi == 4 * count;
    return {value, state.removed, kept};
}
