# Every target runs the set-up first: it installs what is missing and does
# nothing more when all is there.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja
TEST_DIR := build/test
PLAIN_DIR := build/plain
REL_DIR := build/release
FUZZ_DIR := build/fuzz

.PHONY: deps test demo bench fuzz clean

deps:
	@bash scripts/install-deps.sh

# The layering and format checks run first: they take seconds and need no
# build.
# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer. The
# runtime core's and the platform layer's tests run a second time in a plain
# build, where allocation goes through mimalloc instead of the sanitizer's
# allocator.
test: deps
	python3 scripts/check_layering.py
	bash scripts/check_format.sh
	cmake -S . -B $(TEST_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_SANITIZE=ON -DZVT_BUILD_TESTS=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	cmake -S . -B $(PLAIN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZVT_SANITIZE=OFF -DZVT_BUILD_TESTS=ON
	cmake --build $(PLAIN_DIR) -j $(JOBS) --target base_runtime_tests platform_tests
	cd $(PLAIN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -L 'base_runtime|platform'

demo: deps
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=ON
	cmake --build $(REL_DIR) -j $(JOBS)
	bash scripts/demo.sh $(REL_DIR)
	bash scripts/demo_installer.sh $(REL_DIR)

bench: deps
	cmake -S . -B $(REL_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_BENCH=ON
	cmake --build $(REL_DIR) -j $(JOBS)
	bash scripts/bench.sh $(REL_DIR)

# The libFuzzer targets, each then run once over its seeds with its
# dictionary; scripts/run_fuzz.sh runs one for a while (docs/fuzzing.md).
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVT_BUILD_TESTS=OFF -DZVT_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash scripts/run_fuzz.sh $(FUZZ_DIR)

clean:
	rm -rf build
