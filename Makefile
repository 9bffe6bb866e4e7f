# postern: build, run and test. Every build lives in its own folder under build/.
JOBS ?= 2
CMAKE ?= cmake
# Ninja when it is installed, make otherwise.
GEN := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
BUILD = $(CMAKE) --build $(1) -j $(JOBS)
FUZZ_SECONDS ?= 30
FUZZ_CXX ?= clang++-19
TIDY ?= run-clang-tidy-19
# ON turns warnings into errors in the folders configured from then on (CI starts from none).
WERROR ?= OFF
PREFIX ?= /usr/local
DESTDIR ?=

RELEASE := build/release
TEST := build/test
ASAN := build/asan
TSAN := build/tsan
FUZZ := build/fuzz
DEB_RELEASE := build/deb-release
HEADERS := build/headers

.PHONY: all run test test-asan test-tsan fuzz tidy check-headers bench bench-counts test-browser install deb clean

all: $(RELEASE)/CMakeCache.txt
	$(call BUILD,$(RELEASE)) --target postern

$(RELEASE)/CMakeCache.txt:
	$(CMAKE) -S . -B $(RELEASE) $(GEN) -DCMAKE_BUILD_TYPE=Release -DPOSTERN_TESTS=OFF -DPOSTERN_WERROR=$(WERROR)

# Serves ./web of this repository; BASIC_AUTH_USER and BASIC_AUTH_PASSWORD come from the environment.
run: all
	./$(RELEASE)/postern

$(TEST)/CMakeCache.txt:
	$(CMAKE) -S . -B $(TEST) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTERN_WERROR=$(WERROR)

test: $(TEST)/CMakeCache.txt
	$(call BUILD,$(TEST))
	ctest --test-dir $(TEST) --output-on-failure -j$(JOBS)

$(ASAN)/CMakeCache.txt:
	$(CMAKE) -S . -B $(ASAN) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DPOSTERN_SANITIZE=address,undefined -DPOSTERN_WERROR=$(WERROR)

test-asan: $(ASAN)/CMakeCache.txt
	$(call BUILD,$(ASAN))
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(ASAN) --output-on-failure -j$(JOBS)

$(TSAN)/CMakeCache.txt:
	$(CMAKE) -S . -B $(TSAN) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOSTERN_SANITIZE=thread -DPOSTERN_WERROR=$(WERROR)

# The tests that run the acceptor, the workers and the blocking pools.
test-tsan: $(TSAN)/CMakeCache.txt
	$(call BUILD,$(TSAN))
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN) --output-on-failure -j$(JOBS) -L 'concurrency'

# aarch64: cross-built with Debian's cross compiler, GoogleTest built from /usr/src/googletest
# with it, the tests and the server run under qemu-user (tools/test_arm64.sh; needs root).
ARM64 := build/arm64
ARM64_GTEST := build/arm64-gtest
ARM64_TOOLCHAIN := $(CURDIR)/cmake/aarch64-linux-gnu.cmake
GTEST_SRC ?= /usr/src/googletest

$(ARM64_GTEST)/prefix/lib/cmake/GTest/GTestConfig.cmake:
	$(CMAKE) -S $(GTEST_SRC) -B $(ARM64_GTEST) $(GEN) -DCMAKE_TOOLCHAIN_FILE=$(ARM64_TOOLCHAIN) \
	  -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX=$(CURDIR)/$(ARM64_GTEST)/prefix
	$(call BUILD,$(ARM64_GTEST)) --target install

