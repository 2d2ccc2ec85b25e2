// The formatting engine beside the C library's snprintf for the same
// formats, and %q beside a minimal hand-written escape loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "benchmain.h"
#include "toolbox/etformat.h"

namespace {

// Times Et_FormatCore on five formats, each beside a baseline that does comparable work. The
// engine runs go through EtFormat, which empties a FixedSink on the stack and passes FixedAppend
// to the engine as its output callback; the baselines write to a stack buffer of the same 2048
// bytes. The ratios at the end pair each engine run with its baseline by name.
struct FixedSink {
  char buf[2048];
  int used;
};

// Clips rather than overruns: with used at 2040 and 20 bytes offered, 8 are copied and used stops
// at 2048. The callback returns nothing, so the engine is not told of the loss.
void FixedAppend(void *data, const char *bytes, int length) {
  auto *s = static_cast<FixedSink *>(data);
  if (s->used + length > static_cast<int>(sizeof s->buf)) length = static_cast<int>(sizeof s->buf) - s->used;
  memcpy(s->buf + s->used, bytes, static_cast<size_t>(length));
  s->used += length;
}

int EtFormat(FixedSink *sink, const char *format, ...) {
  // Each call writes from the front of the buffer again. Without this the sink would fill up over
  // the iterations and later calls would copy nothing.
  sink->used = 0;
  va_list args;
  va_start(args, format);
  int n = Et_FormatCore(FixedAppend, sink, format, args);
  va_end(args);
  return n;
}

// Formats read through a volatile pointer, so that the compiler cannot turn
// snprintf into a copy.
const char *Volatile(const char *format) {
  const char *volatile f = format;
  return f;
}

// These 56 characters reach all four branches of BM_HandEscape_q, which turns them into 68: five
// gain a backslash, the tab becomes two characters and each brace four.
const char kText[] = "set value \"a [command] with $vars\" and {braces}\tand tabs";

void BM_Et_d(benchmark::State &state) {
  FixedSink sink;
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(EtFormat(&sink, "%d", i++ * 7919));
}
void BM_Snprintf_d(benchmark::State &state) {
  char buf[2048];
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(snprintf(buf, sizeof buf, Volatile("%d"), i++ * 7919));
}
void BM_Et_s(benchmark::State &state) {
  FixedSink sink;
  for (auto _ : state) benchmark::DoNotOptimize(EtFormat(&sink, "%s", kText));
}
void BM_Snprintf_s(benchmark::State &state) {
  char buf[2048];
  for (auto _ : state) benchmark::DoNotOptimize(snprintf(buf, sizeof buf, Volatile("%s"), kText));
}
void BM_Et_q(benchmark::State &state) {
  FixedSink sink;
  for (auto _ : state) benchmark::DoNotOptimize(EtFormat(&sink, "%q", kText));
}
// The least an escaper must do: one pass, one branch per byte class.
void BM_HandEscape_q(benchmark::State &state) {
  char buf[2048];
  for (auto _ : state) {
    char *o = buf;
    // Bytes are read as unsigned so that the first octal digit stays within 0 to 3; a negative
    // char would shift to a wrong one. An opening brace, 0x7b, gives the digits 1, 7, 3.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(kText); *p; p++) {
      unsigned char c = *p;
      if (c == '"' || c == '$' || c == '[' || c == ']' || c == '\\') {
        *o++ = '\\';
        *o++ = static_cast<char>(c);
      } else if (c == '\t') {
        *o++ = '\\';
        *o++ = 't';
      } else if (c < 0x20 || c == '{' || c == '}' || c >= 0x7f) {
        *o++ = '\\';
        *o++ = static_cast<char>('0' + (c >> 6));
        *o++ = static_cast<char>('0' + ((c >> 3) & 7));
        *o++ = static_cast<char>('0' + (c & 7));
      } else {
        *o++ = static_cast<char>(c);
      }
    }
    benchmark::DoNotOptimize(o);
    benchmark::ClobberMemory();
  }
}
void BM_Et_f(benchmark::State &state) {
  FixedSink sink;
  double v = 3.14159;
  for (auto _ : state) benchmark::DoNotOptimize(EtFormat(&sink, "%f", v += 1.25));
}
void BM_Snprintf_f(benchmark::State &state) {
  char buf[2048];
  double v = 3.14159;
  for (auto _ : state) benchmark::DoNotOptimize(snprintf(buf, sizeof buf, Volatile("%f"), v += 1.25));
}
void BM_Et_mix(benchmark::State &state) {
  FixedSink sink;
  int i = 0;
  for (auto _ : state) {
    // With i = 1 the fields are "set v" padded on the right to 12, 0000.500, +1 in 6 columns and
    // 0x1 in 10.
    benchmark::DoNotOptimize(EtFormat(&sink, "[%-12.5s|%08.3f|%+6d|%#10x]", kText, i * 0.5, i, i));
    i++;
  }
}
void BM_Snprintf_mix(benchmark::State &state) {
  char buf[2048];
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        snprintf(buf, sizeof buf, Volatile("[%-12.5s|%08.3f|%+6d|%#10x]"), kText, i * 0.5, i, i));
    i++;
  }
}

BENCHMARK(BM_Et_d);
BENCHMARK(BM_Snprintf_d);
BENCHMARK(BM_Et_s);
BENCHMARK(BM_Snprintf_s);
BENCHMARK(BM_Et_q);
BENCHMARK(BM_HandEscape_q);
BENCHMARK(BM_Et_f);
BENCHMARK(BM_Snprintf_f);
BENCHMARK(BM_Et_mix);
BENCHMARK(BM_Snprintf_mix);

}  // namespace

BENCH_RATIO("BM_Et_d", "BM_Snprintf_d");
BENCH_RATIO("BM_Et_s", "BM_Snprintf_s");
BENCH_RATIO("BM_Et_q", "BM_HandEscape_q");
BENCH_RATIO("BM_Et_f", "BM_Snprintf_f");
BENCH_RATIO("BM_Et_mix", "BM_Snprintf_mix");
