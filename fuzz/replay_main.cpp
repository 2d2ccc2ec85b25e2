// Replays fuzz inputs without libFuzzer: every file named on the command
// line, or found (not recursively) in a directory named there, is handed to
// the target once. The test build runs each target over its checked-in
// corpus this way, so a fixed crash stays fixed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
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

int main(int argc, char **argv)
{
   int failures = 0;
   size_t count = 0;
   for (int i = 1; i < argc; i++) {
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
         for (const auto &f : files) {
            failures += RunOne(f);
            count++;
         }
      } else if (std::filesystem::exists(arg, ec)) {
         failures += RunOne(arg);
         count++;
      } else {
         std::fprintf(stderr, "no such input: %s\n", argv[i]);
         failures++;
      }
   }
   // An empty run is a broken corpus path, not a pass.
   if (count == 0) {
      std::fprintf(stderr, "no inputs replayed\n");
      return 1;
   }
   std::printf("replayed %zu inputs\n", count);
   return failures ? 1 : 0;
}