$(ARM64)/CMakeCache.txt: $(ARM64_GTEST)/prefix/lib/cmake/GTest/GTestConfig.cmake
	$(CMAKE) -S . -B $(ARM64) $(GEN) -DCMAKE_TOOLCHAIN_FILE=$(ARM64_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DGTest_DIR=$(CURDIR)/$(ARM64_GTEST)/prefix/lib/cmake/GTest -DPOSTERN_WERROR=$(WERROR)

.PHONY: test-arm64
test-arm64: $(ARM64)/CMakeCache.txt
	$(call BUILD,$(ARM64))
	JOBS=$(JOBS) bash tools/test_arm64.sh $(ARM64)

$(FUZZ)/CMakeCache.txt:
	$(CMAKE) -S . -B $(FUZZ) $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DPOSTERN_FUZZ=ON -DPOSTERN_TESTS=OFF -DPOSTERN_WERROR=$(WERROR)

# Each target for FUZZ_SECONDS, starting from its committed seed corpus.
fuzz: $(FUZZ)/CMakeCache.txt
	$(call BUILD,$(FUZZ))
	bash fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

# clang-tidy over src/ and tests/ with the test folder's compile database, and over fuzz/ with
# the fuzz folder's, which only needs configuring; the checks are in the .clang-tidy files.
tidy: $(TEST)/CMakeCache.txt $(FUZZ)/CMakeCache.txt
	$(TIDY) -p $(TEST) -j $(JOBS) -quiet '$(CURDIR)/(src|tests)/.*\.cc$$'
	$(TIDY) -p $(FUZZ) -j $(JOBS) -quiet '$(CURDIR)/fuzz/.*\.cc$$'

# Every header under src/ and tests/ compiled on its own (syntax only, in parallel), warnings
# as errors whatever WERROR says.
$(HEADERS)/CMakeCache.txt:
	$(CMAKE) -S . -B $(HEADERS) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DPOSTERN_HEADER_CHECK=ON -DPOSTERN_WERROR=ON

check-headers: $(HEADERS)/CMakeCache.txt
	$(call BUILD,$(HEADERS)) --target check_headers

# Side by side with nginx, lighttpd and h2o when they are installed; postern alone otherwise:
# rates with the machine's CPUs shared, rates pinned (server and wrk on a core each), counts per request.
bench: all
	PROJECT_BIN=$(RELEASE)/postern bash bench/run.sh
	PIN=1 PROJECT_BIN=$(RELEASE)/postern bash bench/run.sh
	PROJECT_BIN=$(RELEASE)/postern bash bench/icount.sh

# Instructions, system calls and thread switches per request: the same on every machine.
bench-counts: all
	PROJECT_BIN=$(RELEASE)/postern bash bench/icount.sh

test-browser: all
	bash tests/browser/run.sh $(RELEASE)/postern

# The unit names the binary and the documentation under PREFIX; postern-credentials, which
# writes the file the unit reads, goes to PREFIX/sbin (an administrator's tool, run as root). Its credentials folder and
# served folder are fixed paths, outside PREFIX: /etc/postern is for root alone (systemd reads
# the credentials before the start), /srv/postern/web is created empty and left as it is found.
# The sample UI goes to PREFIX/share/postern/web, to copy from; the drop-in for encrypted
# credentials to PREFIX/share/doc/postern/examples, to install by hand.
install: all
	install -D -m 0755 $(RELEASE)/postern $(DESTDIR)$(PREFIX)/bin/postern
	install -D -m 0755 deploy/postern-credentials $(DESTDIR)$(PREFIX)/sbin/postern-credentials
	install -d $(DESTDIR)$(PREFIX)/lib/systemd/system
	sed 's|/usr/local/|$(PREFIX)/|g' deploy/postern.service >$(DESTDIR)$(PREFIX)/lib/systemd/system/postern.service
	chmod 0644 $(DESTDIR)$(PREFIX)/lib/systemd/system/postern.service
	install -d $(DESTDIR)$(PREFIX)/share/doc/postern/examples
	sed 's|/usr/local/|$(PREFIX)/|g' deploy/postern-encrypted.conf >$(DESTDIR)$(PREFIX)/share/doc/postern/examples/postern-encrypted.conf
	chmod 0644 $(DESTDIR)$(PREFIX)/share/doc/postern/examples/postern-encrypted.conf
	install -D -m 0644 README.md $(DESTDIR)$(PREFIX)/share/doc/postern/README.md
	install -D -m 0644 docs/architecture.md $(DESTDIR)$(PREFIX)/share/doc/postern/architecture.md
	install -d $(DESTDIR)$(PREFIX)/share/man/man8
	for page in postern postern-credentials; do \
	  gzip -9n <docs/$$page.8 >$(DESTDIR)$(PREFIX)/share/man/man8/$$page.8.gz && \
	  chmod 0644 $(DESTDIR)$(PREFIX)/share/man/man8/$$page.8.gz || exit 1; \
	done
	rm -rf $(DESTDIR)$(PREFIX)/share/postern/web
	install -d $(DESTDIR)$(PREFIX)/share/postern
	cp -R web $(DESTDIR)$(PREFIX)/share/postern/web
	chmod -R u=rwX,go=rX $(DESTDIR)$(PREFIX)/share/postern/web
	install -d -m 0700 $(DESTDIR)/etc/postern
	install -d -m 0755 $(DESTDIR)/srv/postern $(DESTDIR)/srv/postern/web

# The Debian package, build/postern_<version>_<arch>.deb: the release build hardened (fortified
# calls, stack clash protection, PIE, read-only relocations bound at start) and stripped;
# packaging/build-deb.sh lays it out. A stack protector cost more than the 2 % of instructions
# per request allowed (-fstack-protector-strong 3.7 %, -fstack-protector 2.8 %), and so did
# -fcf-protection (2.0 %, and Debian 12's start-up files leave it unenforced): README, "Install".
HARDEN_CXXFLAGS := -D_FORTIFY_SOURCE=3 -fstack-clash-protection -fPIE
HARDEN_LDFLAGS := -pie -Wl,-z,relro,-z,now
deb:
	$(CMAKE) -S . -B $(DEB_RELEASE) $(GEN) -DCMAKE_BUILD_TYPE=Release -DPOSTERN_TESTS=OFF \
	  -DPOSTERN_WERROR=$(WERROR) -DCMAKE_CXX_FLAGS="$(HARDEN_CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(HARDEN_LDFLAGS)" >/dev/null
	$(call BUILD,$(DEB_RELEASE)) --target postern
	bash packaging/build-deb.sh $(DEB_RELEASE) build

clean:
	rm -rf build
