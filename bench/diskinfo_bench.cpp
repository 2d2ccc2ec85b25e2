// Disk-record marshalling beside memcpy of the same bytes: the raw disk
// information with 4 and 64 partitions and the plain disk parameters with 4
// and 64 extents, written into and read from the commands' 10,000-byte
// buffer for a peer of IPC major version 7. The x_memcpy counter is the
// time per record over the time to copy the record's bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "tessel/diskinfo.h"

namespace {

// Measures how much slower building or parsing a disk record is than copying its wire bytes. Raw
// and Plain make synthetic records, Bytes marshals one to get its wire form, and the two loop
// templates time the marshalling or unmarshalling and divide by the memcpy time for exactly those
// bytes. The baseline must be taken before the BenchRatio is made, because that object starts its
// clock on construction. Writing and reading both use kVersion, so they agree on the layout.
constexpr int kVersion = 7;

RawDiskInfo Raw(int partitions) {
  RawDiskInfo r;
  r.name = "/dev/sdb";
  for (int i = 0; i < partitions; i++) {
    // Each partition starts where the one before ends: partition 0 covers 63 to 2097215, and
    // partition 1 starts at 2097215. With 64 partitions the last end is 134217791, well within 32
    // bits.
    uint32_t start = 63 + static_cast<uint32_t>(i) * 2097152u;
    // The fields vary with i so that one record holds both cases of each: partitions 0, 3, 6 and
    // so on have no text, and odd ones carry 0x80, which is -128 as int8_t.
    r.partitions.push_back({start, start + 2097152u, i % 2 ? 0 : 2,
                            i % 3 ? std::optional<std::string>("Linux") : std::nullopt,
                            static_cast<int8_t>(i % 2 ? 0x80 : 0)});
  }
  r.hwVersion = 3;
  return r;
}

PlainDiskParams Plain(int extents) {
  PlainDiskParams p;
  p.descriptor = "Windows XP Professional.pln";
  for (int i = 0; i < extents; i++) {
    PlainDiskExtent e;
    e.firstText = "Windows XP Professional-f" + std::to_string(i) + ".dat";
    e.firstNumber = static_cast<uint32_t>(i) * 4194304u;
    e.secondNumber = 4194304u;
    e.flag1 = 1;
    p.extents.push_back(e);
  }
  p.hwVersion = 3;
  return p;
}

template <typename Record, typename Marshal>
std::vector<uint8_t> Bytes(const Record &record, Marshal marshal) {
  // Starts at the full command buffer size because the record's length is known only after
  // marshalling; the vector is then cut to the bytes written.
  std::vector<uint8_t> buf(TESSEL_DISK_BUFFER_SIZE);
  size_t written = 0;
  marshal(kVersion, record, buf.data(), buf.size(), &written);
  buf.resize(written);
  return buf;
}

// Copying the record's wire bytes into the same buffer the marshalling uses.
double MemcpySeconds(const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> buf(TESSEL_DISK_BUFFER_SIZE);
  return BenchBaselineSeconds([&] {
    memcpy(buf.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(buf.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  });
}

template <typename Record, typename Marshal>
void MarshalLoop(benchmark::State &state, const Record &record, Marshal marshal) {
  std::vector<uint8_t> bytes = Bytes(record, marshal);
  double baseline = MemcpySeconds(bytes);
  std::vector<uint8_t> buf(TESSEL_DISK_BUFFER_SIZE);
  // Made last, so that neither the baseline run nor the buffer's allocation counts towards the
  // record's time.
  BenchRatio ratio;
  for (auto _ : state) {
    size_t written = 0;
    benchmark::DoNotOptimize(marshal(kVersion, record, buf.data(), buf.size(), &written));
    benchmark::ClobberMemory();
  }
  // Called right after the loop, since it reads the clock again and anything in between would be
  // charged to the marshalling.
  ratio.Finish(state, "x_memcpy", baseline);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

template <typename Record, typename Marshal, typename Unmarshal>
void UnmarshalLoop(benchmark::State &state, const Record &record, Marshal marshal,
                   Unmarshal unmarshal) {
  std::vector<uint8_t> bytes = Bytes(record, marshal);
  double baseline = MemcpySeconds(bytes);
  BenchRatio ratio;
  for (auto _ : state) {
    // The record read is released at the end of each pass, so its destruction is timed with the
    // parsing.
    auto read = unmarshal(kVersion, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(read.get());
  }
  ratio.Finish(state, "x_memcpy", baseline);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_RawMarshal(benchmark::State &state) {
  MarshalLoop(state, Raw(static_cast<int>(state.range(0))), TesselDiskMarshalRawInfo);
}
void BM_RawUnmarshal(benchmark::State &state) {
  // Takes the marshal function too, because the input bytes have to be produced before they can be
  // parsed.
  UnmarshalLoop(state, Raw(static_cast<int>(state.range(0))), TesselDiskMarshalRawInfo,
                TesselDiskUnmarshalRawInfo);
}
void BM_PlainMarshal(benchmark::State &state) {
  MarshalLoop(state, Plain(static_cast<int>(state.range(0))), TesselDiskMarshalPlainParams);
}
void BM_PlainUnmarshal(benchmark::State &state) {
  UnmarshalLoop(state, Plain(static_cast<int>(state.range(0))), TesselDiskMarshalPlainParams,
                TesselDiskUnmarshalPlainParams);
}

// The baseline on its own, by the record it stands beside.
void BM_MemcpyRaw(benchmark::State &state) {
  std::vector<uint8_t> bytes = Bytes(Raw(static_cast<int>(state.range(0))), TesselDiskMarshalRawInfo);
  std::vector<uint8_t> buf(TESSEL_DISK_BUFFER_SIZE);
  for (auto _ : state) {
    memcpy(buf.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

BENCHMARK(BM_RawMarshal)->Arg(4)->Arg(64);
BENCHMARK(BM_RawUnmarshal)->Arg(4)->Arg(64);
BENCHMARK(BM_PlainMarshal)->Arg(4)->Arg(64);
BENCHMARK(BM_PlainUnmarshal)->Arg(4)->Arg(64);
BENCHMARK(BM_MemcpyRaw)->Arg(4)->Arg(64);

}  // namespace
