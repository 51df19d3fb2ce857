# The two commands of the README, `make run` and `make test`. Both install what is missing first.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
BENCH_BUILD ?= build-bench
THREAD_BUILD ?= build-thread
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
# Warnings are errors here and in CI; a packager's plain cmake build leaves them warnings.
WERROR ?= ON
# `make test` builds and tests the optimised build a packager makes; BUILD_TYPE=RelWithDebInfo for a debugger.
BUILD_TYPE ?= Release

.PHONY: run test deps deps-test configure configure-run build build-sanitize test-sanitize test-thread fuzz bench format \
  clean install uninstall package

# What building and running need; `deps-test` adds what the tests need.
deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

configure: deps-test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKESTROVA_BENCH=OFF -DKESTROVA_TESTS=ON \
	  -DKESTROVA_WERROR=$(WERROR) >/dev/null

# For running, installing and packaging: a fresh build folder leaves out the tests, whose libraries only the test
# layer installs; a folder that has them keeps them.
configure-run: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKESTROVA_BENCH=OFF -DKESTROVA_WERROR=$(WERROR) \
	  $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DKESTROVA_TESTS=OFF) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: configure-run
	@cmake --build $(BUILD) -j $(JOBS) --target kestrova-link
	@$(BUILD)/src/kestrova-link --demo

# The stories against a real headless Ardour run one at a time, after the rest: each starts Ardour and its own
# session on the one JACK server. (Ardour no longer loses its JACK client: see tests/support/jack_serial/.)
ARDOUR_STORIES = ^(Ardour(Reader|Surface|TempoStory|Sessions|Channels)|RightDAW)\.
test: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) -E '$(ARDOUR_STORIES)'
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -R '$(ARDOUR_STORIES)'

build-sanitize: deps-test
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTROVA_SANITIZE=ON -DKESTROVA_BENCH=OFF \
	  -DKESTROVA_FUZZ=ON -DKESTROVA_WERROR=$(WERROR) >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)

# The stories against a real Ardour run in the optimised build only: next to a program slowed by the sanitizers,
# headless Ardour on the dummy JACK server misses its cycles, loses its JACK client or makes only part of its session.
test-sanitize: build-sanitize
	@cd $(SANITIZE_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS) -E '$(ARDOUR_STORIES)'

# The tests whose work crosses threads, under ThreadSanitizer. Only these programs are built. To add yours, put
# its program in THREAD_PROGRAMS and its suites (or Suite.Test names) in THREAD_TESTS; each must name at least one
# test, so a misspelt name stops the run instead of leaving its tests out.
# The JACK test is not among them: the JACK library waits on semaphores it shares with the server process, which
# ThreadSanitizer cannot follow, so under it the server never gets its process cycles back (the test passes in the
# other builds). MemoryMidiThread takes MIDI input across threads in its place.
THREAD_PROGRAMS ?= test_platform test_surface test_reader test_colours tsan_glib_callback_race
THREAD_TESTS ?= SimLoop AsioLoop FileKeyStore FallbackKeyStore SecretKeyStore MidiApiTest MemoryMidiThread \
  ReaderThreads GlibPump TerminalFixture TerminalPairingPanel TrackColorsLook.TheRealWorkerHandsItsResultToTheLoop \
  ThreadSanitizerSeesOurCallbacksOnGlibThreads
