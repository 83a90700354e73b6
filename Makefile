# Entry points. `make run` relays one address with a release build; `make test` installs what the
# tests need, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
BUILD      ?= build
TEST_BUILD ?= build-test
DEB_BUILD  ?= build-deb
PREFIX     ?= /usr/local
CGIDIR     ?= /usr/lib/cgi-bin
DESTDIR    ?=
JOBS       ?= $(shell nproc)
URL        ?=

.PHONY: run release install deb test test-build bench serve fuzz clean

run: release
	@bash scripts/run.sh "$(URL)"

release:
	@bash scripts/install-build-deps.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) --target tarnwick -j $(JOBS) >/dev/null

# The program to CGIDIR (Debian's web servers look in /usr/lib/cgi-bin, whatever the prefix), the
# man page, the start page and example web-server configurations under PREFIX; DESTDIR stages
# the whole tree elsewhere.
install: release
	@cmake -S . -B $(BUILD) "-DCMAKE_INSTALL_PREFIX=$(PREFIX)" "-DCGIDIR=$(CGIDIR)" >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) >/dev/null
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --strip

# The Debian package, tarnwick_<version>_<arch>.deb, in DEB_BUILD.
deb:
	@JOBS=$(JOBS) bash packaging/build-deb.sh "$(DEB_BUILD)"

test-build:
	bash scripts/install-test-deps.sh
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-O1 -g" \
	  -DTARNWICK_SANITIZE=ON -DTARNWICK_TESTS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

# Runs the relay and its start page under a real web server on 127.0.0.1 until Ctrl-C.
serve: release
	@bash scripts/serve.sh

# Every benchmark, with a table of ratios against curl measured in the same run.
bench: release
	bash bench/run.sh

# Every fuzz target for a bounded time (FUZZ_SECONDS each).
fuzz:
	bash fuzz/run.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(DEB_BUILD)
