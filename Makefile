# `make test` sets everything up on a fresh machine and runs the tests;
# a bare `make` lists the targets.
.DEFAULT_GOAL := help
PYTHON_SYS ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
# CI turns compiler warnings into errors (`make test WERROR=ON`).
WERROR ?= OFF
# The pin chooses torch's version, not its build: that comes from the index
# pip reads, and PyPI's Linux wheels are CUDA builds of several GB.
# TORCH_INDEX=https://download.pytorch.org/whl/cpu asks for the CPU build;
# left empty, pip's own configuration decides.
TORCH := torch==2.13.0
TORCH_INDEX ?=
BUILD_DEPS := "scikit-build-core>=0.10" "pybind11>=3" cmake ninja

.PHONY: help test install test-asan asan-build fuzz demo bench format clean

# Each target's `## ` text is its line in the list.
help: ## list the targets
	@awk -F ':.*## ' '/^[a-z-]+:.*## / { printf "  make %-11s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

$(PY):
	$(PYTHON_SYS) -m venv $(VENV)

# Stamp files keep a second run from reinstalling torch and the build tools.
$(VENV)/.torch: | $(PY)
	$(PIP) install $(if $(TORCH_INDEX),--index-url $(TORCH_INDEX) )$(TORCH)
	touch $@

$(VENV)/.build-deps: | $(PY)
	$(PIP) install $(BUILD_DEPS)
	touch $@

# The build directory under build/ is kept between runs, so a rebuild only
# compiles what changed (hence no build isolation). It is named here, not in
# pyproject.toml: an isolated build (`pip wheel .`) configures CMake with the
# tools of an environment of its own, and sharing this directory would have the
# next install configure and compile everything again. Given none, an isolated
# build works in a temporary directory.
BUILD_DIR := build/{wheel_tag}
install: $(VENV)/.torch $(VENV)/.build-deps ## set up .venv, build and install the package
	$(PIP) install --no-build-isolation ".[test]" -Cbuild-dir=$(BUILD_DIR) \
		-Ccmake.define.SYLVANE_WERROR=$(WERROR)

test: install ## set up, build and run the tests (WERROR=ON: warnings are errors)
	$(PY) -m pytest

# The test suite against modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer (see SYLVANE_SANITIZE in CMakeLists.txt), in a
# build directory and a package directory of their own: the package directory
# comes first on PYTHONPATH, so the tests and every subprocess they start
# import the sanitized modules; a plugin checks that they did.
ASAN_DIR := build/asan
ASAN_SITE := $(abspath $(ASAN_DIR)/site)
ASAN_REPORTS := $(abspath $(ASAN_DIR)/reports)
# The runtime comes from the compiler that built the modules.
ASAN_CXX ?= g++
# -O1 as the sanitizers' authors advise; line tables are all a report needs;
# NDEBUG as in the shipped build, whose pybind11 error texts the tests expect.
ASAN_CXXFLAGS ?= -O1 -g1 -DNDEBUG
# detect_leaks=0: the interpreter and torch keep memory until exit by design.
# handle_sigill=1: undefined behaviour traps with SIGILL, and the address
#   sanitizer reports that with the stack like its own findings.
# allocator_may_return_null=1: a request too big for any allocator (a string
#   sized by a len() that lies) fails as it does without the sanitizer: malloc
#   returns null and the interpreter raises MemoryError. C++'s throwing `new`
#   is still reported.
SANITIZER_OPTIONS := detect_leaks=0:handle_sigill=1:allocator_may_return_null=1
# log_path: every process writes its reports into one folder that is checked
#   after the run, so a report from a subprocess fails the run even where a
#   test expects that subprocess to fail.
ASAN_OPTIONS := $(SANITIZER_OPTIONS):log_path=$(ASAN_REPORTS)/report
# PYTHONMALLOC=malloc: Python objects come from malloc rather than the
# interpreter's own pools, so a freed object is memory the sanitizer watches:
# a dangling handle that our code touches (a reference count, in pybind11's
# inline code) is reported as a use after free, and freed memory is not handed
# out again at once to hide it.
SANITIZED_ENV = PYTHONPATH=$(ASAN_SITE) PYTHONMALLOC=malloc LD_PRELOAD="$(ASAN_PRELOAD)"
ASAN_ENV = $(SANITIZED_ENV) SYLVANE_SANITIZED_SITE=$(ASAN_SITE) ASAN_OPTIONS=$(ASAN_OPTIONS)
# The runtime must be loaded before everything else. The interpreter does not
# link the C++ library, so it is preloaded too: the runtime looks up the
# C++ library's throw function when it starts, and our modules throw.
ASAN_PRELOAD = $$($(ASAN_CXX) -print-file-name=libasan.so) $$($(ASAN_CXX) -print-file-name=libstdc++.so)

