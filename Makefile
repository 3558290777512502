# Set-up and checks. Every target builds into a virtual environment of its own
# ($(VENV)) from this checkout, so nothing has to be installed by hand.
PYTHON ?= python3.12
VENV ?= .venv
SELFPLAY_ARGS ?= --games 3 --seed 0

# A pyenv shim may name a version that is not the active one: ask pyenv which
# installed version provides the command.
PYTHON_EXE := $(shell $(PYTHON) -c 'import sys; print(sys.executable)' 2>/dev/null || \
	(command -v pyenv >/dev/null && v=$$(pyenv whence $(PYTHON) 2>/dev/null | tail -n 1) && \
	 [ -n "$$v" ] && PYENV_VERSION=$$v pyenv which $(PYTHON)))

VPY := $(VENV)/bin/python
STAMP := $(VENV)/.installed

# make sanitize: the extension built with AddressSanitizer and UBSan in a venv
# and build directory of its own, and every test run on it. The interpreter is
# not instrumented, so the sanitizer runtimes are preloaded; CPython's own
# allocations at exit are not leaks of ours (detect_leaks=0); an impossible
# allocation fails as it does without the sanitizer (NumPy's MemoryError); the
# first report stops the run. Reports from code of others that is not ours
# are suppressed, each with its reason, in tests/sanitizer/asan.supp.
ASAN_VENV ?= .venv-asan
ASAN_VPY := $(ASAN_VENV)/bin/python
SANITIZER_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SANITIZER_ENV = LD_PRELOAD="$(SANITIZER_RUNTIMES)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:allocator_may_return_null=1:suppressions=$(abspath tests/sanitizer/asan.supp) \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Instrumented code runs several times slower: the tests are spread over
# SANITIZE_JOBS processes (pytest-xdist, a file whole in one process); a process that a report stops fails
# its test and the run.
SANITIZE_JOBS ?= auto
# make fuzz: the long profile of the stateful fuzz test.
FUZZ_ARGS ?=

# make examples: every example of examples/ for a few steps, in a venv of its own
# with what they need (sb3-contrib brings PyTorch from PyPI: large). make
# examples-core: the examples that need no deep-learning library, in $(VENV).
EXAMPLES_VENV ?= .venv-examples
EXAMPLES_VPY := $(EXAMPLES_VENV)/bin/python
CORE_EXAMPLES := examples/masked_random.py examples/selfplay_vector.py
DL_EXAMPLES := examples/maskable_ppo.py

.PHONY: install run test kernel-test bench sanitize tsan fuzz clean examples examples-core

$(VPY):
	@test -n "$(PYTHON_EXE)" || { echo "$(PYTHON) not found"; exit 1; }
	$(PYTHON_EXE) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

install: $(VPY)
	$(VPY) -m pip install --quiet ".[test]"

run: install
	$(VENV)/bin/cornex-gym selfplay $(SELFPLAY_ARGS)

# Test files run in parallel processes (pytest-xdist), each file whole in one
# process; TEST_JOBS=0 runs them in this one. The leak checks measure all that
# a process allocates, so they run beside them in a process of their own, free
# of the allocations of the parallel runner's messaging thread (their log is
# printed after the rest).
TEST_JOBS ?= auto
LEAK_TESTS := tests/test_leaks.py
# $(call run_tests,PYTHON,JOBS,LOG): every test, in two processes groups.
run_tests = { $(1) -m pytest -q -p no:cacheprovider $(LEAK_TESTS) > $(3) 2>&1 & leaks=$$!; \
	$(1) -m pytest -q -p no:cacheprovider -n $(2) --dist loadfile --ignore=$(LEAK_TESTS) tests; status=$$?; \
	wait $$leaks || status=1; echo "== $(LEAK_TESTS)"; cat $(3); exit $$status; }

test: install kernel-test
	@mkdir -p build
	$(call run_tests,$(VPY),$(TEST_JOBS),build/leak-tests.log)

