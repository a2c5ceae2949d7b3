# make coverage: every test suite with guest coverage on, then the shell's
# lines and functions reached, from build/sh.debug.elf's line table, as a
# table, an lcov tracefile and an HTML report under build/coverage/.
# Included by the Makefile after BUILD, HOST and JOBS are set (or given
# after it: make -f Makefile -f tools/coverage/coverage.mk coverage).
ifndef VEXO_COVERAGE_MK
VEXO_COVERAGE_MK := 1
# The makefiles read so far, for the sub-makes: they must see the flags set
# here however this file was brought in.
COVERAGE_MAKE := $(MAKE) --no-print-directory $(foreach f,$(MAKEFILE_LIST),-f $(f))

BUILD ?= build
HOST ?= $(BUILD)/host
JOBS ?= 6
COVERAGE := $(BUILD)/coverage
COVERAGE_PY := /usr/bin/python3

# The shell carries its line table in every build (CMakeLists.txt builds
# its objects with -g; sh.elf is stripped of it), so the table is that of
# the very code that runs.

# Coverage runs every engine as Unicorn (the one with a block hook), so the
# suites that compare engines or need dynarmic (the debugger's) are left out.
COVERAGE_SKIP := ^(engine_test|gdb_test|machine_target_test)$$

.PHONY: coverage
coverage: | $(DEPS_STAMP)
	@if [ -f $(BUILD)/sh.debug.elf ] && ! llvm-readelf -S $(BUILD)/sh.debug.elf | grep -q '\.debug_line'; then \
	  echo "coverage: the shell was built without its line table; rebuilding it" >&2; \
	  rm -rf $(HOST)/cross $(BUILD)/sh.debug.elf $(BUILD)/sh.elf; fi
	@$(COVERAGE_MAKE) shell sim
	@$(call ninja,$(HOST))
	@$(COVERAGE_PY) -m unittest discover -s tests/coverage 2>&1 | tail -1 | grep -q '^OK' || \
	  { $(COVERAGE_PY) -m unittest discover -s tests/coverage; exit 1; }
	@rm -rf $(COVERAGE) && mkdir -p $(COVERAGE)/raw
	@echo "coverage: running the suites with VEXO_COVERAGE_DIR=$(COVERAGE)/raw" >&2
	@cd $(HOST) && VEXO_COVERAGE_DIR=$(abspath $(COVERAGE))/raw ctest -j $(JOBS) --output-on-failure -E "$(COVERAGE_SKIP)" \
	  >$(abspath $(COVERAGE))/ctest.log 2>&1; echo $$? >$(abspath $(COVERAGE))/ctest.status
	@$(COVERAGE_PY) tools/coverage/report.py --elf $(BUILD)/sh.debug.elf --raw $(COVERAGE)/raw \
	  --out $(COVERAGE) --root $(CURDIR) --unreachable tools/coverage/unreachable.txt
	@if [ "$$(cat $(COVERAGE)/ctest.status)" != 0 ]; then \
	  tail -30 $(COVERAGE)/ctest.log; echo "coverage: some suites failed (see $(COVERAGE)/ctest.log)" >&2; exit 1; fi

# The guest coverage the fuzz corpora reach on their own: each libFuzzer
# target runs every input of its seeds (fuzz/corpus) and of the corpus its
# long runs grew ($(INST)/corpus, when there is one) once, with coverage on.
COVERAGE_FUZZ := $(COVERAGE)/fuzz
.PHONY: coverage-fuzz
coverage-fuzz: fuzz-build
	@rm -rf $(COVERAGE_FUZZ) && mkdir -p $(COVERAGE_FUZZ)/raw
	@for t in $(FUZZ_TARGETS); do \
	  echo "coverage-fuzz: $$t on its corpus" >&2; \
	  TMPDIR=$(FUZZ_TMPDIR) VEXO_COVERAGE_DIR=$(abspath $(COVERAGE_FUZZ))/raw $(INST)/fuzz_$$t -runs=0 \
	    fuzz/corpus/$$t $$([ -d $(INST)/corpus/$$t ] && echo $(INST)/corpus/$$t) >$(COVERAGE_FUZZ)/$$t.log 2>&1 || \
	    { tail -20 $(COVERAGE_FUZZ)/$$t.log; echo "coverage-fuzz: $$t failed" >&2; exit 1; }; \
	done
	@$(COVERAGE_PY) tools/coverage/report.py --elf $(BUILD)/sh.debug.elf --raw $(COVERAGE_FUZZ)/raw \
	  --out $(COVERAGE_FUZZ) --root $(CURDIR) --unreachable tools/coverage/unreachable.txt \
	  --title "VEXO shell: guest coverage of the fuzz corpora" --goal-lines 90
endif
