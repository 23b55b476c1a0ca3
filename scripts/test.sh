#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the
# optimised build and under AddressSanitizer + UndefinedBehaviorSanitizer;
# then the house rules of layout and naming (scripts/check-style.sh), the
# tests of the threaded engine parts under ThreadSanitizer, and a short pass
# of every fuzz harness.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
# Each test's time limit, sized for a machine loaded several times beyond its
# cores (other builds and scans beside this one): scans run below normal
# priority and the ffmpeg tools at idle priority, so there a test that takes
# 20 s on an idle machine can take a quarter of an hour; only a hang should
# reach it.
test_timeout=3600
# Each stage's time (build and tests) is printed when it ends.
stage_start=$SECONDS
stage_done() { echo "== $1: $((SECONDS - stage_start)) s ==" >&2; stage_start=$SECONDS; }
for kind in release asan; do
  echo "== $kind build ==" >&2
  "$root/scripts/build.sh" "$kind"
  echo "== $kind tests ==" >&2
  if ! ctest --test-dir "$root/build/$kind" --output-on-failure -j "$jobs" --timeout "$test_timeout"; then
    status=1
  fi
  stage_done "$kind"
done
# The house rules: layout of every file, naming of the files that changed.
echo "== style ==" >&2
if ! "$root/scripts/check-style.sh"; then
  status=1
fi
stage_done style
# ThreadSanitizer over the parts that share state between threads: the run
# control, progress, analysis workers and checkpoints, the comparison's
# parallel loops, the embedding pipeline and caches, the crash journal, the decode budget.
# Tests whose time goes into ffmpeg children are left to the runs above.
echo "== tsan build ==" >&2
"$root/scripts/build.sh" tsan qen_tests
echo "== tsan tests ==" >&2
tsan_tests='^(NativeMediaProbeTest\.Concurrent|ScanEngine|ScanIssueRecorder|ExclusionRules|ScanProgress|DriveProgressTracker|ParallelForEach|PeriodicTimer|EventTest|EmbeddingPipeline|EmbeddingCache|ScanCrashJournal|PairKernel|DaisyChain|PeriodicCheckpoint|FramePool|QuarantineCrashSuspects|CrashQuarantine|DatabaseUtils|DecodeBudget)'
tsan_slow='^(ScanEngineScanTest|ScanEngineAnalysisTest\.(CacheFastPath|RescanOfUnchanged|FramesGoToTheSink|RetryRule))'
if ! TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1" \
    ctest --test-dir "$root/build/tsan" -R "$tsan_tests" -E "$tsan_slow" --output-on-failure -j "$jobs" --timeout "$test_timeout"; then
  status=1
fi
stage_done tsan
# A short fuzz pass over every reader of outside bytes: the seeds, then
# 10 s of mutation each, so that a regression shows here. Longer campaigns:
# scripts/fuzz.sh SECONDS.
echo "== fuzz (short pass) ==" >&2
# Its count line ("N passed, N failed") stays the last line of the run.
if ! fuzz_summary=$(QEN_FUZZ_SEED="${QEN_FUZZ_SEED:-1}" "$root/scripts/fuzz.sh" "${QEN_FUZZ_SECONDS:-10}"); then
  status=1
fi
stage_done fuzz
echo "$fuzz_summary"
exit $status
