# The shell under a debugger (included by the Makefile).
#   make debug   the shell in the model on the demo tree, waiting for GDB
#   make gdb     from a second terminal: gdb-multiarch on build/sh.debug.elf, connected
# GDB_AT is where the model listens: unix:PATH or a TCP port on 127.0.0.1.
# The default is the user's own: a socket of mode 0600 (the tool makes it
# so) in build/gdb, a directory of mode 0700, named relative to the top of
# the tree so that its length does not depend on where the clone is. A TCP
# port serves only the user who started the tool (see README.md).

GDB_DIR := $(BUILD)/gdb
GDB_AT ?= unix:$(GDB_DIR)/gdb.sock
GDB_SOCK = $(patsubst unix:%,%,$(GDB_AT))
GDB_TARGET = $(if $(filter unix:%,$(GDB_AT)),$(GDB_SOCK),127.0.0.1:$(GDB_AT))

# gdb-multiarch is in the top Makefile's package list; the shell's objects
# carry -g (CMakeLists.txt), so build/sh.debug.elf has lines and variables.
# It names calls from its data directory's syscalls/aarch64-linux.xml (it
# takes the shell for aarch64 Linux): make gdb gives it a data directory
# whose call table is the VEXO kernel's, made from abi/calls.def, and whose
# other entries are gdb's own (tools/gdb/data-dir.sh).
GDB_DATA := $(GDB_DIR)/data

.PHONY: debug gdb
debug: | $(DEPS_STAMP)
	@$(MAKE) -s --no-print-directory shell sim >&2
	@install -d -m 700 $(GDB_DIR)
	@echo "debug: attach from a second terminal with: make gdb$(if $(filter command line,$(origin GDB_AT)), GDB_AT=$(GDB_AT))" >&2
	@$(BUILD)/vexo-sim --gdb $(GDB_AT) $(BUILD)/sh.elf

$(GDB_DATA)/syscalls/aarch64-linux.xml: abi/calls.def tools/gdb/data-dir.sh | $(DEPS_STAMP)
	@install -d -m 700 $(GDB_DIR)
	@tools/gdb/data-dir.sh $(GDB_DATA) abi/calls.def

gdb: $(GDB_DATA)/syscalls/aarch64-linux.xml | $(DEPS_STAMP)
	@$(if $(filter unix:%,$(GDB_AT)),test -S $(GDB_SOCK) || { echo "gdb: no debugger listens at $(GDB_SOCK): start make debug first" >&2; exit 1; })
	@gdb-multiarch -q -nx -data-directory $(GDB_DATA) -x tools/gdb/vexo.gdb $(BUILD)/sh.debug.elf -ex 'target remote $(GDB_TARGET)'
