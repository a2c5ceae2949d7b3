// libdynarmic links LLVM 14 for its disassemblers (DisassembleAArch32,
// DisassembleAArch64, DisassembleX64 of a range), which nothing in the
// library calls and the dynarmic engine never calls: it needs only the 13
// names to be there. Loading the real libLLVM-14.so.1 (47 MiB, and Z3,
// libxml2 and ICU behind it) took most of the engine's load time. This
// library carries the same soname and the same versioned names, sits in a
// directory of the build tree of its own, and is loaded by its path just
// before the engine module (sim/engine/dynarmic_module.cc), so the loader
// takes it, by its soname, for libdynarmic's dependency; nothing else
// loads it. Should one of the names ever be called, it says which and
// aborts rather than return nonsense.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void never_called(const char* name) {
  static const char head[] = "vexo-sim: the dynarmic engine called ";
  static const char tail[] = ", which its LLVM stand-in does not provide\n";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, name, strlen(name));
  (void)!write(2, tail, sizeof tail - 1);
  abort();
}

#define STUB(name) \
  void name(void); \
  void name(void) { never_called(#name); }

STUB(LLVMCreateDisasm)
STUB(LLVMDisasmDispose)
STUB(LLVMDisasmInstruction)
STUB(LLVMInitializeAArch64Disassembler)
STUB(LLVMInitializeAArch64TargetInfo)
STUB(LLVMInitializeAArch64TargetMC)
STUB(LLVMInitializeARMDisassembler)
STUB(LLVMInitializeARMTargetInfo)
STUB(LLVMInitializeARMTargetMC)
STUB(LLVMInitializeX86Disassembler)
STUB(LLVMInitializeX86TargetInfo)
STUB(LLVMInitializeX86TargetMC)
STUB(LLVMSetDisasmOptions)
