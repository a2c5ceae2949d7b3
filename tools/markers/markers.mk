# The marker reader's targets, included from the top Makefile.
#   make report         the standard session in the model, once per seed,
#                       read into build/report/ (index.html, junit.xml,
#                       markers.json, detbench.svg, logs/), the page
#                       loaded in headless Chromium (index.png)
#   make test-markers   the reader's tests
# REPORT_SEEDS picks the seeds; REPORT_FLAGS goes to the reader, e.g.
#   make report REPORT_FLAGS="--max-p99 det=300 --max-max baseline=40000"
# Debian's python3 carries python3-matplotlib; a python3 found earlier on
# PATH (a pyenv, a virtualenv) may not, so it is named by its path.

BUILD        ?= build
VEXO_PYTHON  ?= $(firstword $(wildcard /usr/bin/python3) python3)
REPORT_SEEDS ?= 1 2 3 4 5
REPORT_FLAGS ?=

.PHONY: report test-markers markers-deps

# python3-matplotlib is in the top Makefile's package list. Chromium,
# which loads the report's page, is needed by these targets alone: it is
# installed here, with a stamp of its own, and not by make deps or make run.
# CHROMIUM names the browser (a path, or a name on PATH).
CHROMIUM       ?= chromium
CHROMIUM_STAMP := $(BUILD)/.deps-chromium
$(CHROMIUM_STAMP): tools/deps.sh | $(DEPS_STAMP)
	@./tools/deps.sh chromium
	@mkdir -p $(BUILD) && touch $@
markers-deps: | $(DEPS_STAMP) $(CHROMIUM_STAMP)

report: shell sim markers-deps
	@$(VEXO_PYTHON) tools/report/vexo_report.py --sim $(BUILD)/vexo-sim --shell $(BUILD)/sh.elf \
	  --out $(BUILD)/report --seeds "$(REPORT_SEEDS)" --browser $(CHROMIUM) $(REPORT_FLAGS)

test-markers: shell sim markers-deps
	@VEXO_CHROMIUM=$(CHROMIUM) timeout 600 $(VEXO_PYTHON) -m unittest discover -s tests/markers -t tests/markers
