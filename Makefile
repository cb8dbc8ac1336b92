# Front door: every target installs what it needs on a Debian machine first.
# Run as root or as a user who may use sudo: only the package steps, the
# test roots and the test run itself go through sudo, asked for once at the
# start; everything built stays the invoking user's.
BUILD       ?= build
SAN_BUILD   ?= build-san
DIST        ?= dist
FUZZ_SECONDS ?= 25
# The differential test's long run: how many files, from which seed (a fresh
# one, printed, when unset).
DIFF_COUNT  ?= 4000
DIFF_SEED   ?= $(shell date +%s)
DIFF_SEED   := $(DIFF_SEED)

# The packages, one a line, in groups. `make demo` and `make dist` install
# the first two alone (a newcomer waits for no test tool): what builds
# libcurl from Debian's source package, and what builds the two executables
# around it, runs the demo and makes the release.
LIBCURL_PACKAGES := \
    autoconf \
    automake \
    dpkg-dev \
    gcc \
    libc-ares-dev \
    libnghttp2-dev \
    libssl-dev \
    libtool \
    make \
    quilt \
    zlib1g-dev
PROJECT_PACKAGES := \
    cmake \
    g++ \
    ninja-build \
    python3 \
    unzip \
    zip
# The local HTTPS server of `make demo-download` and its certificates' tool.
DEMO_DOWNLOAD_PACKAGES := \
    nginx-light \
    openssl
# What the tests add (the benchmark's and the server tests' own are further
# down).
TEST_PACKAGES := \
    $(DEMO_DOWNLOAD_PACKAGES) \
    busybox-static \
    ca-certificates \
    clang \
    debootstrap \
    distro-info-data \
    file \
    libclang-rt-14-dev \
    libgtest-dev \
    minisign \
    procps \
    sudo \
    util-linux
# What the static libcurl is built from, and zlib, which the installer links
# itself; the newest the mirror has.
STATIC_DEVS := libssl-dev libc-ares-dev libnghttp2-dev zlib1g-dev
CURL_OUT := $(abspath $(BUILD))/libcurl

# The test roots' files belong to root: for a user they live outside the
# checkout, where only root can make them.
IS_ROOT := $(filter 0,$(shell id -u))
ROOTS ?= $(if $(IS_ROOT),$(abspath $(BUILD))/roots,/var/cache/bootstrap-installer/test-roots)

# The tests mount file systems, chroot and act as other users: they need
# root; so does the benchmark (a private mount namespace). A user is asked
# for sudo's password here, before anything is built.
ROOT_GOALS := test test-gcc test-san test-large test-servers test-differential roots bench
ifeq ($(IS_ROOT),)
ifneq ($(filter $(ROOT_GOALS),$(MAKECMDGOALS)),)
ifneq ($(shell tools/ask-sudo $$PPID),yes)
$(error the tests need root (they mount, chroot and run as other users): run make as root or as a user who may use sudo)
endif
endif
endif
AS_ROOT := $(abspath tools/as-root)

BENCH_PACKAGES := python3 curl makeself

# The servers and the proxy `make test-servers` runs the installer against.
SERVER_PACKAGES := apache2 caddy lighttpd lighttpd-mod-openssl h2o squid haproxy

.PHONY: all libcurl-deps build-deps deps demo-download-deps bench-deps server-packages libcurl roots exe build build-san test test-gcc \
        test-san test-large test-servers test-differential fuzz reproducible dist dist-check demo demo-download bench clean

all: build

libcurl-deps:
	tools/enable-deb-src
	tools/install-packages $(LIBCURL_PACKAGES)
	tools/upgrade-packages $(STATIC_DEVS)

build-deps: libcurl-deps
	tools/install-packages $(PROJECT_PACKAGES)

deps: build-deps
	tools/install-packages $(TEST_PACKAGES)

demo-download-deps: build-deps
	tools/install-packages $(DEMO_DOWNLOAD_PACKAGES)

# Cached below $(BUILD): rebuilt only when a source or library version, the
# configure line or the way it is built changes.
libcurl: libcurl-deps
	tools/build-libcurl $(CURL_OUT)

# The systems the installer files are also tested in (made once, kept).
roots: deps
	$(AS_ROOT) $(abspath $(BUILD)) tools/make-test-roots $(ROOTS)

bench-deps: deps
	tools/install-packages $(BENCH_PACKAGES)

# Installed with their services kept from starting: the tests start their own
# instances.
server-packages: deps
	tools/install-server-packages $(SERVER_PACKAGES)

CMAKE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++ \
	  -DBOOTSTRAP_CURL_PREFIX=$(CURL_OUT)/prefix -DBOOTSTRAP_TEST_ROOTS=$(ROOTS)

