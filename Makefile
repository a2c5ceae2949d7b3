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
  -ffreestanding -fno-exceptions -fno-rtti -fno-builtin -nostdlib -nostdinc++ \
  -fno-vectorize -fno-slp-vectorize -fno-unwind-tables -fno-asynchronous-unwind-tables \
  -fno-stack-protector -fno-threadsafe-statics -fno-common -mgeneral-regs-only \
  -ffunction-sections -fdata-sections -Wall -Wextra -Werror -I.
SHELL_SRCS := $(wildcard start/*.cc shell/*.cc runtime/*.cc)
SHELL_OBJS := $(patsubst %.cc,$(BUILD)/cross/%.o,$(SHELL_SRCS))

PACKAGES := clang lld llvm cmake make g++ libdynarmic-dev libboost-dev libgtest-dev \
  libcli11-dev libfmt-dev libclang-rt-14-dev
BENCH_PACKAGES := qemu-user

.PHONY: all deps shell sim run test bench fuzz soak clean
all: shell sim

deps:
	@./tools/deps.sh $(PACKAGES)

shell: $(BUILD)/sh.elf

$(BUILD)/cross/%.o: %.cc runtime/runtime.h runtime/calls.def shell/shell.h | deps
	@mkdir -p $(dir $@)
	$(CROSS_CXX) $(CROSS_FLAGS) -c $< -o $@

$(BUILD)/sh.elf: $(SHELL_OBJS) sh.ld tools/check-shell.sh
	$(CROSS_LD) -T sh.ld -static --nmagic --gc-sections --no-undefined -o $@ $(SHELL_OBJS)
	@./tools/check-shell.sh $@ runtime/calls.def || { rm -f $@; exit 1; }

sim: | deps
	@cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(HOST) -j $(JOBS) -- --no-print-directory
	@ln -sf host/vexo-sim $(BUILD)/vexo-sim

# The build's own output goes to standard error, so that standard output
# carries the guest's console bytes alone.
run:
	@$(MAKE) -s --no-print-directory shell sim >&2
	@$(BUILD)/vexo-sim $(BUILD)/sh.elf

test: shell sim
	@cd $(HOST) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
