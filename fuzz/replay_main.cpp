// Replays fuzz inputs without libFuzzer: every file named on the command
// line, or found (not recursively) in a directory named there, is handed to
// the target once. The test build runs each target over its checked-in
// corpus this way, so a fixed crash stays fixed. With --shard=K/N first,
// only every Nth input from the Kth on (in name order) is replayed: a large
// corpus runs as N tests, each short enough for a loaded machine.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int RunOne(const std::filesystem::path &p)
{
   std::ifstream in(p, std::ios::binary);
   if (!in) {
      std::fprintf(stderr, "cannot read %s\n", p.c_str());
      return 1;
   }
   std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   // A copy of exactly the input's size, so reads past its end are caught.
   std::vector<uint8_t> exact(bytes);
   LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
   return 0;
}

// "K/N" with 1 <= K <= N, both plain decimal numbers.
static bool ParseShard(const char *text, size_t *k, size_t *n)
{
   char *end = nullptr;
   if (*text < '1' || *text > '9') return false;
   unsigned long a = std::strtoul(text, &end, 10);
   if (*end != '/' || end[1] < '1' || end[1] > '9') return false;
   unsigned long b = std::strtoul(end + 1, &end, 10);
   if (*end != '\0' || a > b || b > 100000) return false;
   *k = a;
   *n = b;
   return true;
}

int main(int argc, char **argv)
{
   static const char kShard[] = "--shard=";
   size_t shard = 1, shards = 1;
   int first = 1;
   if (argc > 1 && std::strncmp(argv[1], kShard, sizeof kShard - 1) == 0) {
      if (!ParseShard(argv[1] + sizeof kShard - 1, &shard, &shards)) {
         std::fprintf(stderr, "%s: not K/N with 1 <= K <= N\n", argv[1]);
         return 2;
      }
      first = 2;
   }
   int failures = 0;
   std::vector<std::filesystem::path> inputs;
   for (int i = first; i < argc; i++) {
      std::filesystem::path arg(argv[i]);
      std::error_code ec;
      if (std::filesystem::is_directory(arg, ec)) {
         std::vector<std::filesystem::path> files;
         for (const auto &e : std::filesystem::directory_iterator(arg)) {
            if (e.is_regular_file()) {
               files.push_back(e.path());
            }
         }
         std::sort(files.begin(), files.end());
         inputs.insert(inputs.end(), files.begin(), files.end());
      } else if (std::filesystem::exists(arg, ec)) {
         inputs.push_back(arg);
      } else {
         std::fprintf(stderr, "no such input: %s\n", argv[i]);
         failures++;
      }
   }
   // An empty corpus is a broken corpus path, not a pass; an empty shard
   // of a corpus smaller than the shard count is not.
   if (inputs.empty()) {
      std::fprintf(stderr, "no inputs replayed\n");
      return 1;
   }
   size_t count = 0;
   for (size_t i = shard - 1; i < inputs.size(); i += shards) {
      failures += RunOne(inputs[i]);
      count++;
   }
   std::printf("replayed %zu of %zu inputs\n", count, inputs.size());
   return failures ? 1 : 0;
}
