# Entry points. `make run` relays one address with a release build; `make test` installs what the
# tests need, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)
URL        ?=

.PHONY: run release test test-build bench serve fuzz clean

run: release
	@bash scripts/run.sh "$(URL)"

release:
	@bash scripts/install-build-deps.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) --target tarnwick -j $(JOBS) >/dev/null

test-build:
	bash scripts/install-test-deps.sh
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-O1 -g" \
	  -DTARNWICK_SANITIZE=ON -DTARNWICK_TESTS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# Runs the relay under a real web server on 127.0.0.1 until Ctrl-C.
serve: release
	bash scripts/serve.sh

# Every benchmark, with a table of ratios against curl measured in the same run.
bench: release
	bash bench/run.sh

# Every fuzz target for a bounded time (FUZZ_SECONDS each).
fuzz:
	bash fuzz/run.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