thread_pattern = ^($(subst $(eval) ,|,$(strip $(subst .,\.,$(THREAD_TESTS)))))(\.|$$)
test-thread: deps-test
	@cmake -S . -B $(THREAD_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_THREAD_SANITIZE=ON \
	  -DKESTROVA_BENCH=OFF -DKESTROVA_WERROR=$(WERROR) >/dev/null
	@cmake --build $(THREAD_BUILD) -j $(JOBS) --target $(THREAD_PROGRAMS)
	@cd $(THREAD_BUILD) && for name in $(subst .,\\.,$(THREAD_TESTS)); do \
	  ctest -N -R "^$$name(\.|$$)" | grep -q '^Total Tests: [1-9]' || { echo "test-thread: no test is named $$name"; exit 1; }; \
	done
	@cd $(THREAD_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 \
	  suppressions=$(CURDIR)/tests/tsan-suppressions.txt $(TSAN_OPTIONS)" \
	  ctest --output-on-failure --no-tests=error -j $(JOBS) -R '$(thread_pattern)'

# libFuzzer (clang) over each parser of outside input, FUZZ_SECONDS each, with AddressSanitizer and
# UndefinedBehaviorSanitizer. Seeds come from fuzz/corpus/<target>/; what the fuzzer learns stays in
# $(FUZZ_BUILD)/corpus/, and inputs that fail land in $(FUZZ_BUILD)/findings/.
FUZZ_TARGETS ?= http_head request_target midi_surface documents routes relay_messages relay_bodies relay_bus
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-14
# Freed memory stays poisoned through the next 64 MB of frees, thousands of inputs' worth: use after free is
# still caught, and the fuzzer no longer spends a third of its time faulting in the default 256 MB.
FUZZ_ASAN_OPTIONS ?= quarantine_size_mb=64
fuzz:
	@scripts/install-deps --fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTROVA_FUZZ=ON -DKESTROVA_TESTS=OFF -DKESTROVA_BENCH=OFF -DKESTROVA_WERROR=$(WERROR) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@mkdir -p $(FUZZ_BUILD)/findings
	@for t in $(FUZZ_TARGETS); do \
	  log=$(FUZZ_BUILD)/findings/$$t.log; \
	  echo "== fuzz $$t ($(FUZZ_SECONDS) s, log in $$log)"; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  dict=""; [ -f fuzz/$$t.dict ] && dict="-dict=fuzz/$$t.dict"; \
	  if ! ASAN_OPTIONS="$(FUZZ_ASAN_OPTIONS) $$ASAN_OPTIONS" $(FUZZ_BUILD)/fuzz/fuzz_$$t $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t $$dict -max_total_time=$(FUZZ_SECONDS) \
	      -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- $(FUZZ_FLAGS) >$$log 2>&1; then \
	    tail -n 40 $$log; echo "fuzz $$t: failed, the input is in $(FUZZ_BUILD)/findings/"; exit 1; \
	  fi; \
	  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' $$log; \
	done

# Benchmarks want an optimised build and the load tools (wrk, nginx).
bench:
	@scripts/install-deps --bench
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF -DKESTROVA_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)

# `sudo` when the folder $(1) (or the nearest one that exists above it) is not ours to write, as for apt.
SUDO_FOR = $$(p="$(1)"; while [ ! -e "$$p" ]; do p=$$(dirname "$$p"); done; \
  [ "$$(id -u)" -ne 0 ] && [ ! -w "$$p" ] && echo sudo)
PREFIX ?= /usr/local
INSTALLED_TARGETS = kestrova-link kestrova-relay kestrova_compressed_docs

# The programs, the desktop module, icons, desktop entry, man pages, AppStream data and systemd units under PREFIX:
# `make install PREFIX=$$HOME/.local`. What was installed is listed in $(BUILD)/install_manifest.txt.
install: configure-run
	@cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	@$(call SUDO_FOR,$(PREFIX)) cmake --install $(BUILD) --prefix $(PREFIX) >/dev/null
	@echo "Installed under $(PREFIX) ($$(grep -c "" $(BUILD)/install_manifest.txt) files; make uninstall removes them)."

# Removes every file of the last `make install`, and the folders of our own that it leaves empty.
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "Nothing to uninstall: $(BUILD)/install_manifest.txt is missing."; exit 1; }
	@n=0; while IFS= read -r f || [ -n "$$f" ]; do \
	  if [ -e "$$f" ] || [ -L "$$f" ]; then $(call SUDO_FOR,$$(dirname "$$f")) rm -f "$$f" && n=$$((n + 1)); fi; \
	  d=$$(dirname "$$f"); while case "$$d" in *kestrova*) true;; *) false;; esac && [ -d "$$d" ] && \
	    [ -z "$$(ls -A "$$d")" ]; do $(call SUDO_FOR,$$(dirname "$$d")) rmdir "$$d"; d=$$(dirname "$$d"); done; \
	done < $(BUILD)/install_manifest.txt; \
	$(call SUDO_FOR,$(BUILD)/install_manifest.txt) rm -f $(BUILD)/install_manifest.txt; \
	echo "Removed $$n installed files."

# The Debian packages from the build in $(BUILD), checked with lintian: $(BUILD)/kestrova-link_VERSION_ARCH.deb (the
# desktop program) and $(BUILD)/kestrova-relay_VERSION_ARCH.deb (the relay service, with no desktop library).
package: configure-run
	@scripts/install-deps --package
	@cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	@rm -f $(BUILD)/kestrova-link_*.deb $(BUILD)/kestrova-relay_*.deb
	@cd $(BUILD) && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@lintian --fail-on error $(BUILD)/kestrova-link_*.deb $(BUILD)/kestrova-relay_*.deb
	@echo "Packages: $$(ls $(BUILD)/kestrova-link_*.deb $(BUILD)/kestrova-relay_*.deb | tr '\n' ' ')"

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(BENCH_BUILD) $(THREAD_BUILD) $(FUZZ_BUILD)
