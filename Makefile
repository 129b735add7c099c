# Orvane Desktop: `make run`, `make test`, `make bench`.
.PHONY: setup build run test bench bench-check format clean

setup:
	@tools/setup.sh

build: setup
	cmake --preset release
	cmake --build build/release

run: setup
	cmake --preset release
	cmake --build build/release --target orvane-desktop
	@tools/run.sh

test: setup
	@tools/run-tests.sh

bench: setup
	cmake --preset release
	cmake --build build/release --target benchmarks
	@tools/run-benchmarks.sh build/release

# After `make bench`: are the fresh figures within the ranges the committed BENCHMARKS.md states
# (or STATED=<file>)?
STATED ?=
bench-check:
	@stated="$(STATED)"; if [ -z "$$stated" ]; then stated=build/release/stated-BENCHMARKS.md; mkdir -p build/release; \
	  git show HEAD:BENCHMARKS.md >"$$stated"; fi; \
	python3 tools/benchmarks-md.py --check "$$stated" BENCHMARKS.md

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build