# The kernel's own C++ programs (no Python): its test against a cell-by-cell
# reference, and the timer of the benchmark's positions.
KERNEL_BUILD := build/kernel
$(KERNEL_BUILD)/build.ninja: CMakeLists.txt | $(VPY)
	$(VPY) -m pip install --quiet cmake ninja
	$(VPY) -m cmake -S . -B $(KERNEL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORNEX_BUILD_BENCH=ON \
		-DPython_EXECUTABLE=$(abspath $(VPY)) > /dev/null

kernel-test: install $(KERNEL_BUILD)/build.ninja
	$(VPY) -m ninja -C $(KERNEL_BUILD) kernel_test game_state_test thread_pool_test kernel_positions > /dev/null
	$(KERNEL_BUILD)/kernel_test
	$(KERNEL_BUILD)/game_state_test
	$(KERNEL_BUILD)/thread_pool_test

bench: install $(KERNEL_BUILD)/build.ninja
	$(VPY) -m ninja -C $(KERNEL_BUILD) kernel_positions rollout_bench search_bench > /dev/null
	$(VPY) bench/run.py --kernel $(KERNEL_BUILD)/kernel_positions
	$(VPY) bench/vector.py --kernel $(KERNEL_BUILD)/rollout_bench
	$(VPY) bench/vector_env.py
	$(VPY) bench/search.py --native $(KERNEL_BUILD)/search_bench
	$(VPY) bench/ray_selfplay.py

$(ASAN_VPY):
	@test -n "$(PYTHON_EXE)" || { echo "$(PYTHON) not found"; exit 1; }
	$(PYTHON_EXE) -m venv $(ASAN_VENV)
	$(ASAN_VPY) -m pip install --quiet --upgrade pip

sanitize: $(ASAN_VPY)
	CORNEX_SANITIZE=ON $(ASAN_VPY) -m pip install --quiet --config-settings=build-dir=build/asan \
		--config-settings=install.strip=false ".[test]"
	export $(SANITIZER_ENV); $(call run_tests,$(ASAN_VPY),$(SANITIZE_JOBS),build/asan/leak-tests.log)

# make tsan: the thread pool's own test, and native self-play on 1 to 8
# threads (the thread pool, rollout and the game state, no Python) under
# ThreadSanitizer.
TSAN_SOURCES = engine/native/bench_rollout.cpp engine/native/rollout.cpp engine/native/agents.cpp \
	engine/native/random.cpp engine/native/thread_pool.cpp $(wildcard engine/kernel/[!bt]*.cpp)
# The tree search on 1 to 8 threads of the same pool, checked to give the same counts.
SEARCH_TSAN_SOURCES = engine/native/bench_search.cpp engine/native/thread_pool.cpp $(wildcard engine/kernel/[!bt]*.cpp)
tsan:
	@mkdir -p build/tsan
	g++ -std=c++20 -O1 -g -fsanitize=thread -Iengine engine/native/test_thread_pool.cpp engine/native/thread_pool.cpp \
		-o build/tsan/thread_pool_test -lpthread
	TSAN_OPTIONS=halt_on_error=1 build/tsan/thread_pool_test
	g++ -std=c++20 -O1 -g -fsanitize=thread -Iengine $(TSAN_SOURCES) -o build/tsan/rollout_bench -lpthread
	TSAN_OPTIONS=halt_on_error=1 build/tsan/rollout_bench --games 20
	g++ -std=c++20 -O1 -g -fsanitize=thread -Iengine $(SEARCH_TSAN_SOURCES) -o build/tsan/search_bench -lpthread
	TSAN_OPTIONS=halt_on_error=1 build/tsan/search_bench --roots 8 --simulations 8

fuzz: install
	CORNEX_FUZZ_LONG=1 PYTHONMALLOC=malloc_debug $(VPY) -m pytest -q -p no:cacheprovider -s tests/test_fuzz.py \
		-k long_profile $(FUZZ_ARGS)

examples-core: install
	@set -e; for example in $(CORE_EXAMPLES); do echo "== $$example"; $(VPY) $$example --quick; done

$(EXAMPLES_VPY):
	@test -n "$(PYTHON_EXE)" || { echo "$(PYTHON) not found"; exit 1; }
	$(PYTHON_EXE) -m venv $(EXAMPLES_VENV)
	$(EXAMPLES_VPY) -m pip install --quiet --upgrade pip

examples: $(EXAMPLES_VPY)
	$(EXAMPLES_VPY) -m pip install --quiet ".[env]" "sb3-contrib>=2.3"
	@set -e; for example in $(CORE_EXAMPLES) $(DL_EXAMPLES); do echo "== $$example"; $(EXAMPLES_VPY) $$example --quick; done

clean:
	rm -rf build $(VENV) .venv-*