# Link-time optimisation would only slow the sanitized link down. Each
# module is compiled as one unit (CMake's unity build): parsing pybind11 once
# per module rather than once per file makes this build three times faster.
asan-build: $(VENV)/.torch $(VENV)/.build-deps ## build the modules with the sanitizers into build/asan
	PATH=$(abspath $(VENV)/bin):$$PATH cmake -S . -B $(ASAN_DIR) -G Ninja \
		-DCMAKE_CXX_COMPILER=$(ASAN_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(ASAN_CXXFLAGS)" -DSYLVANE_SANITIZE=ON \
		-DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DCMAKE_UNITY_BUILD=ON \
		-DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	PATH=$(abspath $(VENV)/bin):$$PATH cmake --build $(ASAN_DIR)
	rm -rf $(ASAN_SITE)
	$(VENV)/bin/cmake --install $(ASAN_DIR) --prefix $(ASAN_SITE)
	cp src/sylvane/*.py src/sylvane/*.pyi src/sylvane/py.typed $(ASAN_SITE)/sylvane/

# The one line a report may hold without failing the run: the notice of a
# request that allocator_may_return_null turned into a null.
ASAN_EXPECTED := ==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes

# `install` brings pytest and the package's dependencies; the package it
# installs is shadowed by the sanitized one.
test-asan: install asan-build ## the tests against the sanitized build
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	status=0; $(ASAN_ENV) $(PY) -m pytest -p fuzz.sanitized || status=$$?; \
	reports=$$(grep -l -v -x -E "$(ASAN_EXPECTED)" $(ASAN_REPORTS)/* 2>/dev/null); \
	if [ -n "$$reports" ]; then \
		for r in $$reports; do echo "== $$r"; head -n 40 $$r; done; \
		echo "test-asan: sanitizer reports in $(ASAN_REPORTS)"; exit 1; \
	fi; exit $$status

# The crash fuzzer (fuzz/fuzz_calls.py) against the sanitized build, where a
# dangling handle fails at once. CI gives it a fixed seed and a small budget;
# without FUZZ_SEED every run draws a new seed and prints it.
FUZZ_CALLS ?= 4000
FUZZ_JOBS ?= $(shell nproc)
FUZZ_SEED ?=
# The reports go to each child's log, which the fuzzer shows with the call
# that caused them.
FUZZ_ENV = $(SANITIZED_ENV) ASAN_OPTIONS=$(SANITIZER_OPTIONS)

# FUZZ_REPLAY=SEED:CALL runs one reported call again, its output shown.
FUZZ_REPLAY ?=

fuzz: install asan-build ## the crash fuzzer against the sanitized build
	$(FUZZ_ENV) $(PY) fuzz/fuzz_calls.py $(if $(FUZZ_REPLAY),--replay $(FUZZ_REPLAY), \
		--calls $(FUZZ_CALLS) --jobs $(FUZZ_JOBS) $(if $(FUZZ_SEED),--seed $(FUZZ_SEED)))

# The two-spirals demo: dendrites against the same network without them.
demo: install ## the two-spirals demo, with and without dendrites
	PYTHONPATH=host $(PY) examples/two_spirals.py

# Benchmarks: each prints timings measured side by side in one run. BENCH
# names the ones to run (bench/bench_<name>.py; all by default) and BENCH_ARGS
# is given to each of them; they take different options (see their --help):
# make bench BENCH=p_step BENCH_ARGS="--networks tiny".
BENCH ?= $(patsubst bench/bench_%.py,%,$(sort $(wildcard bench/bench_*.py)))
BENCH_ARGS ?=
bench: install ## the benchmarks in bench/ (which: BENCH=, their options: BENCH_ARGS=)
	for b in $(BENCH); do PYTHONPATH=host $(PY) bench/bench_$$b.py $(BENCH_ARGS) || exit 1; done

# clang-format from PyPI, so every machine formats alike.
format: | $(PY) ## clang-format every C++ file
	$(PIP) install -q clang-format
	$(VENV)/bin/clang-format -i src/*/*.cpp src/*/*.hpp

clean: ## remove build/ and .venv/
	rm -rf build $(VENV)
