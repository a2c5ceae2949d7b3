// The dynarmic engine's module and what it loads: libdynarmic's LLVM
// dependency is met by the build's stand-in (sim/engine/llvm_stub.c), which
// carries the disassembler names libdynarmic imports and nothing of the
// real library, and each of those names, called, aborts naming itself.
// ctest: no-coverage the module itself: under coverage every engine is Unicorn
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "sim/engine/engines.h"

namespace vexo::test {
namespace {

// What libdynarmic imports from LLVM (nm -D --undefined-only).
constexpr const char* kImported[] = {
    "LLVMCreateDisasm",
    "LLVMDisasmDispose",
    "LLVMDisasmInstruction",
    "LLVMInitializeAArch64Disassembler",
    "LLVMInitializeAArch64TargetInfo",
    "LLVMInitializeAArch64TargetMC",
    "LLVMInitializeARMDisassembler",
    "LLVMInitializeARMTargetInfo",
    "LLVMInitializeARMTargetMC",
    "LLVMInitializeX86Disassembler",
    "LLVMInitializeX86TargetInfo",
    "LLVMInitializeX86TargetMC",
    "LLVMSetDisasmOptions",
};
// Names the real library exports and the stand-in does not.
constexpr const char* kRealOnly[] = {"LLVMContextCreate", "LLVMModuleCreateWithName", "LLVMGetVersion"};

// The LLVM the process has loaded, by its soname, once a dynarmic engine
// has been made (the module is loaded then); null if none is.
void* loaded_llvm() {
  static std::unique_ptr<Cpu> engine = make_dynarmic_cpu(std::make_shared<GuestArena>());
  return ::dlopen("libLLVM-14.so.1", RTLD_NOW | RTLD_NOLOAD);
}

#ifdef VEXO_SANITIZED
#define SKIP_WHERE_LINKED() GTEST_SKIP() << "the instrumented tree links dynarmic, and the real LLVM, in"
#else
#define SKIP_WHERE_LINKED() (void)0
#endif

TEST(DynarmicModule, ItsLLVMIsTheStandIn) {
  SKIP_WHERE_LINKED();
  void* h = loaded_llvm();
  ASSERT_NE(h, nullptr) << "no libLLVM-14.so.1 loaded with the dynarmic engine";
  for (const char* name : kImported) EXPECT_NE(::dlsym(h, name), nullptr) << name;
  for (const char* name : kRealOnly) EXPECT_EQ(::dlsym(h, name), nullptr) << name;
  ::dlclose(h);
}

TEST(DynarmicModuleDeathTest, EveryStandInNameAbortsNamingItself) {
  SKIP_WHERE_LINKED();
  void* h = loaded_llvm();
  ASSERT_NE(h, nullptr);
  for (const char* name : kImported) {
    auto fn = reinterpret_cast<void (*)()>(::dlsym(h, name));
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_DEATH(fn(), std::string("the dynarmic engine called ") + name + ",") << name;
  }
  ::dlclose(h);
}

}  // namespace
}  // namespace vexo::test
