# Every target runs the set-up first: it installs what is missing and does
# nothing more when all is there.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
TEST_DIR := build/test
PLAIN_DIR := build/plain
REL_DIR := build/release
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan

.PHONY: deps test tsan demo bench fuzz clean

deps:
	@bash scripts/install-deps.sh

# The layering and format checks run first: they take seconds and need no
# build. Each test stage leaves the machine as it found it: nothing new in
# $$HOME, /tmp or /dev/shm and no new mount (scripts/check_leftovers.sh,
# around each ctest run; every test program runs in a home of its own).
# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer. The
# runtime core's and the platform layer's tests run a second time in a plain
# build, where allocation goes through mimalloc instead of the sanitizer's
# allocator. A warning in either build stops it (ZVT_WERROR).
test: deps
	python3 scripts/check_layering.py
	bash scripts/check_format.sh
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_SANITIZE=ON -DZVT_BUILD_TESTS=ON -DZVT_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	bash scripts/check_leftovers.sh snapshot $(TEST_DIR)/leftovers/before
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	bash scripts/check_leftovers.sh check $(TEST_DIR)/leftovers/before
	cmake -S . -B $(PLAIN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZVT_SANITIZE=OFF -DZVT_BUILD_TESTS=ON -DZVT_WERROR=ON
	cmake --build $(PLAIN_DIR) -j $(JOBS) --target base_runtime_tests platform_tests
	bash scripts/check_leftovers.sh snapshot $(PLAIN_DIR)/leftovers/before
	cd $(PLAIN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L 'base_runtime|platform'
	bash scripts/check_leftovers.sh check $(PLAIN_DIR)/leftovers/before

# The threaded folders' tests under ThreadSanitizer, which cannot share a
# build with AddressSanitizer. Every race report fails the run: all of them,
# those of the test programs and of the programs they start (the crash
# handler, its clients), go to one folder, which must hold none. Signals are
# left to the programs (the crash tests crash on purpose and read the core
# limit), and a test that forks may start threads in the child.
# scripts/tsan.supp says which reports are not ours to mend, and why.
# Warnings do not stop this build: gcc's instrumented inlining gives a
# -Wmaybe-uninitialized in the task kernel's callable that no other build
# sees.
TSAN_TESTS := base_tasks_tests engine_components_tests engine_reflection_tests engine_reflection_records_tests storage_tests net_http_tests net_cache_tests analytics_tests \
	telemetry_tests telemetry_schemas_tests crashhandler_tests crashhandler_handler_tests \
	profiler_capture_tests profiler_core_tests profiler_export_tests profiler_recording_tests profiler_tests \
	profiler_telemetry_tests profiler_ui_tests
TSAN_LABELS := ^(base_tasks|engine_components|engine_reflection|storage|net_http|net_cache|analytics|telemetry|telemetry_schemas|crashhandler|crashhandler_handler|profiler_capture|profiler_core|profiler_export|profiler_recording|profiler_telemetry|profiler_ui|profiler)$$
tsan: deps
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_TSAN=ON -DZVT_BUILD_TESTS=ON -DZVT_WERROR=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	rm -rf $(TSAN_DIR)/reports && mkdir -p $(TSAN_DIR)/reports
	cd $(TSAN_DIR) && \
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp halt_on_error=0 exitcode=66 die_after_fork=0 handle_segv=0 handle_sigbus=0 handle_sigfpe=0 handle_sigill=0 handle_abort=0 disable_coredump=0 second_deadlock_stack=1 log_path=$(CURDIR)/$(TSAN_DIR)/reports/report" \
		ctest --output-on-failure -j $(JOBS) --timeout 300 -L '$(TSAN_LABELS)'; status=$$?; \
	reports=$$(grep -l "WARNING: ThreadSanitizer" reports/* 2>/dev/null); \
	if [ -n "$$reports" ]; then \
		cat $$reports; echo "ThreadSanitizer reports:" $$reports; status=1; fi; \
	exit $$status

demo: deps
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=ON
	cmake --build $(REL_DIR) -j $(JOBS)
	bash scripts/demo.sh $(REL_DIR)
	bash scripts/demo_installer.sh $(REL_DIR)

bench: deps
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=ON
	cmake --build $(REL_DIR) -j $(JOBS)
	bash scripts/check_leftovers.sh snapshot $(REL_DIR)/leftovers/before
	rm -rf $(REL_DIR)/bench-results
	BENCH_OUT=$${BENCH_OUT:-$(CURDIR)/$(REL_DIR)/bench-results} bash scripts/bench.sh $(REL_DIR)
	bash scripts/check_leftovers.sh check $(REL_DIR)/leftovers/before

# The libFuzzer targets, each then run once over its seeds with its
# dictionary; scripts/run_fuzz.sh runs one for a while (docs/fuzzing.md).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash scripts/run_fuzz.sh $(FUZZ_DIR)

clean:
	rm -rf build
