# The shell under a debugger (included by the Makefile).
#   make debug   the shell in the model on the demo tree, waiting for GDB
#   make gdb     from a second terminal: gdb-multiarch on build/sh.debug.elf, connected
# GDB_AT is where the model listens: unix:PATH or a TCP port on 127.0.0.1.

GDB_AT ?= unix:$(BUILD)/gdb.sock
GDB_TARGET = $(if $(filter unix:%,$(GDB_AT)),$(patsubst unix:%,%,$(GDB_AT)),127.0.0.1:$(GDB_AT))

PACKAGES += gdb-multiarch

# Debug information for the debugger's lines and variables. It changes no
# code, and build/sh.elf, stripped of it, is the same image.
$(BUILD)/cross/%.o: CROSS_FLAGS += -g

.PHONY: debug gdb
debug:
	@$(MAKE) -s --no-print-directory shell sim >&2
	@echo "debug: attach from a second terminal with: make gdb$(if $(filter command line,$(origin GDB_AT)), GDB_AT=$(GDB_AT))" >&2
	@$(BUILD)/vexo-sim --gdb $(GDB_AT) $(BUILD)/sh.elf

gdb:
	@command -v gdb-multiarch >/dev/null || ./tools/deps.sh gdb-multiarch
	@gdb-multiarch -q -nx $(BUILD)/sh.debug.elf -ex 'target remote $(GDB_TARGET)'
