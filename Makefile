# Entry points for people and CI. Every target installs what is missing first.
BUILD     ?= build
ASAN      ?= build-asan
FUZZ      ?= build-fuzz
JOBS      ?= $(shell nproc)
BUNDLE    := $(BUILD)/Tarsel Wallet
HOST_BIN  := $(BUNDLE)/Contents/MacOS/tarsel-wallet

FUZZ_SECONDS ?= 20
FUZZ_RUNS    ?= 0

.PHONY: all deps build deb reproduce run try-fingerprint test test-sanitize fuzz fuzz-merge bench docs-picture pot clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The Debian package of what `cmake --install` lays out: $(BUILD)/tarsel-wallet_<version>_<arch>.deb
# The same bytes from every build of one commit (cmake/PackageStaged.cmake); the umask is
# fixed because the package's own members take their modes from it.
deb: build
	cd $(BUILD) && umask 022 && cpack -G DEB

# Builds the package of the current commit twice, in two fresh clones elsewhere, and
# compares the bytes; names what differs when they do.
reproduce: deps
	@bash scripts/reproduce.sh

# Starts the host with the stand-in engine, as a user would.
run: build
	@bash scripts/run.sh "$(HOST_BIN)"

# The fingerprint unlock without a reader or a TPM: a stand-in fprintd on a private system
# bus and a software TPM, both private to this run and removed when the host quits.
try-fingerprint: build
	@/usr/bin/python3 scripts/try_fingerprint.py "$(HOST_BIN)"

# The whole suite, headless: every test starts its own Xvfb and buses.
test: build
	cd $(BUILD) && ctest --output-on-failure -j 2 --timeout 600

# The same suite against an AddressSanitizer + UndefinedBehaviorSanitizer build. Every
# process the tests start writes its sanitizer reports into $(ASAN)/sanitizer-reports; any
# report fails the run, after the suite, whatever the suite's own outcome.
test-sanitize: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTARSEL_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	bash tests/sanitizer/reports.sh clear "$(abspath $(ASAN))/sanitizer-reports"
	cd $(ASAN) && ctest --output-on-failure -j 2 --timeout 900; suite=$$?; \
		bash "$(CURDIR)/tests/sanitizer/reports.sh" check "$(abspath $(ASAN))/sanitizer-reports" && exit $$suite

# Every fuzz target for FUZZ_SECONDS (and at most FUZZ_RUNS inputs, when not 0), one after
# another: `make fuzz FUZZ_SECONDS=600`.
fuzz: deps
	cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=Debug -DTARSEL_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DFUZZ_SECONDS=$(FUZZ_SECONDS) -DFUZZ_RUNS=$(FUZZ_RUNS)
	cmake --build $(FUZZ) -j $(JOBS) --target fuzzers
	cd $(FUZZ) && ctest --output-on-failure -L fuzz

# Adds what the last `make fuzz` found that reaches new code to tests/fuzz/corpus.
fuzz-merge:
	cmake --build $(FUZZ) --target fuzz-merge

bench: build
	cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	cd $(BUILD) && ctest --verbose -L bench -C bench

# The README's picture, made by the host's own snapshot mode.
docs-picture: build
	/usr/bin/python3 scripts/docs_picture.py "$(BUNDLE)" docs/window.png

# The translation template po/tarsel-wallet.pot, from the files po/POTFILES names.
pot: deps
	@bash scripts/make_pot.sh

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)
