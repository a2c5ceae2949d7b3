# VEXO shell and kernel model.
#   make            the shell (build/sh.elf) and the model (build/vexo-sim)
#   make run        the shell in the model, on the built-in demo tree
#   make test       every test
#   make bench      the figures of build/bench.json
#   make fuzz       long fuzz runs; make soak: a million command lines
# Missing Debian packages are installed with apt-get when run as root;
# otherwise the apt-get line to run is printed.

BUILD   := build
HOST    := $(BUILD)/host
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)

CROSS_CXX := clang++
CROSS_LD  := ld.lld
CROSS_FLAGS := --target=aarch64-none-elf -mcpu=cortex-a53 -std=c++20 -O2 \
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib -nostdinc++ \
  -fno-vectorize -fno-slp-vectorize -fno-unwind-tables -fno-asynchronous-unwind-tables \
  -fno-stack-protector -fno-threadsafe-statics -fno-common -mgeneral-regs-only \
  -ffunction-sections -fdata-sections -Wall -Wextra -Werror -I.
SHELL_SRCS := $(wildcard start/*.cc shell/*.cc runtime/*.cc)
SHELL_OBJS := $(patsubst %.cc,$(BUILD)/cross/%.o,$(SHELL_SRCS))

PACKAGES := clang lld llvm cmake make g++ libdynarmic-dev libboost-dev libgtest-dev \
  libcli11-dev libfmt-dev libclang-rt-14-dev
BENCH_PACKAGES := qemu-user

.PHONY: all deps shell sim run test bench fuzz fuzz-build fuzz-smoke soak test-asan clean
all: shell sim

deps:
	@./tools/deps.sh $(PACKAGES)

shell: $(BUILD)/sh.elf

# The runtime's byte routines are built with no builtins at all, so that
# the compiler cannot turn their loops back into calls to themselves. The
# shell's own sources keep the builtins: the compiler then knows the length
# of every literal text at compile time.
$(BUILD)/cross/runtime/%.o: CROSS_FLAGS += -fno-builtin
$(BUILD)/cross/%.o: %.cc runtime/runtime.h runtime/calls.def shell/shell.h | deps
	@mkdir -p $(dir $@)
	@$(CROSS_CXX) $(CROSS_FLAGS) -c $< -o $@

# build/sh.elf is what the kernel starts: the linked image without its
# symbol table. build/sh.debug.elf is the same image with its symbols, for
# debuggers and for the tests that enter routines at their symbols.
$(BUILD)/sh.debug.elf: $(SHELL_OBJS) sh.ld tools/check-shell.sh
	@$(CROSS_LD) -T sh.ld -static --nmagic --gc-sections --no-undefined -o $@ $(SHELL_OBJS)
	@./tools/check-shell.sh $@ runtime/calls.def || { rm -f $@; exit 1; }

$(BUILD)/sh.elf: $(BUILD)/sh.debug.elf
	@llvm-objcopy --strip-all $< $@

sim: | deps
	@cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(HOST) -j $(JOBS) -- --no-print-directory
	@ln -sf host/vexo-sim $(BUILD)/vexo-sim

# The build's own output goes to standard error, so that standard output
# carries the guest's console bytes alone.
run:
	@$(MAKE) -s --no-print-directory shell sim >&2
	@$(BUILD)/vexo-sim $(BUILD)/sh.elf

# Every test: the suites, the same suites under ASan and UBSan, and each
# fuzz target for a short fixed number of runs on its corpus.
test: shell sim
	@cd $(HOST) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-asan fuzz-smoke

# Bench guests: one source each, built twice, with VEXO's call numbers for
# the model (the kernel's executable form: --nmagic, one segment entered at
# its first byte) and with Linux AArch64's for qemu-aarch64, which refuses
# --nmagic's unaligned segment and wants page-aligned ones.
BENCH_DIR := $(BUILD)/bench
BENCH_GUESTS := hello writes sort
BENCH_ELFS := $(foreach g,$(BENCH_GUESTS),$(BENCH_DIR)/$(g).vexo.elf $(BENCH_DIR)/$(g).linux.elf)
.SECONDARY: $(BENCH_ELFS:.elf=.o)

$(BENCH_DIR)/%.vexo.o: bench/guest/%.cc bench/guest/guest.h | deps
	@mkdir -p $(dir $@)
	@$(CROSS_CXX) $(CROSS_FLAGS) -DGUEST_SYS_WRITE=1 -DGUEST_SYS_EXIT=11 -c $< -o $@

$(BENCH_DIR)/%.linux.o: bench/guest/%.cc bench/guest/guest.h | deps
	@mkdir -p $(dir $@)
	@$(CROSS_CXX) $(CROSS_FLAGS) -DGUEST_SYS_WRITE=64 -DGUEST_SYS_EXIT=93 -c $< -o $@

$(BENCH_DIR)/%.vexo.elf: $(BENCH_DIR)/%.vexo.o bench/guest.ld
	@$(CROSS_LD) -T bench/guest.ld -static --nmagic --gc-sections --no-undefined -o $@ $<

$(BENCH_DIR)/%.linux.elf: $(BENCH_DIR)/%.linux.o bench/guest.ld
	@$(CROSS_LD) -T bench/guest.ld -static -z max-page-size=4096 --gc-sections --no-undefined -o $@ $<

# The figures need the model tool, the driver and the test suite built; a
# suite that does not build is reported by the driver, not fatal here.
# qemu-aarch64 is only the anchor: without it those figures say so.
bench: shell $(BENCH_ELFS) | deps
	@./tools/deps.sh $(BENCH_PACKAGES) || echo "bench: qemu-user not installed; anchor figures will be NOT MEASURED" >&2
	@cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(HOST) -j $(JOBS) --target vexo-sim vexo-bench -- --no-print-directory
	@ln -sf host/vexo-sim $(BUILD)/vexo-sim
	@$(MAKE) --no-print-directory test >$(BENCH_DIR)/build-tests.log 2>&1 || \
	  echo "bench: make test failed (see $(BENCH_DIR)/build-tests.log)" >&2
	@$(HOST)/vexo-bench --shell $(BUILD)/sh.elf --sim $(BUILD)/vexo-sim --guests $(BENCH_DIR) \
	  --json $(BUILD)/bench.json --root $(CURDIR)

# libFuzzer targets, in a build of their own: the model with AddressSanitizer,
# UBSan and libFuzzer's instrumentation (clang). See fuzz/README.md.
FUZZ         := $(BUILD)/fuzz
FUZZ_TARGETS := console kernel loader calls memory
FUZZ_JOBS    ?= $(JOBS)
# Inputs of a long run, in all, per target.
FUZZ_RUNS_console ?= 10000000
FUZZ_RUNS_kernel  ?= 10000000
FUZZ_RUNS_loader  ?= 1000000
FUZZ_RUNS_calls   ?= 1000000
FUZZ_RUNS_memory  ?= 1000000
# Inputs of the smoke run, per target: a short fixed number, from the seeds.
SMOKE_RUNS_console ?= 400
SMOKE_RUNS_kernel  ?= 120
SMOKE_RUNS_loader  ?= 1500
SMOKE_RUNS_calls   ?= 1000
SMOKE_RUNS_memory  ?= 100
FUZZ_FLAGS_console := -max_len=4096
FUZZ_FLAGS_kernel  := -max_len=8192
FUZZ_FLAGS_loader  := -max_len=32768
FUZZ_FLAGS_calls   := -max_len=2048
FUZZ_FLAGS_memory  := -max_len=4096
# The targets' host trees live in TMPDIR. Every input may make and remove
# directories there, and on a disk mounted with discard each rmdir waits
# for the device, so the trees go to memory where there is a tmpfs.
FUZZ_TMPDIR ?= $(if $(wildcard /dev/shm/.),/dev/shm,/tmp)

fuzz-build: shell | deps
	@cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVEXO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# New inputs go to $(FUZZ)/corpus/<target>; the seeds in fuzz/corpus stay
# as they are. Crashes land in $(FUZZ)/artifacts/<target>/.
fuzz-smoke: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ)/smoke/$$t $(FUZZ)/artifacts/$$t; rm -rf $(FUZZ)/smoke/$$t/*; \
	  case $$t in console) n=$(SMOKE_RUNS_console) f="$(FUZZ_FLAGS_console)";; \
	    kernel) n=$(SMOKE_RUNS_kernel) f="$(FUZZ_FLAGS_kernel)";; \
	    loader) n=$(SMOKE_RUNS_loader) f="$(FUZZ_FLAGS_loader)";; \
	    calls) n=$(SMOKE_RUNS_calls) f="$(FUZZ_FLAGS_calls)";; \
	    memory) n=$(SMOKE_RUNS_memory) f="$(FUZZ_FLAGS_memory)";; esac; \
	  echo "fuzz-smoke: $$t, $$n runs"; \
	  TMPDIR=$(FUZZ_TMPDIR) $(FUZZ)/fuzz_$$t -runs=$$n -seed=1 $$f -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ)/artifacts/$$t/ $(FUZZ)/smoke/$$t fuzz/corpus/$$t \
	    >$(FUZZ)/smoke/$$t.log 2>&1 || { grep -E -A3 '=== invariant|ERROR: |^SUMMARY|^Running:|Test unit written|assertion' \
	      $(FUZZ)/smoke/$$t.log | head -40; echo "fuzz-smoke: $$t FAILED (log: $(FUZZ)/smoke/$$t.log)"; exit 1; }; \
	  grep -E 'stat::number_of_executed_units|Done ' $(FUZZ)/smoke/$$t.log | tr '\n' ' '; echo; \
	done; echo "fuzz-smoke: all targets held their invariants"

fuzz: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ)/corpus/$$t $(FUZZ)/artifacts/$$t $(FUZZ)/logs/$$t; \
	  case $$t in console) n=$(FUZZ_RUNS_console) f="$(FUZZ_FLAGS_console)";; \
	    kernel) n=$(FUZZ_RUNS_kernel) f="$(FUZZ_FLAGS_kernel)";; \
	    loader) n=$(FUZZ_RUNS_loader) f="$(FUZZ_FLAGS_loader)";; \
	    calls) n=$(FUZZ_RUNS_calls) f="$(FUZZ_FLAGS_calls)";; \
	    memory) n=$(FUZZ_RUNS_memory) f="$(FUZZ_FLAGS_memory)";; esac; \
	  echo "fuzz: $$t, $$n inputs on $(FUZZ_JOBS) workers"; \
	  (cd $(FUZZ)/logs/$$t && TMPDIR=$(FUZZ_TMPDIR) $(CURDIR)/$(FUZZ)/fuzz_$$t -runs=$$(( n / $(FUZZ_JOBS) )) $$f \
	    -jobs=$(FUZZ_JOBS) -workers=$(FUZZ_JOBS) -print_final_stats=1 \
	    -artifact_prefix=$(CURDIR)/$(FUZZ)/artifacts/$$t/ $(CURDIR)/$(FUZZ)/corpus/$$t $(CURDIR)/fuzz/corpus/$$t) \
	    || { echo "fuzz: $$t FAILED; see $(FUZZ)/logs/$$t and $(FUZZ)/artifacts/$$t"; exit 1; }; \
	  if ls $(FUZZ)/artifacts/$$t/* >/dev/null 2>&1; then echo "fuzz: $$t left artifacts in $(FUZZ)/artifacts/$$t"; exit 1; fi; \
	done

# The model and its tests under AddressSanitizer and UBSan.
ASAN := $(BUILD)/asan
test-asan: shell | deps
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN) -j $(JOBS)
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# A million command lines through one run of the model (fuzz/README.md).
SOAK_LINES ?= 1000000
soak: shell sim
	@$(HOST)/vexo-soak $(HOST)/vexo-sim $(BUILD)/sh.elf --lines $(SOAK_LINES) --every $$(( $(SOAK_LINES) / 10 ))

clean:
	rm -rf $(BUILD)
