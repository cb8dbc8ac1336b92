# Front door: every target installs what it needs on a Debian machine first.
BUILD       ?= build
SAN_BUILD   ?= build-san
FUZZ_SECONDS ?= 25

PACKAGES := cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev \
            zip unzip nginx-light openssl util-linux procps ca-certificates \
            dpkg-dev quilt autoconf automake libtool make \
            libssl-dev libc-ares-dev libnghttp2-dev debootstrap busybox-static file python3
# What the static libcurl is built from; the newest the mirror has.
STATIC_DEVS := libssl-dev libc-ares-dev libnghttp2-dev
CURL_OUT := $(abspath $(BUILD))/libcurl
ROOTS    := $(abspath $(BUILD))/roots

BENCH_PACKAGES := python3 curl makeself

.PHONY: all deps bench-deps libcurl roots build build-san test test-gcc test-san test-large fuzz demo demo-download bench clean

all: build

deps:
	tools/enable-deb-src
	tools/install-packages $(PACKAGES)
	tools/upgrade-packages $(STATIC_DEVS)

# Cached below $(BUILD): rebuilt only when a source or library version, or
# the configure line, changes.
libcurl: deps
	tools/build-libcurl $(CURL_OUT)

# The systems the installer files are also tested in (made once, kept).
roots: deps
	tools/make-test-roots $(ROOTS)

bench-deps: deps
	tools/install-packages $(BENCH_PACKAGES)

build: libcurl
	[ -f $(BUILD)/build.ninja ] || \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++ \
	    -DBOOTSTRAP_CURL_PREFIX=$(CURL_OUT)/prefix -DBOOTSTRAP_TEST_ROOTS=$(ROOTS)
	ninja -C $(BUILD)

# The same code built with clang++ under AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, with the fuzz targets.
build-san: libcurl
	[ -f $(SAN_BUILD)/build.ninja ] || \
	  cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
	    -DBOOTSTRAP_SANITIZE=ON -DBOOTSTRAP_FUZZ=ON -DBOOTSTRAP_CURL_PREFIX=$(CURL_OUT)/prefix
	ninja -C $(SAN_BUILD)

test-gcc: build roots
	cd $(BUILD) && ctest -j2 -LE large --output-on-failure

test-san: build-san
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j2 -LE large --output-on-failure

# The installer file with a bundle past 4 GiB: about 13 GiB of disk below
# $(BUILD) while it runs; not part of `make test`.
test-large: build
	cd $(BUILD) && ctest -L large --output-on-failure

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

test: test-gcc test-san fuzz

demo: build
	demo/run $(BUILD)

demo-download: build
	demo/run-download $(BUILD)

bench: bench-deps build
	bench/run $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
