# The README's commands. Each one sets up what it needs first.
PY      := .venv/bin/python
BUILD   := build/dev
SAN     := build/sanitize
JOBS    ?= 2
# The same configuration for the demo and the tests, so that one build serves both: only the
# targets built differ. ZENTRA_TESTS stays as a first `make test` set it.
CONFIGURE := cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENTRA_WERROR=ON

.PHONY: setup build demo test test-sanitize bench fuzz fuzz-ci clean wheel wheel-check lint

setup:
	@scripts/setup.sh

build: setup
	@$(CONFIGURE) -DZENTRA_TESTS=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The module alone (no C++ tests, fuzz replays or benchmarks), with numpy and matplotlib only.
demo:
	@scripts/setup.sh --demo
	@$(CONFIGURE) -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target zentra
	@PYTHONPATH=$(BUILD) $(PY) examples/demo.py

test: build
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS) > ctest.log 2>&1 && tail -n 3 ctest.log; } \
	  || { cat ctest.log; exit 1; }
	@PYTHONPATH=$(BUILD) $(PY) -m pytest -q tests

# The same two suites against a build of the core, the C++ tests and the module with AddressSanitizer
# and UndefinedBehaviorSanitizer; scripts/sanitized.sh sets up the runtime for each side.
test-sanitize: setup
	@cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTRA_TESTS=ON -DZENTRA_SANITIZE=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@scripts/sanitized.sh cpp cmake --build $(SAN) -j $(JOBS)
	@cd $(SAN) && { ../../scripts/sanitized.sh cpp ctest --output-on-failure -j $(JOBS) > ctest.log 2>&1 \
	  && tail -n 3 ctest.log; } || { cat ctest.log; exit 1; }
	@PYTHONPATH=$(SAN) scripts/sanitized.sh python $(PY) -m pytest -q tests

bench: build
	@scripts/setup.sh --bench
	@PYTHONPATH=$(BUILD) $(PY) bench/run.py --rounds $(or $(ROUNDS),5)

# Self-contained wheels in dist/ (auditwheel) for CPython 3.11, 3.12 and 3.13; wheel-check installs
# each into a fresh venv that has numpy only and runs the demo there.
wheel:
	@scripts/setup.sh --wheel
	@scripts/wheel.sh

wheel-check:
	@scripts/setup.sh --wheel
	@scripts/wheel.sh --check

# One libFuzzer target per file reader, FUZZ_SECONDS each (not part of test), seeded with files
# from the peers as well; `zentrel/fuzz/run.sh --merge` then keeps what it found in the corpus.
fuzz: build
	@zentrel/fuzz/run.sh $(or $(FUZZ_SECONDS),600) --peers

# The short run of CI: every target from the committed corpus for FUZZ_SECONDS (25 s) each.
fuzz-ci:
	@zentrel/fuzz/run.sh $(or $(FUZZ_SECONDS),25)

# C++ (clang-format) and Python (ruff) style, checked; `scripts/lint.sh --fix` applies both.
lint:
	@scripts/setup.sh --lint
	@scripts/lint.sh

clean:
	rm -rf build
