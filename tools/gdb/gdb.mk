# The shell under a debugger (included by the Makefile).
#   make debug   the shell in the model on the demo tree, waiting for GDB
#   make gdb     from a second terminal: gdb-multiarch on build/sh.debug.elf, connected
# GDB_AT is where the model listens: unix:PATH or a TCP port on 127.0.0.1.

GDB_AT ?= unix:$(BUILD)/gdb.sock
GDB_TARGET = $(if $(filter unix:%,$(GDB_AT)),$(patsubst unix:%,%,$(GDB_AT)),127.0.0.1:$(GDB_AT))

# gdb-multiarch is in the top Makefile's package list; the shell's objects
# carry -g (CMakeLists.txt), so build/sh.debug.elf has lines and variables.

.PHONY: debug gdb
debug: | $(DEPS_STAMP)
	@$(MAKE) -s --no-print-directory shell sim >&2
	@echo "debug: attach from a second terminal with: make gdb$(if $(filter command line,$(origin GDB_AT)), GDB_AT=$(GDB_AT))" >&2
	@$(BUILD)/vexo-sim --gdb $(GDB_AT) $(BUILD)/sh.elf

gdb: | $(DEPS_STAMP)
	@gdb-multiarch -q -nx $(BUILD)/sh.debug.elf -ex 'target remote $(GDB_TARGET)'