# The executables and the manifest alone (what the demos and the release
# need). A build directory made here leaves the tests out, whose framework
# only `make deps` installs; `make build` turns them on in the same directory.
# While libcurl builds, the project's own packages are installed and what can
# be compiled without libcurl is (a job that has begun is waited for, also
# when the libcurl build fails).
EXE := bootstrap-installer examine-installer
exe: libcurl-deps
	{ tools/install-packages $(PROJECT_PACKAGES) && \
	  { [ -f $(BUILD)/build.ninja ] || $(CMAKE) -DBOOTSTRAP_TESTS=OFF; } && \
	  tools/compile-ahead $(BUILD) $(EXE); } & ahead=$$!; \
	  tools/build-libcurl $(CURL_OUT) || { wait $$ahead; exit 1; }; \
	  wait $$ahead
	ninja -C $(BUILD) $(EXE)

build: deps libcurl
	grep -qx 'BOOTSTRAP_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null && [ -f $(BUILD)/build.ninja ] || \
	  $(CMAKE) -DBOOTSTRAP_TESTS=ON
	ninja -C $(BUILD)

# The same code built with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, with the fuzz targets.
build-san: deps libcurl
	[ -f $(SAN_BUILD)/build.ninja ] || \
	  cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	    -DBOOTSTRAP_SANITIZE=ON -DBOOTSTRAP_FUZZ=ON -DBOOTSTRAP_CURL_PREFIX=$(CURL_OUT)/prefix
	ninja -C $(SAN_BUILD)

test-gcc: build roots
	cd $(BUILD) && $(AS_ROOT) . ctest -j2 -LE 'large|servers|differential' --output-on-failure

test-san: build-san
	cd $(SAN_BUILD) && $(AS_ROOT) . env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j2 -LE 'large|servers|differential' --output-on-failure

# The installer file with a bundle past 4 GiB: about 13 GiB of disk below
# $(BUILD) while it runs; not part of `make test`.
test-large: build
	cd $(BUILD) && $(AS_ROOT) . ctest -L large --output-on-failure

# The installer against real servers and a proxy of other projects (Apache,
# Caddy, lighttpd, h2o, nginx; squid), each test starting its own instances
# on 127.0.0.1: not part of `make test`.
test-servers: build server-packages
	cd $(BUILD) && $(AS_ROOT) . ctest -L servers --output-on-failure

# The differential test's long run: DIFF_COUNT generated installer files of
# seed DIFF_SEED, each examined and run under both unzips (about 0.2 s a
# file on two CPUs); files with a disagreement are kept in
# $(BUILD)/differential-kept. Not part of `make test`.
test-differential: build
	@echo "differential: $(DIFF_COUNT) files of seed $(DIFF_SEED)"
	cd $(BUILD) && $(AS_ROOT) . env DIFF_COUNT=$(DIFF_COUNT) DIFF_SEED=$(DIFF_SEED) \
	  ctest -j2 -L differential --output-on-failure

# Bounded fuzzing runs; stderr of the target (its own messages) is muted.
fuzz: build-san
	mkdir -p $(SAN_BUILD)/corpus/etag $(SAN_BUILD)/corpus/quote
	$(SAN_BUILD)/etag_header_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=256 \
	  -close_fd_mask=2 -print_final_stats=1 $(SAN_BUILD)/corpus/etag
	$(SAN_BUILD)/quote_arg_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=102400 \
	  -print_final_stats=1 $(SAN_BUILD)/corpus/quote
	mkdir -p $(SAN_BUILD)/corpus/zip
	$(SAN_BUILD)/zip_directory_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 $(SAN_BUILD)/corpus/zip fuzz/corpus/zip
	mkdir -p $(SAN_BUILD)/corpus/note
	$(SAN_BUILD)/package_note_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=4096 \
	  -print_final_stats=1 $(SAN_BUILD)/corpus/note fuzz/corpus/note
	mkdir -p $(SAN_BUILD)/corpus/minisign
	$(SAN_BUILD)/minisign_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 \
	  -print_final_stats=1 $(SAN_BUILD)/corpus/minisign fuzz/corpus/minisign

# The release: the executable, examine-installer, make-installer, the manifest, the notices and
# the release engineers' guide in one reproducible tarball, and its checksum.
dist: exe
	tools/make-dist $(BUILD) $(DIST)

# The tarball as a release engineer gets it: checksum, version, and an
# installer file built with its own make-installer.
dist-check: dist
	tools/check-dist $(DIST)

# A second build from a copy of the source elsewhere gives the same tarball.
reproducible: exe
	tools/check-reproducible $(BUILD)

test: test-gcc test-san fuzz reproducible dist-check

demo: exe
	demo/run $(BUILD)

demo-download: demo-download-deps exe
	demo/run-download $(BUILD)

# As root: the runs with the machine's own trust store bind a copy of it
# over /etc/ssl/certs in a private mount namespace.
bench: bench-deps build
	$(AS_ROOT) $(abspath bench) bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(DIST)
