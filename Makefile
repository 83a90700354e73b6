# Entry points. `make run` relays one address with a release build; `make test` installs what the
# tests need, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
BUILD      ?= build
TEST_BUILD ?= build-test
DEB_BUILD  ?= build-deb
WIN_BUILD  ?= build-windows
WIN_TEST_BUILD ?= build-windows-test
PREFIX     ?= /usr/local
CGIDIR     ?= /usr/lib/cgi-bin
DESTDIR    ?=
JOBS       ?= $(shell nproc)
URL        ?=

.PHONY: run release install deb windows test test-build windows-test-build bench serve fuzz clean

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

# The Windows program, cross-built with MinGW-w64: WIN_BUILD/tarnwick.exe and
# WIN_BUILD/tarnwick-<version>-win64.zip (the exe and a text on installing it).
windows:
	@bash scripts/install-build-deps.sh g++-mingw-w64-x86-64-posix
	@cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS) >/dev/null
	@ls $(WIN_BUILD)/tarnwick.exe $(WIN_BUILD)/tarnwick-*-win64.zip

test-build: windows-test-build
	bash scripts/install-test-deps.sh
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-O1 -g" \
	  -DTARNWICK_SANITIZE=ON -DTARNWICK_TESTS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

# The Windows build of the program and of its portable unit tests, which ctest runs under Wine.
windows-test-build:
	bash scripts/install-test-deps.sh
	cmake -S . -B $(WIN_TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=-O1 -g" \
	  -DTARNWICK_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
	cmake --build $(WIN_TEST_BUILD) -j $(JOBS)

# Both trees' tests run, whichever fails.
test: test-build
	@status=0; \
	(cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	(cd $(WIN_TEST_BUILD) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	exit $$status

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
	rm -rf $(BUILD) $(TEST_BUILD) $(DEB_BUILD) $(WIN_BUILD) $(WIN_TEST_BUILD)
